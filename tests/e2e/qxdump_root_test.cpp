// qxdump reads a platform root only as every program judges it, changing
// nothing there, and opens nothing there that is not what the platform
// keeps: a root another account
// could write, holding what that account put there, is refused at once with
// the words qxscan and merrow use; in a root of its own, a link or a named
// pipe where a file of the store stands is refused, never followed or
// waited on.

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "qx/log.h"
#include "qx/platform.h"

namespace {

const uid_t kUser = 65534;
// No form may wait: a named pipe read would block until killed.
const int kLimitSeconds = 20;

qxtest::ProgramRun qxdump(const std::vector<std::string>& args) {
  return qxtest::runProgram(qxtest::binDir() + "/qxdump", args, kLimitSeconds);
}

std::string formOf(const std::vector<std::string>& args) {
  std::string text = "qxdump";
  for (const std::string& arg : args) text += " " + arg;
  return text;
}

}  // namespace

// A root of root's that any user may write, where `nobody` put named pipes
// at archive/catalog and jobs/7/journal and a link to root's 0600 file at
// jobs/8/journal: every form that reads the root refuses it at once, as
// qxscan does, with qxscan's words, and leaves it and the file as they were.
TEST(QxDumpRoot, RootAnotherAccountPlantedPipesAndLinksInIsRefusedAtOnce) {
  qxtest::TempDir work;
  const std::string source = work.file("tree"), victim = work.file("victim");
  ASSERT_EQ(0, mkdir(source.c_str(), 0755));
  qxtest::writeText(source + "/file", "data\n");
  qxtest::writeText(victim, "0 1 checkIn\tname=root's secret\n");
  ASSERT_EQ(0, chmod(victim.c_str(), 0600));
  qxtest::BackupRoot root(1);
  qx::flushLog();
  for (const char* folder : {"archive", "jobs", "log"}) qxtest::removeTree(root.file(folder));
  ASSERT_EQ(0, chmod(root.path().c_str(), 0777));
  const std::string base = root.path();
  const qxtest::ChildResult planted = qxtest::runInChild([&]() {
    if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) return 10;
    for (const char* folder : {"/archive", "/jobs", "/jobs/7", "/jobs/8"})
      if (mkdir((base + folder).c_str(), 0777) != 0) return 11;
    if (mkfifo((base + "/archive/catalog").c_str(), 0666) != 0) return 12;
    if (mkfifo((base + "/jobs/7/journal").c_str(), 0666) != 0) return 13;
    if (symlink(victim.c_str(), (base + "/jobs/8/journal").c_str()) != 0) return 14;
    return 0;
  });
  ASSERT_TRUE(planted.exited && planted.status == 0) << planted.status;

  const qxtest::ProgramRun scan = qxtest::runProgram(qxtest::binDir() + "/qxscan", {"-a", "2:33", source}, 60);
  ASSERT_TRUE(scan.exited) << scan.output;
  ASSERT_EQ(1, scan.status) << scan.output;
  ASSERT_EQ(0u, scan.output.find("qxscan: the platform root " + root.path() + " is open to other accounts (mode 0777)"))
      << scan.output;
  const std::string refusal = scan.output.substr(strlen("qxscan: "));

  const std::vector<std::vector<std::string>> forms = {
      {}, {"--catalog"}, {"--job", "7"}, {"--job", "8"}, {"--verify", "7", source}, {"--job", "7", "--all"}};
  for (const std::vector<std::string>& args : forms) {
    SCOPED_TRACE(formOf(args));
    const qxtest::ProgramRun dump = qxdump(args);
    EXPECT_FALSE(dump.timedOut) << "waited on their pipe";
    EXPECT_TRUE(dump.exited && dump.status == 1) << dump.output;
    EXPECT_EQ("qxdump: " + refusal, dump.output);
  }
  struct stat st;
  ASSERT_EQ(0, stat(root.path().c_str(), &st));
  EXPECT_EQ("0777", qxtest::octal(st.st_mode)) << "left as it was found";
  EXPECT_EQ("0 1 checkIn\tname=root's secret\n", qxtest::readText(victim));
}

// In a root of root's own, after a real job: a named pipe or a link where
// the store keeps a file is refused, naming what stands there, by every form
// that would read it, at once; the link's target is never shown. A form that
// does not read that name is not refused.
TEST(QxDumpRoot, PipeOrLinkAtAStoreNameIsRefusedNeverFollowedOrWaitedOn) {
  qxtest::TempDir work;
  const std::string source = work.file("tree"), secret = work.file("secret");
  ASSERT_EQ(0, mkdir(source.c_str(), 0755));
  qxtest::writeText(source + "/file", "data\n");
  qxtest::writeText(secret, "1700000000\t1\tcheckIn\tname=the secret line\n");
  ASSERT_EQ(0, chmod(secret.c_str(), 0600));
  qxtest::BackupRoot root(1);
  const qxtest::ProgramRun job = qxtest::runHost(e2e::parentArgs(7, 1, e2e::scan(source, 1)));
  ASSERT_TRUE(job.exited && job.status == 0) << job.output;
  ASSERT_EQ(0, qx::makeDirs(root.file("jobs/8")));
  ASSERT_EQ(0, qx::makeDirs(root.file("jobs/9")));
  ASSERT_EQ(0, qx::makeDirs(root.file("JobResults/QX_JobResults/2/0/7")));
  const std::vector<qx::ArchiveCatalogEntry> files = qxtest::jobArchiveFiles(7);
  ASSERT_FALSE(files.empty());
  const std::string archive = "archive/" + std::to_string(files[0].archiveId) + ".qxa";

  enum Plant { kPipe, kLink };
  using Args = std::vector<std::string>;
  const struct {
    std::string relative;  // the name replaced
    Plant plant;
    std::vector<Args> forms;  // the forms that read it
  } cases[] = {
      {"jobs/8/journal", kLink, {{"--job", "8"}, {"--verify", "8", source}}},
      {"jobs/9/journal", kPipe, {{"--job", "9"}}},
      {"jobs/7/journal", kPipe, {{"--job", "7"}, {"--verify", "7", source}}},
      {"archive/catalog", kPipe, {{}, {"--catalog"}, {"--job", "7"}}},
      {"archive/catalog", kLink, {{}, {"--catalog"}, {"--verify", "7", source}}},
      {archive, kLink, {{}, {"--catalog"}, {"--job", "7"}, {"--verify", "7", source}, {root.file("archive/catalog")}}},
      {archive, kPipe, {{root.file("archive/catalog")}, {root.path()}}},
      {"JobResults/QX_JobResults/2/0/7/backup.1.1", kPipe, {{"--job", "7"}}},
      {"JobResults/QX_JobResults/2/33/Failures.qxf", kPipe, {}},
  };
  for (const auto& c : cases) {
    const std::string path = root.file(c.relative);
    const std::string kind = c.plant == kPipe ? "a named pipe" : "a symbolic link";
    SCOPED_TRACE(c.relative + " as " + kind);
    const std::string kept = work.file("kept");
    const bool existed = rename(path.c_str(), kept.c_str()) == 0;
    if (c.plant == kPipe)
      ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    else
      ASSERT_EQ(0, symlink(existed ? kept.c_str() : secret.c_str(), path.c_str()));
    std::vector<Args> forms = c.forms;
    forms.push_back({path});  // named on the command line
    for (const Args& args : forms) {
      SCOPED_TRACE(formOf(args));
      const qxtest::ProgramRun dump = qxdump(args);
      EXPECT_FALSE(dump.timedOut) << "waited on the pipe";
      EXPECT_TRUE(dump.exited && dump.status == 1) << dump.output;
      const std::string words =
          args.size() == 1 && args[0] == path ? "qxdump: " + path + ": " + kind
                                              : "qxdump: " + path + " is " + kind + ", where the platform keeps a regular file";
      EXPECT_NE(std::string::npos, dump.output.find(words)) << dump.output;
      EXPECT_EQ(std::string::npos, dump.output.find("the secret line")) << dump.output;
    }
    if (c.forms.empty()) {
      // Not among what the job's report must read: passed over, not waited on.
      const qxtest::ProgramRun dump = qxdump({"--job", "7"});
      EXPECT_TRUE(dump.exited && dump.status == 0) << dump.output;
    }
    ASSERT_EQ(0, unlink(path.c_str()));
    if (existed) {
      ASSERT_EQ(0, rename(kept.c_str(), path.c_str()));
    }
  }
  // Put back, the job reads as it did.
  const qxtest::ProgramRun dump = qxdump({"--job", "7"});
  EXPECT_TRUE(dump.exited && dump.status == 0) << dump.output;
}

// qxdump changes nothing where it reads: on a private root, reading a job,
// its journal and the catalog leaves every entry as it was, the log
// included; on a root left readable by others it refuses, changing nothing,
// with the command that closes the root, which works as printed; then it
// reads.
TEST(QxDumpRoot, ReadsWithoutChangingAndRefusesALooseRootWithTheCommandThatClosesIt) {
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  ASSERT_EQ(0, mkdir(source.c_str(), 0755));
  qxtest::writeText(source + "/file", "data\n");
  qxtest::BackupRoot root(1);
  const qxtest::ProgramRun job = qxtest::runHost(e2e::parentArgs(3060, 1, e2e::scan(source, 1)));
  ASSERT_TRUE(job.exited && job.status == 0) << job.output;
  qx::flushLog();
  const std::vector<std::vector<std::string>> forms = {{"--job", "3060"}, {"--catalog"}};
  std::vector<std::string> before = e2e::stateOf(root.path());
  for (const auto& form : forms) {
    const qxtest::ProgramRun read = qxdump(form);
    EXPECT_EQ(0, read.status) << formOf(form) << ": " << read.output;
  }
  EXPECT_EQ(before, e2e::stateOf(root.path()));

  ASSERT_EQ(0, system(("chmod -R go+rX " + root.path()).c_str()));
  before = e2e::stateOf(root.path());
  const std::string refusal = "qxdump: the platform root " + root.path() +
                              " is open to other accounts (mode 0755): it is not used, and nothing in it was changed; "
                              "close it with `";
  std::string command;
  for (const auto& form : forms) {
    const qxtest::ProgramRun read = qxdump(form);
    EXPECT_EQ(1, read.status) << formOf(form) << ": " << read.output;
    ASSERT_EQ(0u, read.output.find(refusal)) << formOf(form) << ": " << read.output;
    command = read.output.substr(refusal.size());
    command = command.substr(0, command.find('`'));
  }
  EXPECT_EQ("chmod 0700 " + root.path(), command);
  EXPECT_EQ(before, e2e::stateOf(root.path()));
  const qxtest::ProgramRun mend = qxtest::runProgram("/bin/sh", {"-c", command}, 60);
  EXPECT_EQ(0, mend.status) << command << mend.output;
  struct stat st;
  ASSERT_EQ(0, stat(root.path().c_str(), &st));
  EXPECT_EQ("0700", qxtest::octal(st.st_mode));
  const qxtest::ProgramRun read = qxdump(forms[0]);
  EXPECT_EQ(0, read.status) << read.output;
}

// A root still to be made is made by no program that only reads it, nor by
// qxdrop: each says there is nothing there, and the root is still not
// there afterwards (a reader changes nothing, a missing root included).
TEST(QxDumpRoot, RootStillToBeMadeIsMadeByNoReader) {
  qxtest::TempDir work;
  const std::string root = work.file("root");
  const std::string bin = qxtest::binDir();
  const std::vector<std::vector<std::string>> commands = {{bin + "/qxdump"},
                                                          {bin + "/qxdump", "--catalog"},
                                                          {bin + "/qxdump", "--jobs"},
                                                          {bin + "/qxdump", "--job", "1"},
                                                          {bin + "/qxdump", root + "/jobs/1/journal"},
                                                          {bin + "/qxrestore", "--job", "1", work.file("restored")},
                                                          {bin + "/qxdrop", "--job", "1"}};
  for (const std::vector<std::string>& command : commands) {
    std::vector<std::string> words = {"QX_PLATFORM_ROOT=" + root};
    words.insert(words.end(), command.begin(), command.end());
    const qxtest::ProgramRun run = qxtest::runProgram("/usr/bin/env", words, kLimitSeconds);
    const std::string shown = formOf(std::vector<std::string>(command.begin() + 1, command.end()));
    EXPECT_TRUE(run.exited && !run.timedOut) << command[0] << " " << shown << ": " << run.output;
    struct stat st;
    EXPECT_NE(0, lstat(root.c_str(), &st)) << command[0] << " " << shown << " made the root: " << run.output;
  }
}
