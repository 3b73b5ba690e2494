// Log-only jobs and the WAL archive: a segment counts as archived only when
// the server says so, only whole segments are listed and backed up, only
// what the server showed archived is pruned, and nothing is pruned when a
// listed file was not backed up whole. Against the test server, with an
// archive command that writes a segment in two steps as a slow copy does,
// with workers whose reads fail, and against archive directories of planted
// files.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive_reader.h"
#include "kit.h"
#include "pg_fs_fixture.h"
#include "pgscan.h"
#include "pgserver.h"
#include "qx/pgbackup.h"
#include "qx/postgres.h"

namespace {

using pgbackuptest::causes;
using pgbackuptest::completionStatus;
using pgbackuptest::journalCalls;
using pgbackuptest::lastBackupLogNumber;

constexpr long long kSegmentSize = 16LL * 1024 * 1024;
constexpr long long kFirstStep = 8LL * 1024 * 1024;

bool isSegmentName(const std::string& name) {
  return name.size() == 24 && name.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::set<std::string> directoryNames(const std::string& dir) {
  std::set<std::string> names;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (dirent* entry = readdir(listing))
    if (entry->d_name[0] != '.') names.insert(entry->d_name);
  closedir(listing);
  return names;
}

std::string currentWalFile() {
  std::vector<std::string> rows;
  qxtest::pgExec("SELECT pg_walfile_name(pg_current_wal_insert_lsn())", &rows);
  return rows.size() == 1 ? rows[0] : std::string();
}

// For the life of the object the test server archives through a command
// that writes 8 MiB of a segment, pauses, then writes the rest, as a slow
// copy does. Beside it, the command keeps a reference copy of each file the
// server handed it. The end waits until the server has archived everything
// and gives it back its plain copy command.
class TwoStepArchiveCommand {
 public:
  explicit TwoStepArchiveCommand(int pauseSeconds)
      : m_dir(qxtest::pgServer()->baseDir + "/qxtwostep_archive"), m_script(m_dir + "/archive.sh") {
    qxtest::removeTree(m_dir);
    mkdir(m_dir.c_str(), 0755);
    mkdir(reference("").c_str(), 0755);
    const std::string archive = qxtest::pgServer()->archiveDir;
    qxtest::writeText(m_script, "#!/bin/sh\n"
                                "head -c " + std::to_string(kFirstStep) + " \"$1\" > \"" + archive + "/$2\" || exit 1\n"
                                "cp \"$1\" \"" + reference("") + "/$2\" || exit 1\n"
                                "sleep " + std::to_string(pauseSeconds) + "\n"
                                "tail -c +" + std::to_string(kFirstStep + 1) + " \"$1\" >> \"" + archive + "/$2\"\n");
    chmod(m_script.c_str(), 0755);
    EXPECT_TRUE(qxtest::pgGiveTreeToServer(m_dir));
    EXPECT_EQ("", qxtest::pgExec("ALTER SYSTEM SET archive_command = '" + m_script + " %p %f'"));
    EXPECT_EQ("", qxtest::pgExec("SELECT pg_reload_conf()"));
    // The archiver takes the new command when the postmaster passes the
    // reload on.
    usleep(500000);
  }
  ~TwoStepArchiveCommand() {
    waitUntilArchived();
    qxtest::pgExec("ALTER SYSTEM RESET archive_command");
    qxtest::pgExec("SELECT pg_reload_conf()");
    qxtest::removeTree(m_dir);
  }
  TwoStepArchiveCommand(const TwoStepArchiveCommand&) = delete;
  TwoStepArchiveCommand& operator=(const TwoStepArchiveCommand&) = delete;

  // The reference copy of an archived file.
  std::string reference(const std::string& name) const { return m_dir + "/reference/" + name; }

  // Waits until no WAL file waits for archiving.
  static void waitUntilArchived() {
    const std::string status = qxtest::pgServer()->dataDir + "/pg_wal/archive_status";
    for (int i = 0; i < 300; ++i) {
      const std::set<std::string> names = directoryNames(status);
      if (std::none_of(names.begin(), names.end(), [](const std::string& n) {
            return n.size() > 6 && n.compare(n.size() - 6, 6, ".ready") == 0;
          }))
        return;
      usleep(100000);
    }
    ADD_FAILURE() << "the server did not archive its WAL";
  }

 private:
  std::string m_dir, m_script;
};

// A log-only job whose archive command is still writing the segment either
// waits until the server has archived it whole and backs that up, or fails
// at its time limit, prunes nothing and hands on no later log number.
TEST(PgLogJob, SlowArchiveCommandNeverYieldsAPartialSegment) {
  QX_REQUIRE_PGSERVER();
  TwoStepArchiveCommand command(2);
  const struct {
    const char* name;
    int waitSeconds;
    bool succeeds;
  } cases[] = {
      {"the wait outlasts the archive command", 60, true},
      {"the wait ends while the archive command writes", 1, false},
  };
  uint64_t jobId = 2670;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++jobId;
    // A record in the current segment: the job's switch finishes it, and a
    // full log job lists from it.
    ASSERT_EQ("", qxtest::pgExec("SELECT pg_logical_emit_message(false, 'qxlog', 'row')"));
    const std::string segment = currentWalFile();
    ASSERT_TRUE(isSegmentName(segment)) << segment;
    pgbackuptest::PgFsRoot root("ArchiveDelete = true\nLastBackupLogNumber = " + segment + "\n");
    root.job.config.root.setKnobs("pgbackup.archiveWaitSeconds = " + std::to_string(c.waitSeconds) + "\n");
    const std::string archiveDir = qxtest::pgServer()->archiveDir;
    const std::set<std::string> before = directoryNames(archiveDir);

    const qxtest::ProgramRun run = pgbackuptest::runFsJob(jobId, 1, true, 1);
    ASSERT_TRUE(run.exited) << run.output;
    const std::vector<qx::ArchiveItem> items = qxtest::readJobItems(jobId);
    // Whatever the job backed up of the WAL is whole.
    for (const qx::ArchiveItem& item : items)
      if (isSegmentName(baseName(item.name))) {
        EXPECT_EQ(static_cast<uint64_t>(kSegmentSize), item.contentSize) << item.name;
      }
    if (c.succeeds) {
      EXPECT_EQ(0, run.status) << run.output;
      EXPECT_EQ(segment, lastBackupLogNumber());
      const auto item = std::find_if(items.begin(), items.end(),
                                     [&](const qx::ArchiveItem& i) { return baseName(i.name) == segment; });
      ASSERT_NE(items.end(), item) << "the job backs up the segment its switch finished";
      EXPECT_TRUE(item->contents() == qxtest::readText(command.reference(segment)))
          << "the archived segment is the server's, byte for byte";
      EXPECT_EQ(0u, directoryNames(archiveDir).count(segment)) << "the whole segment is pruned once backed up";
    } else {
      EXPECT_NE(0, run.status) << run.output;
      EXPECT_EQ(segment, lastBackupLogNumber()) << "no later log number is handed on";
      const std::vector<std::string> raised = causes(jobId);
      EXPECT_TRUE(std::any_of(raised.begin(), raised.end(), [&](const std::string& cause) {
        return cause.find("0x5E00000D WAL file " + segment + " was not archived") == 0;
      })) << ::testing::PrintToString(raised);
      const std::set<std::string> after = directoryNames(archiveDir);
      for (const std::string& name : before) EXPECT_EQ(1u, after.count(name)) << name << " was pruned";
    }
    TwoStepArchiveCommand::waitUntilArchived();
    EXPECT_EQ(0, access(command.reference(segment).c_str(), F_OK)) << "the two-step command archived " << segment;
  }
}

// The log interface as a standby's job starts it (the master waited for the
// server's archiving; nothing is switched), on an archive directory of
// planted files: segments and partial segments must be whole, and the
// shutdown prunes only what sorts at or before the last segment, never
// timeline history files.
TEST(PgLogInterface, ListsWholeSegmentsAndPrunesOnlyWhatTheServerShowedArchived) {
  QX_REQUIRE_PGSERVER();
  const std::string tl1 = "0000000100000000000000";
  const std::string tl2 = "0000000200000000000000";
  const std::vector<std::pair<std::string, long long>> planted = {
      {"00000002.history", 42},
      {tl1 + "03", kSegmentSize},
      {tl1 + "04", kSegmentSize},
      {tl1 + "04.00000028.backup", 300},
      {tl1 + "05.partial", kSegmentSize},
      {tl2 + "05", kSegmentSize},
      // A data backup that began in the last segment: not yet shown archived.
      {tl2 + "05.00000060.backup", 300},
      // Past the last segment: neither listed nor pruned, whole or not.
      {tl2 + "06", kFirstStep},
  };
  const struct {
    const char* name;
    std::vector<std::pair<std::string, long long>> changed;  // planted files with another size
    std::vector<std::string> listed;                          // what the collect file lists
    std::vector<std::string> kept;
    const char* error;
  } cases[] = {
      {"whole segments",
       {},
       {"00000002.history", tl1 + "03", tl1 + "04", tl1 + "04.00000028.backup", tl1 + "05.partial", tl2 + "05",
        tl2 + "05.00000060.backup"},
       {"00000002.history", tl2 + "05.00000060.backup", tl2 + "06"},
       ""},
      {"a segment in the range that is not whole", {{tl1 + "04", kFirstStep}}, {}, {},
       "The archived WAL file 000000010000000000000004 is not a whole segment"},
      {"a partial segment that is not whole", {{tl1 + "05.partial", 0}}, {}, {},
       "The archived WAL file 000000010000000000000005.partial is not a whole segment"},
      {"the last segment still being written", {{tl2 + "05", kFirstStep}}, {}, {},
       "WAL file 000000020000000000000005 was not archived into"},
  };
  const qxtest::PgServer& server = *qxtest::pgServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempRoot root;
    root.setKnobs("pgbackup.archiveWaitSeconds = 1\n");
    qxtest::TempDir archive, results;
    std::set<std::string> names;
    for (auto file : planted) {
      for (const auto& other : c.changed)
        if (other.first == file.first) file.second = other.second;
      qxtest::writeText(archive.file(file.first), "");
      ASSERT_EQ(0, truncate(archive.file(file.first).c_str(), file.second));
      names.insert(file.first);
    }
    ResetPGLastErrorForTests();
    uint64_t collectFiles = 0, items = 0;
    int64_t bytes = 0;
    std::string endLog = tl2 + "05";
    void* handle = PostGreLogBackupInterfaceStart(
        2690, results.path(), "", true, server.binDir, "", server.database, server.host, server.port, server.user,
        server.password, archive.path(), 1, &collectFiles, &items, &bytes, tl1 + "03", nullptr, nullptr, "", "",
        endLog, 1);
    if (*c.error) {
      EXPECT_EQ(nullptr, handle);
      const char* error = PGLastError(nullptr);
      EXPECT_NE(std::string::npos, std::string(error != nullptr ? error : "").find(c.error)) << error;
      EXPECT_EQ(names, directoryNames(archive.path()));
      continue;
    }
    ASSERT_NE(nullptr, handle) << PGLastError(nullptr);
    std::vector<std::string> listed;
    for (const std::string& line : qxtest::lines(qxtest::readText(results.file("CollectTot1.qxf"))))
      listed.push_back(line.substr(archive.path().size() + 1));
    EXPECT_EQ(c.listed, listed);
    EXPECT_EQ(c.listed.size(), items);
    std::string lastLogNumber;
    EXPECT_EQ(1, PostGreLogBackupInterfaceGetMetaData(handle, nullptr, &lastLogNumber));
    EXPECT_EQ(tl2 + "05", lastLogNumber);
    EXPECT_EQ(1, PostGreLogBackupInterfaceShutdown(handle, 0));
    EXPECT_EQ(std::set<std::string>(c.kept.begin(), c.kept.end()), directoryNames(archive.path()));
  }
}

// Whether a child process of `parent` has the file `path` open.
bool childHasOpen(int parent, const std::string& path) {
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) return false;
  for (int child : qxtest::childProcesses(parent)) {
    const std::string fds = "/proc/" + std::to_string(child) + "/fd";
    for (const std::string& fd : directoryNames(fds)) {
      char target[PATH_MAX];
      const ssize_t length = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
      if (length > 0 && std::string(target, static_cast<size_t>(length)) == real) return true;
    }
  }
  return false;
}

// A log-only job that listed a WAL file its worker did not back up whole
// (the read failed and the item ended failed, or the file was gone when its
// turn came and the site does not report that error) keeps every file it
// listed in the archive directory and the log number the next job starts
// from, ends with errors and says why nothing was pruned. The next job, in
// which nothing fails, backs the first file up again and prunes it.
TEST(PgLogJob, WalFileNotBackedUpWholePrunesNothing) {
  QX_REQUIRE_PGSERVER();
  const struct {
    const char* name;
    const char* knobs;     // what happens to the worker's first read (that of the first listed file)
    const char* registry;
    bool secondGone;       // the second listed file goes while the first read is held
    const char* logged;    // why nothing was pruned
  } cases[] = {
      {"the read of a listed file fails", "DlpBackupReader::read.nth = 1\n", "", false,
       "(1 listed WAL file(s) failed to back up): no archived WAL is pruned"},
      {"a listed file is gone when its turn comes, an error the site does not report",
       "DlpBackupReader::read.hold.nth = 1\nDlpBackupReader::read.hold.while = ",
       "[FileSystemAgent]\nbackupDoNotReportFileError = 2\n", true,
       "(only 1 of 2 listed WAL files were backed up): no archived WAL is pruned"},
  };
  const std::string archiveDir = qxtest::pgServer()->archiveDir;
  uint64_t jobId = 2695;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two segments the job lists: one archived now, the one its switch
    // finishes.
    ASSERT_EQ("", qxtest::pgExec("SELECT pg_logical_emit_message(false, 'qxlog', 'first')"));
    const std::string first = currentWalFile();
    ASSERT_TRUE(isSegmentName(first)) << first;
    ASSERT_EQ("", qxtest::pgExec("SELECT pg_switch_wal()"));
    ASSERT_EQ("", qxtest::pgExec("SELECT pg_logical_emit_message(false, 'qxlog', 'second')"));
    const std::string second = currentWalFile();
    ASSERT_NE(first, second);
    TwoStepArchiveCommand::waitUntilArchived();
    ASSERT_EQ(1u, directoryNames(archiveDir).count(first));

    pgbackuptest::PgFsRoot root("ArchiveDelete = true\nLastBackupLogNumber = " + first + "\n");
    qxtest::TempDir work;
    const std::string hold = work.file("hold");
    qxtest::writeText(hold, "");
    root.job.config.root.setKnobs(std::string(c.knobs) + (c.secondGone ? hold + "\n" : ""));
    root.job.config.root.write("registry.ini", c.registry);
    const std::set<std::string> before = directoryNames(archiveDir);

    ++jobId;
    qxtest::RunningProgram parent(qxtest::binDir() + "/merrow", pgbackuptest::fsJobArgs(jobId, 1, true, 1));
    if (c.secondGone) {
      bool held = false;
      for (int i = 0; i < 1200 && !held; ++i) {
        held = childHasOpen(parent.pid(), archiveDir + "/" + first);
        if (!held) usleep(50000);
      }
      EXPECT_TRUE(held) << "the worker never reached the first listed file";
      EXPECT_EQ(0, unlink((archiveDir + "/" + second).c_str()));
    }
    unlink(hold.c_str());
    const qxtest::ProgramRun run = parent.wait(300);
    ASSERT_TRUE(run.exited) << run.output;
    qxtest::expectNoViolations(root.job.config.root);
    const std::vector<std::string> listed = qxtest::lines(qxtest::readText(qxtest::pgCollectFile(1)));
    EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), archiveDir + "/" + first));
    EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), archiveDir + "/" + second));
    std::vector<std::string> failed;
    for (const qx::ArchiveItem& item : qxtest::readJobItems(jobId))
      if (item.endType == qx::kItemEndFailed) failed.push_back(baseName(item.name));
    EXPECT_EQ(c.secondGone ? std::vector<std::string>{} : std::vector<std::string>{first}, failed);

    const std::set<std::string> after = directoryNames(archiveDir);
    for (const std::string& name : before)
      if (!c.secondGone || name != second) {
        EXPECT_EQ(1u, after.count(name)) << name << " was pruned";
      }
    EXPECT_EQ(first, lastBackupLogNumber()) << "no later log number is handed on";
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_EQ("3,1", completionStatus(jobId)) << "the job ends with errors";
    EXPECT_NE(std::string::npos, qxtest::readText(root.job.config.root.file("log/merrow.log")).find(c.logged));

    // The next job, where nothing fails, backs the first segment up whole
    // and prunes it. A record of its own gives its switch a segment to
    // finish (the last one listed may be the one that went).
    root.job.config.root.setKnobs("");
    root.job.config.root.write("registry.ini", "");
    ASSERT_EQ("", qxtest::pgExec("SELECT pg_logical_emit_message(false, 'qxlog', 'next')"));
    ++jobId;
    const qxtest::ProgramRun next = pgbackuptest::runFsJob(jobId, 1, true, 1);
    ASSERT_TRUE(next.exited) << next.output;
    EXPECT_EQ(0, next.status) << next.output;
    EXPECT_EQ("1,1", completionStatus(jobId));
    const std::vector<qx::ArchiveItem> items = qxtest::readJobItems(jobId);
    const auto item = std::find_if(items.begin(), items.end(),
                                   [&](const qx::ArchiveItem& i) { return baseName(i.name) == first; });
    if (item == items.end()) {
      ADD_FAILURE() << "the next job does not back up " << first;
    } else {
      EXPECT_EQ(static_cast<uint32_t>(qx::kItemEnd), item->endType);
      EXPECT_EQ(static_cast<uint64_t>(kSegmentSize), item->contentSize);
    }
    EXPECT_EQ(0u, directoryNames(archiveDir).count(first)) << "the next job prunes what it backed up";
    EXPECT_NE(first, lastBackupLogNumber());
  }
}

}  // namespace
