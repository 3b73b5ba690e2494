// The platform's modules: the XML parser and the PostgreSQL client are
// loaded where they are used, only from beside the platform's code, and
// only when no other account could have put or changed them.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "backup_job.h"
#include "kit.h"
#include "platform/src/core/module_loader.h"
#include "platform/src/message/xml_module.h"
#include "platform/src/postgres/pq_module.h"

namespace {

// The folder the platform's library was loaded from.
std::string platformFolder() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&qx::loadModule), &info) == 0 || info.dli_fname == nullptr) return "";
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) == nullptr) return "";
  std::string path = resolved;
  return path.substr(0, path.rfind('/'));
}

TEST(PlatformModules, AProgramStartLoadsNeitherTheXmlParserNorThePostgresClient) {
  qxtest::TempRoot root;
  qxtest::EnvSetting debug("LD_DEBUG", "files");
  // A command line without its application, refused before any job is set up.
  const qxtest::ProgramRun run = qxtest::runProgram(qxtest::binDir() + "/merrow", {"-j", "1"}, 60);
  ASSERT_TRUE(run.exited && run.status == 1) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("libqxplatform.so")) << "the loader's report was not seen";
  for (const char* library : {"libxerces", "libicu", "libpq", "libqxxml", "libqxpq"})
    EXPECT_EQ(std::string::npos, run.output.find(library)) << library << " loaded by merrow -j 1";
}

TEST(PlatformModules, EachModuleLoadsOnceFromBesideThePlatformAndAMissingOneIsNamedWithItsPath) {
  std::string why;
  const void* xml = qx::loadModule(QX_XML_MODULE_FILE, QX_XML_MODULE_ENTRY, why);
  ASSERT_NE(nullptr, xml) << why;
  EXPECT_EQ(qx::kXmlModuleVersion, static_cast<const qx::XmlModule*>(xml)->version);
  EXPECT_EQ(xml, qx::loadModule(QX_XML_MODULE_FILE, QX_XML_MODULE_ENTRY, why));
  const void* pq = qx::loadModule(QX_PQ_MODULE_FILE, QX_PQ_MODULE_ENTRY, why);
  ASSERT_NE(nullptr, pq) << why;
  EXPECT_EQ(qx::kPqModuleVersion, static_cast<const qx::PqModule*>(pq)->version);

  const std::string folder = platformFolder();
  ASSERT_FALSE(folder.empty());
  for (int time = 0; time < 2; ++time) {
    why.clear();
    EXPECT_EQ(nullptr, qx::loadModule("libqxabsent.so", "qx_absent_module", why));
    EXPECT_EQ(0u, why.find("cannot load the module " + folder + "/libqxabsent.so: ")) << why;
  }
  why.clear();
  EXPECT_EQ(nullptr, qx::loadModule(QX_XML_MODULE_FILE "x", QX_XML_MODULE_ENTRY, why));
  EXPECT_NE(std::string::npos, why.find(folder + "/" QX_XML_MODULE_FILE "x")) << why;
}

// A copy of the platform's library in a folder of its own loads the modules
// beside it, and refuses one that any user may write, naming it and why.
TEST(PlatformModules, AModuleAnotherAccountCouldChangeIsNotLoaded) {
  qxtest::TempDir dir;
  const std::string folder = platformFolder();
  ASSERT_FALSE(folder.empty());
  for (const char* file : {"libqxplatform.so", QX_XML_MODULE_FILE, QX_PQ_MODULE_FILE})
    qxtest::writeText(dir.file(file), qxtest::readText(folder + "/" + file));
  ASSERT_EQ(0, chmod(dir.file(QX_XML_MODULE_FILE).c_str(), 0666));
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0700));

  const qxtest::ChildResult child = qxtest::runInChild([&] {
    void* copy = dlopen(dir.file("libqxplatform.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (copy == nullptr) return 10;
    using Load = const void* (*)(const char*, const char*, std::string&);
    auto load = reinterpret_cast<Load>(
        dlsym(copy, "_ZN2qx10loadModuleEPKcS1_RNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"));
    if (load == nullptr) return 11;
    std::string why;
    if (load(QX_XML_MODULE_FILE, QX_XML_MODULE_ENTRY, why) != nullptr) return 12;
    if (why != "cannot load the module " + dir.file(QX_XML_MODULE_FILE) + ": the program " +
                   dir.file(QX_XML_MODULE_FILE) + " may be written by any user") {
      fprintf(stderr, "%s\n", why.c_str());
      return 13;
    }
    const void* pq = load(QX_PQ_MODULE_FILE, QX_PQ_MODULE_ENTRY, why);
    if (pq == nullptr) {
      fprintf(stderr, "%s\n", why.c_str());
      return 14;
    }
    // The copy's own module, not the one the test's platform loaded.
    Dl_info info;
    if (dladdr(pq, &info) == 0 ||
        info.dli_fname != dir.file(QX_PQ_MODULE_FILE))
      return 15;
    return 0;
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(0, child.status);
}

}  // namespace
