// Client tools that fail, cannot start or end without writing: the
// database fails with the tool's error, nothing waits for ever, and no pipe
// or thread is left.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dump_fixture.h"
#include "pgserver.h"

namespace pgbackuptest {
namespace {

// Stand-in tools of a case: which of the two are the server's own, and a
// script for each that is not (empty: the tool is missing altogether).
struct ToolCase {
  const char* name;
  const char* database;
  bool realDump;
  const char* fakeDump;
  bool realRestore;
  const char* fakeRestore;
  const char* errorText;  // in the pending cause's error argument
  uint32_t itemEnd;       // the end record of the dump's item; 0: no item
  bool wholeDump;         // ... holding a whole dump
};

// A pg_dump that writes the whole dump and then fails anyway.
const char* const kDumpThenFail =
    "\"$(dirname \"$0\")/real_pg_dump\" \"$@\" || exit\necho 'failed after the dump' >&2; exit 5\n";

const ToolCase kToolCases[] = {
    // pg_dump opens its output before it connects: the item has no data,
    // and its end says it is not whole.
    {"missing database", "qx_no_such_db", true, "", true, "", "database \"qx_no_such_db\" does not exist",
     qx::kItemEndFailed, false},
    {"no client tools", "qxseed", false, "", false, "", "cannot run", 0, false},
    // Its output is the pipe from its start, as a shell's redirection
    // would make it: an item with no data, ended as not whole.
    {"pg_dump ends without writing", "qxseed", false, "echo 'dump refused here' >&2; exit 3\n", true, "",
     "dump refused here", qx::kItemEndFailed, false},
    {"pg_dump fails after the whole dump", "qxseed", false, kDumpThenFail, true, "", "failed after the dump",
     qx::kItemEndFailed, true},
    // The dump itself is whole: only the object list failed.
    {"pg_restore fails at once", "qxseed", true, "", false, "echo 'list refused here' >&2; exit 4\n",
     "list refused here", qx::kItemEnd, true},
};

TEST(QuellonDbFailure, FailingToolFailsTheDatabaseWithoutWaitingForEverAndLeavesNothingBehind) {
  QX_REQUIRE_PGSERVER();
  ensureSeedDatabase();
  for (const ToolCase& c : kToolCases) {
    SCOPED_TRACE(c.name);
    DumpRun run(true);
    ASSERT_EQ(0, run.initialized);
    FakeTools tools;
    if (c.realDump) tools.linkReal("pg_dump");
    if (*c.fakeDump) {
      tools.write("pg_dump", c.fakeDump);
      symlink((qxtest::pgServer()->binDir + "/pg_dump").c_str(), tools.dir.file("real_pg_dump").c_str());
    }
    if (c.realRestore) tools.linkReal("pg_restore");
    if (*c.fakeRestore) tools.write("pg_restore", c.fakeRestore);
    run.db->m_pgInfo.binaryPath = tools.dir.path();

    // In a child, so that a dump waiting for ever ends at the alarm instead
    // of holding up every other test.
    const std::string line = std::string(c.database) + "\n";
    const qxtest::ChildResult child = qxtest::runInChild([&] {
      alarm(60);
      const int before = threadCount();
      const int rc = run.db->DoBackupDb(line, 0);
      // A thread joined may still be listed for a moment while it ends:
      // one left running is one still there seconds later.
      int after = threadCount();
      for (int i = 0; i < 2400 && after != before; ++i) {
        usleep(25000);
        after = threadCount();
      }
      return (rc == -1 ? 0 : 1) | (after == before ? 0 : 2);
    });
    ASSERT_TRUE(child.exited) << "ended by signal " << child.status;
    EXPECT_EQ(0, child.status & 1) << "the database did not fail";
    EXPECT_EQ(0, child.status & 2) << "a thread was left running";

    const auto causes = run.pendingCauses();
    ASSERT_FALSE(causes.empty());
    bool errorShown = false;
    for (const auto& cause : causes) {
      EXPECT_EQ("0x5E00000F", cause.arg("code"));
      EXPECT_EQ(c.database, cause.arg("arg1"));
      errorShown = errorShown || cause.arg("arg2").find(c.errorText) != std::string::npos;
    }
    EXPECT_TRUE(errorShown) << causes[0].arg("arg2");

    const auto items = run.items();
    ASSERT_EQ(c.itemEnd != 0 ? 1u : 0u, items.size());
    if (c.itemEnd != 0) {
      EXPECT_EQ("/" + std::string(c.database), items[0].name);
      EXPECT_EQ(c.itemEnd, items[0].endType);
      if (c.wholeDump)
        EXPECT_NE("", dumpList(items[0].data));
      else
        EXPECT_EQ("", items[0].data);
    }
    EXPECT_TRUE(run.pipesLeft().empty());
  }
}

// The client tools run as root: tools in a folder another account owns
// are not run, and the database fails with the reason as the tool's error.
TEST(QuellonDbFailure, ToolsInAFolderOfAnotherAccountAreNotRunAndTheDatabaseFailsSayingWhy) {
  QX_REQUIRE_PGSERVER();
  ensureSeedDatabase();
  DumpRun run(true);
  ASSERT_EQ(0, run.initialized);
  FakeTools tools;
  const std::string bin = tools.dir.file("bin");
  const std::string marker = tools.dir.file("ran");
  ASSERT_EQ(0, mkdir(bin.c_str(), 0755));
  ASSERT_EQ(0, chown(bin.c_str(), 65534, 65534));
  for (const char* tool : {"pg_dump", "pg_restore"}) {
    const std::string path = bin + "/" + tool;
    qxtest::writeText(path, "#!/bin/sh\ntouch '" + marker + "'\nexec '" + qxtest::pgServer()->binDir + "/" + tool +
                                "' \"$@\"\n");
    ASSERT_EQ(0, chmod(path.c_str(), 0755));
  }
  run.db->m_pgInfo.binaryPath = bin;

  const qxtest::ChildResult child = qxtest::runInChild([&] {
    alarm(60);
    return run.db->DoBackupDb("qxseed\n", 0) == -1 ? 0 : 1;
  });
  ASSERT_TRUE(child.exited) << "ended by signal " << child.status;
  EXPECT_EQ(0, child.status) << "the database did not fail";
  EXPECT_NE(0, access(marker.c_str(), F_OK)) << "a tool ran";

  const std::string why = "the folder " + bin + " is owned by user nobody (uid 65534)";
  const auto causes = run.pendingCauses();
  ASSERT_FALSE(causes.empty());
  for (const auto& cause : causes) {
    EXPECT_EQ("0x5E00000F", cause.arg("code"));
    EXPECT_EQ("qxseed", cause.arg("arg1"));
    EXPECT_NE(std::string::npos, cause.arg("arg2").find(why)) << cause.arg("arg2");
  }
  EXPECT_TRUE(run.items().empty());
  EXPECT_TRUE(run.pipesLeft().empty());
}

// pg_restore writes the object list to what the job opened through the
// store's door, never to a name it opens itself: a link at the list's name
// leads nowhere, and the file it names stays as it was.
TEST(QuellonDbFailure, ALinkAtTheObjectListNameIsNotFollowedAndTheDatabaseFailsSayingWhy) {
  QX_REQUIRE_PGSERVER();
  ensureSeedDatabase();
  DumpRun run(true);
  ASSERT_EQ(0, run.initialized);
  qxtest::TempDir outside;
  const std::string victim = outside.file("victim");
  qxtest::writeText(victim, "kept\n");
  const std::string list = run.db->objectListFile("qxseed");
  ASSERT_EQ(0, symlink(victim.c_str(), list.c_str()));

  const qxtest::ChildResult child = qxtest::runInChild([&] {
    alarm(60);
    return run.db->DoBackupDb("qxseed\n", 0) == -1 ? 0 : 1;
  });
  ASSERT_TRUE(child.exited) << "ended by signal " << child.status;
  EXPECT_EQ(0, child.status) << "the database did not fail";
  EXPECT_EQ("kept\n", qxtest::readText(victim));
  struct stat st;
  ASSERT_EQ(0, lstat(list.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";

  const auto causes = run.pendingCauses();
  ASSERT_EQ(1u, causes.size()) << run.causesText();
  EXPECT_EQ("qxseed", causes[0].arg("arg1"));
  EXPECT_NE(std::string::npos, causes[0].arg("arg2").find("cannot open " + list)) << causes[0].arg("arg2");
  // The dump itself is whole: only its object list is missing.
  const auto items = run.items();
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ(qx::kItemEnd, items[0].endType);
  EXPECT_NE("", dumpList(items[0].data));
  EXPECT_TRUE(run.pipesLeft().empty());
}

}  // namespace
}  // namespace pgbackuptest
