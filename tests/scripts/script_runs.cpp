#include "script_runs.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

#include "kit.h"
#include "qx/read_stream.h"

namespace qxtest {

namespace {

// Copies the file `from` to `to`, mode `mode` whatever the umask.
void copyFile(const std::string& from, const std::string& to, mode_t mode) {
  qx::ReadStream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  out.close();
  EXPECT_TRUE(in.good() && out.good()) << "cannot copy " << from << " to " << to;
  EXPECT_EQ(0, chmod(to.c_str(), mode)) << to;
}

// Copies into the new folder `to` (mode 0755, as each file) the files of
// the folder `from` that `wanted` takes by name.
void copyFolder(const std::string& from, const std::string& to, const std::function<bool(const std::string&)>& wanted) {
  EXPECT_EQ(0, mkdir(to.c_str(), 0755)) << to;
  EXPECT_EQ(0, chmod(to.c_str(), 0755)) << to;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(from.c_str()), closedir);
  ASSERT_TRUE(dir) << "cannot list " << from;
  while (const struct dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    struct stat st;
    if (wanted(name) && stat((from + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      copyFile(from + "/" + name, to + "/" + name, 0755);
  }
}

}  // namespace

std::string sourceScript(const std::string& name) { return std::string(MERROW_SOURCE_DIR) + "/scripts/" + name; }

ProgramRun runScriptAs(const std::string& script, const ScriptRun& run) {
  std::vector<std::string> line;
  const bool other = run.user != kThisUser && run.user != geteuid();
  // Another account may not reach this checkout or this build (a folder of
  // root's with mode 0700 holds them when root cloned it in its home
  // folder): it runs a copy of the scripts, and of the programs with their
  // libraries, that every account may read.
  std::unique_ptr<TempDir> copy;
  std::string runs = script, bin = binDir();
  if (other) {
    copy = std::make_unique<TempDir>();
    EXPECT_EQ(0, chmod(copy->path().c_str(), 0755));
    const std::string scripts = script.substr(0, script.rfind('/'));
    copyFolder(scripts, copy->file("scripts"), [](const std::string&) { return true; });
    runs = copy->file("scripts") + script.substr(script.rfind('/'));
    if (run.withPrograms) {
      copyFolder(bin, copy->file("bin"),
                 [](const std::string& name) { return name == "merrow" || name == "qxscan" || name == "qxdump"; });
      copyFolder(bin + "/../lib", copy->file("lib"), [](const std::string& name) {
        return name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0;
      });
      bin = copy->file("bin");
    }
    const struct passwd* entry = getpwuid(run.user);
    line = {"-u", entry != nullptr ? entry->pw_name : std::to_string(run.user), "--", "/usr/bin/env"};
    if (run.withPrograms) line.push_back("LD_LIBRARY_PATH=" + copy->file("lib"));
  }
  if (run.withPrograms)
    line.push_back("MERROW_BIN_DIR=" + bin);
  else
    line.insert(line.end(), {"-u", "MERROW_BIN_DIR"});
  line.insert(line.end(), run.environment.begin(), run.environment.end());
  line.insert(line.end(), {"/bin/bash", runs});
  line.insert(line.end(), run.args.begin(), run.args.end());
  const std::string program = other ? "/usr/sbin/runuser" : "/usr/bin/env";
  return runProgram(program, line, run.timeLimitSeconds);
}

std::string plantWrappers(const std::string& folder, const std::string& record) {
  for (const char* name : {"awk", "cat", "chmod", "chown", "date", "find", "flock", "head", "hostname", "id", "ls",
                           "mkdir", "mktemp", "mv", "perl", "rm", "runuser", "setfacl", "shuf", "sort", "stat"}) {
    const std::string path = folder + "/" + name;
    writeText(path, std::string("#!/bin/sh\necho ") + name + " >> '" + record +
                        "'\nfor d in /usr/sbin /usr/bin /sbin /bin; do [ -x \"$d/" + name + "\" ] && exec \"$d/" + name +
                        "\" \"$@\"; done\nexit 127\n");
    chmod(path.c_str(), 0755);
  }
  const char* path = getenv("PATH");
  return folder + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

std::string before(const std::string& output, const std::string& end) { return output.substr(0, output.find(end)); }

}  // namespace qxtest
