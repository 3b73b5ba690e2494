// scripts/run and scripts/pg_dump_job check every argument before they set
// up, build or write anything, and say in their own words what is wrong,
// the system's reason and what to do; --help prints the usage. Every
// command scripts/run prints for afterwards runs as printed, from anywhere.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "kit.h"
#include "qx/platform.h"
#include "script_runs.h"

namespace {

const uid_t kUser = 65534;

}  // namespace

TEST(RunScriptArguments, EachIsCheckedBeforeAnythingIsMadeAndTheRefusalSaysWhy) {
  qxtest::TempDir work;
  ASSERT_EQ(0, chmod(work.path().c_str(), 0755));
  ASSERT_EQ(0, mkdir(work.file("tree").c_str(), 0755));
  qxtest::writeText(work.file("tree/file"), "data\n");
  qxtest::writeText(work.file("a-file"), "not a folder\n");
  ASSERT_EQ(0, chmod(work.file("a-file").c_str(), 0644));
  ASSERT_EQ(0, mkdir(work.file("closed").c_str(), 0700));
  ASSERT_EQ(0, mkdir(work.file("roots").c_str(), 0755));
  const std::string script = qxtest::sourceScript("run");
  const std::string fresh = work.file("roots/new");  // the root of every case: never made
  const std::string tree = work.file("tree");
  const struct {
    const char* name;
    std::vector<std::string> args;
    uid_t user;
    std::vector<std::string> environment;
    int status;
    std::string starts;  // the output's beginning
  } cases[] = {
      {"help", {"--help"}, qxtest::kThisUser, {}, 0, "usage: bash " + script + " [DIR [STREAMS]]"},
      {"no stream count",
       {tree, "0"},
       qxtest::kThisUser,
       {},
       2,
       "scripts/run: 0 is not a stream count: give a whole number from 1 to 128\n"},
      {"too many streams", {tree, "129"}, qxtest::kThisUser, {}, 2, "scripts/run: 129 is not a stream count"},
      {"an option it does not know",
       {"--verbose"},
       qxtest::kThisUser,
       {},
       2,
       "scripts/run: unknown option --verbose\nscripts/run: usage: bash " + script + " [DIR [STREAMS]]"},
      {"three arguments",
       {tree, "1", "2"},
       qxtest::kThisUser,
       {},
       2,
       "scripts/run: one tree and one stream count at most, not 3"},
      {"a tree not there, named with what would act on a terminal",
       {work.file("gone\x1b[31m\\\x7f")},
       qxtest::kThisUser,
       {},
       2,
       "scripts/run: the tree " + work.file("gone\\x1b[31m\\\\\\x7f") + " is not there (No such file or directory)"},
      {"a tree not there",
       {work.file("gone")},
       qxtest::kThisUser,
       {},
       2,
       "scripts/run: the tree " + work.file("gone") + " is not there (No such file or directory): name a folder"},
      {"a tree that is a file",
       {work.file("a-file")},
       qxtest::kThisUser,
       {},
       2,
       "scripts/run: the tree " + work.file("a-file") + " is not a folder (Not a directory)"},
      {"a tree the user may not enter",
       {work.file("closed")},
       kUser,
       {},
       2,
       "scripts/run: the tree " + work.file("closed") + " cannot be read (Permission denied): back it up as a user"},
      {"a root that is a file",
       {tree},
       qxtest::kThisUser,
       {"QX_PLATFORM_ROOT=" + work.file("a-file")},
       2,
       "scripts/run: the platform root " + work.file("a-file") + " is not a folder (Not a directory)"},
      {"a root beneath a file",
       {tree},
       qxtest::kThisUser,
       {"QX_PLATFORM_ROOT=" + work.file("a-file/root")},
       2,
       "scripts/run: the platform root " + work.file("a-file/root") + " cannot be made: " + work.file("a-file") +
           " is not a folder (Not a directory)\n"},
      {"a root the user may not make",
       {tree},
       kUser,
       {"QX_PLATFORM_ROOT=" + work.file("roots/theirs")},
       2,
       "scripts/run: the platform root " + work.file("roots/theirs") + " cannot be made in " + work.file("roots") +
           " (Permission denied)\n"},
      {"programs not there",
       {tree},
       qxtest::kThisUser,
       {"MERROW_BIN_DIR=" + work.file("nowhere")},
       2,
       "scripts/run: no program " + work.file("nowhere") + "/merrow (MERROW_BIN_DIR=" + work.file("nowhere") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::ScriptRun asked{c.args, c.user};
    asked.environment = {"QX_PLATFORM_ROOT=" + fresh};
    asked.environment.insert(asked.environment.end(), c.environment.begin(), c.environment.end());
    const qxtest::ProgramRun run = qxtest::runScriptAs(script, asked);
    EXPECT_EQ(c.status, run.status) << run.output;
    EXPECT_EQ(0u, run.output.find(c.starts)) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("line ")) << "a raw shell error: " << run.output;
    EXPECT_NE(0, access(fresh.c_str(), F_OK)) << "made before the arguments were checked";
  }
}

TEST(PgDumpJobArguments, HelpPrintsTheUsageAndAnArgumentIsRefused) {
  const std::string script = qxtest::sourceScript("pg_dump_job");
  const qxtest::ProgramRun help = qxtest::runScriptAs(script, qxtest::ScriptRun({"--help"}));
  EXPECT_EQ(0, help.status) << help.output;
  EXPECT_EQ(0u, help.output.find("usage: bash " + script + " ")) << help.output;
  const qxtest::ProgramRun extra = qxtest::runScriptAs(script, qxtest::ScriptRun({"shop"}));
  EXPECT_EQ(2, extra.status) << extra.output;
  EXPECT_EQ(0u, extra.output.find("scripts/pg_dump_job: it takes no arguments, not shop")) << extra.output;
}

// What the run prints for afterwards works as printed from another folder,
// with a root of the user's choice: the journal's qxdump and the next run.
// What ran is a record, not a command: run again after later scans, the
// job's command line would add a run to that job over their collect files.
TEST(RunScriptArguments, PrintedCommandsRunAsPrintedFromAnywhere) {
  // The root in a folder no other account may write, where the restore's
  // folder may be made beside it.
  qxtest::TempDir holder;
  ASSERT_EQ(0, chmod(holder.path().c_str(), 0700));
  qxtest::EnvSetting inHolder("TMPDIR", holder.path());
  qxtest::TempRoot root;
  qxtest::TempDir tree;
  qxtest::TempDir elsewhere;
  qxtest::writeText(tree.file("file"), "data\n");
  const qxtest::ProgramRun first =
      qxtest::runScriptAs(qxtest::sourceScript("run"), qxtest::ScriptRun({tree.path(), "1"}));
  ASSERT_EQ(0, first.status) << first.output;
  std::vector<std::string> printed;
  std::string record;
  for (const std::string& line : qxtest::lines(first.output)) {
    if (line.compare(0, 9, "== job 1:") == 0) record = line;
    for (const char* lead : {"== the job's journal: ", "== to back up the tree again as a new job: "}) {
      if (line.compare(0, strlen(lead), lead) == 0) printed.push_back(line.substr(strlen(lead)));
    }
  }
  ASSERT_EQ(2u, printed.size()) << first.output;
  EXPECT_NE(std::string::npos, record.find("-j 1 ")) << first.output;
  for (const char* program : {"QX_PLATFORM_ROOT=", "/merrow", "merrow -"})
    EXPECT_EQ(std::string::npos, record.find(program)) << record;
  for (const std::string& command : printed) {
    EXPECT_EQ(0u, command.find("QX_PLATFORM_ROOT=" + root.path() + " ")) << command;
    EXPECT_EQ(std::string::npos, command.find(" build/")) << command;
  }
  // Pasted into a shell in another folder, with no root of its own.
  const struct {
    size_t index;
    std::string shown;
  } pasted[] = {
      {0, "checkIn"},
      {1, "== status 0: job 2 succeeded and its archive matches the tree\n"},
  };
  for (const auto& p : pasted) {
    SCOPED_TRACE(printed[p.index]);
    const qxtest::ProgramRun run =
        qxtest::runProgram("/usr/bin/env",
                           {"-u", "QX_PLATFORM_ROOT", "-u", "MERROW_BIN_DIR", "/bin/bash", "-c",
                            "cd \"$1\" && eval \"$2\"", "-", elsewhere.path(), printed[p.index]},
                           120);
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(p.shown)) << run.output;
  }
  // The restore's command, pasted so too, makes the folder it names, beside
  // the root, and gives the tree back there.
  const std::string into = root.path() + ".job1-restored";
  const std::string lead = "== to restore job 1 into " + into + ": ";
  const size_t at = first.output.find(lead);
  ASSERT_NE(std::string::npos, at) << first.output;
  const std::string restore = first.output.substr(at + lead.size(), first.output.find('\n', at) - at - lead.size());
  const qxtest::ProgramRun restored =
      qxtest::runProgram("/usr/bin/env",
                         {"-u", "QX_PLATFORM_ROOT", "/bin/bash", "-c", "cd \"$1\" && eval \"$2\"", "-",
                          elsewhere.path(), restore},
                         120);
  EXPECT_EQ(0, restored.status) << restore << "\n" << restored.output;
  EXPECT_EQ("data\n", qxtest::readText(into + tree.file("file")));
  qxtest::removeTree(into);
}

// A root in a folder others may make names in (/tmp): a folder beside it
// could be made first by another account, which would then get what a
// restore into it writes. The restore's folder shown is elsewhere, in a
// folder no other account may write, or the person is asked for one.
TEST(RunScriptArguments, TheRestoreFolderShownIsOneNoOtherAccountCanMakeFirst) {
  qxtest::TempRoot root;
  struct stat beside;
  ASSERT_EQ(0, stat(root.path().substr(0, root.path().rfind('/')).c_str(), &beside));
  if ((beside.st_mode & 0002) == 0) GTEST_SKIP() << "the roots of tests are made in a folder others may not write";
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("file"), "data\n");
  const qxtest::ProgramRun run =
      qxtest::runScriptAs(qxtest::sourceScript("run"), qxtest::ScriptRun({tree.path(), "1"}));
  ASSERT_EQ(0, run.status) << run.output;
  EXPECT_EQ(std::string::npos, run.output.find(root.path() + ".job1-restored")) << run.output;
  const std::string lead = "== to restore job 1 into ";
  const size_t at = run.output.find(lead);
  if (at == std::string::npos) {
    EXPECT_NE(std::string::npos, run.output.find("== to restore job 1: ")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("--job 1 DIR, DIR a new folder to be made in a folder of your own "
                                                 "that no other account may write, outside the tree and with room "
                                                 "for the job (none was found: "))
        << run.output;
    return;
  }
  // Its folder is one only this user (root here) may write.
  const std::string into = run.output.substr(at + lead.size(), run.output.find(':', at) - at - lead.size());
  struct stat folder;
  ASSERT_EQ(0, stat(into.substr(0, into.rfind('/')).c_str(), &folder)) << into;
  EXPECT_EQ(0u, folder.st_mode & 022) << into;
  EXPECT_EQ(geteuid(), folder.st_uid) << into;
}
