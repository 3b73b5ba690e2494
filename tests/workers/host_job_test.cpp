// Single-process jobs run end to end through the host program: what the job
// manager hears, what the archive holds, and the exit status.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "MerrowVolume.h"
#include "archive_reader.h"
#include "backup_job.h"
#include "qx/journal.h"
#include "qx/jobmgr.h"
#include "qx/message.h"
#include "qx/scan.h"
#include "qx/subclient.h"
#include "qx/trusted_program.h"
#include "tree_compare.h"

namespace {

std::vector<qx::JournalLine> calls(uint64_t jobId, const std::string& call) {
  std::vector<qx::JournalLine> lines, found;
  qx::readJournal(jobId, lines);
  for (const auto& line : lines)
    if (line.call == call) found.push_back(line);
  return found;
}

std::string completion(const qx::JournalLine& line) {
  return line.arg("status") + "," + line.arg("statusFor") + "," + line.arg("flag");
}

// The collect file a single process of application 2:33 backs up.
std::string collectPath() {
  subclientFiles files;
  GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
  return files.collect;
}

std::string subclientDir() {
  subclientFiles files;
  GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
  return files.subclientDir;
}

std::string failuresPath() {
  subclientFiles files;
  GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
  return files.failures;
}

void writeText(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, file) << path;
  fputs(text.c_str(), file);
  fclose(file);
}

// A small tree with every kind of content a file-system backup carries.
void makeTree(const std::string& source) {
  mkdir((source + "/dir").c_str(), 0755);
  writeText(source + "/dir/plain.txt", "plain contents\n");
  writeText(source + "/empty", "");
  const int fd = open((source + "/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, 4 << 20));
  ASSERT_EQ(5, pwrite(fd, "tail\n", 5, (4 << 20) - 5));
  close(fd);
  ASSERT_EQ(0, symlink("dir/plain.txt", (source + "/link").c_str()));
  writeText(source + "/name with blanks %", "x");
}

// Collect file `number` of application 2:33.
std::string numberedCollectPath(int number) {
  const std::string collect = collectPath();
  const size_t dot = collect.rfind('.');
  return collect.substr(0, dot) + std::to_string(number) + collect.substr(dot);
}

}  // namespace

// A worker waits at its end only until its parent has taken its final
// status. Its bound here is 501 seconds (the reserved streams plus one): it
// ends once the parent closes the end it read the status from, well before
// the time limit of the run.
TEST(HostJob, WorkerEndsOnceItsParentHasTakenItsStatus) {
  qxtest::BackupRoot root;
  qxtest::TempDir source;
  makeTree(source.path());
  ASSERT_TRUE(qxtest::writeCollectFiles(source.path(), {numberedCollectPath(1)}));
  qxtest::JobSpec spec;
  spec.jobId = 1460;
  plfsBackupArgs block = qxtest::parentArgumentBlock(spec);
  block.numStreamsReserved = 500;
  qxtest::WorkerChannel channel;
  channel.sendArgs(block);
  channel.sendNoMapping();
  channel.sendAssignment(1);
  channel.sendAssignment(0);
  qxtest::RunningProgram worker(
      qxtest::binDir() + "/merrow",
      qxtest::workerCommandLine(spec, static_cast<int>(getpid()), channel.workerRead(), channel.workerWrite()));
  const std::string said = channel.receiveUntilFinalStatus(true);
  EXPECT_EQ("completed", qxtest::streamOutcome(qxtest::splitMessages(said, true), true));
  channel.closeParentRead();
  const qxtest::ProgramRun run = worker.wait(90);
  EXPECT_FALSE(run.timedOut) << "the worker waited for its bound";
  EXPECT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;
}

// A parent starts its workers as the program it runs as, with its own
// rights: running as a program another account could have put there (a
// copy in that account's folder), it starts none and the job fails, the
// log saying why; as the same copy in a folder of root's, the job completes.
TEST(HostJob, AParentStartsNoWorkerByAPathAnotherAccountCouldHavePut) {
  qxtest::BackupRoot root;
  qxtest::TempDir source, dir;
  makeTree(source.path());
  const std::string ours = dir.file("ours"), theirs = dir.file("theirs");
  for (const std::string& folder : {ours, theirs}) {
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    qxtest::writeText(folder + "/merrow", qxtest::readText(qxtest::binDir() + "/merrow"));
    ASSERT_EQ(0, chmod((folder + "/merrow").c_str(), 0755));
  }
  ASSERT_EQ(0, chown(theirs.c_str(), 65534, 65534));
  std::string why;
  ASSERT_EQ(-EPERM, qx::checkProgramPath(theirs + "/merrow", why));
  uint64_t jobId = 1470;
  for (const std::string& folder : {theirs, ours}) {
    SCOPED_TRACE(folder);
    qx::ScanSummary scanned;
    ASSERT_EQ("", qx::scanTree(source.path(), 2, 33, 1, 1, scanned));
    qxtest::JobSpec spec;
    spec.jobId = ++jobId;
    spec.collectCount = scanned.entries;
    spec.extra = {"-numcol", std::to_string(scanned.collectFiles), "-maxcolnum", std::to_string(scanned.collectFiles)};
    const qxtest::ProgramRun run = qxtest::runProgram(folder + "/merrow", qxtest::parentCommandLine(spec), 90);
    ASSERT_TRUE(run.exited) << run.output;
    const std::vector<qx::JournalLine> completes = qxtest::readJobJournal(jobId);
    std::string status;
    for (const qx::JournalLine& line : completes)
      if (line.call == "complete") status = line.arg("status");
    if (folder == theirs) {
      EXPECT_NE(0, run.status) << run.output;
      EXPECT_NE("1", status);
      EXPECT_TRUE(qxtest::logged(folder + "/merrow is not run: " + why)) << qxtest::readText(root.file("log/merrow.log"));
      EXPECT_TRUE(qxtest::readJobItems(jobId).empty());
    } else {
      EXPECT_EQ(0, run.status) << run.output << qxtest::readText(root.file("log/merrow.log"));
      EXPECT_EQ("1", status);
    }
  }
}

// A single process (like a parent) has nobody to wait for once it has
// reported the job's outcome: with 400 reserved streams, a fixed wait of the
// reserved streams plus one would outlast the time limit of the run.
TEST(HostJob, SingleProcessEndsRightAfterItsReport) {
  qxtest::BackupRoot root;
  qxtest::TempDir source;
  makeTree(source.path());
  ASSERT_TRUE(qxtest::writeCollectFiles(source.path(), {collectPath()}));
  qxtest::JobSpec spec;
  spec.jobId = 1461;
  spec.streams = 400;
  const qxtest::ProgramRun run = qxtest::runHost(qxtest::singleCommandLine(spec), 90);
  EXPECT_FALSE(run.timedOut) << "the process waited after its report";
  EXPECT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;
  const auto completes = calls(spec.jobId, "complete");
  ASSERT_EQ(1u, completes.size());
  EXPECT_EQ("1,1,0", completion(completes[0]));
}

TEST(HostJob, SingleProcessJobEndsThroughItsOneExit) {
  const struct {
    const char* name;
    bool collectFile;
    bool quit;
    int status;
    const char* complete;     // null: no completion call
    const char* pendingCause; // null: none
    const char* archiveState;
  } cases[] = {
      {"collect file missing", false, false, 1, "2,1,0", nullptr, "closed"},
      {"quit requested", true, true, 1, nullptr, "0x1300013C", "invalid"},
  };
  uint64_t jobId = 1400;
  for (const auto& c : cases) {
    qxtest::BackupRoot root;
    ++jobId;
    if (c.collectFile) writeText(collectPath(), "");
    if (c.quit) qx::writeJobState(jobId, "quit", "1");
    qxtest::JobSpec spec;
    spec.jobId = jobId;
    qxtest::ProgramRun run = qxtest::runHost(qxtest::singleCommandLine(spec), 60);
    EXPECT_TRUE(run.exited) << c.name << run.output;
    EXPECT_EQ(c.status, run.status) << c.name << run.output;
    const auto checkIn = calls(jobId, "checkIn");
    ASSERT_EQ(1u, checkIn.size()) << c.name;
    EXPECT_EQ("merrow_" + std::to_string(jobId), checkIn[0].arg("name"));
    const auto completes = calls(jobId, "complete");
    if (c.complete == nullptr) {
      EXPECT_TRUE(completes.empty()) << c.name;
    } else {
      ASSERT_EQ(1u, completes.size()) << c.name;
      EXPECT_EQ(c.complete, completion(completes[0])) << c.name;
    }
    if (c.pendingCause != nullptr) {
      const auto causes = calls(jobId, "setPendingCause");
      ASSERT_EQ(1u, causes.size()) << c.name;
      EXPECT_EQ(c.pendingCause, causes[0].arg("code")) << c.name;
    }
    const auto archives = qxtest::jobArchiveFiles(jobId);
    ASSERT_EQ(1u, archives.size()) << c.name;
    EXPECT_EQ(c.archiveState, archives[0].state) << c.name;
  }
}

// These need the item senders and the item opener of the engine.

TEST(HostJob, SingleProcessBacksUpATreeWithItsContentsAndHoles) {
  qxtest::BackupRoot root;
  qxtest::TempDir source;
  makeTree(source.path());
  ASSERT_TRUE(qxtest::writeCollectFiles(source.path(), {collectPath()}));
  qxtest::JobSpec spec;
  spec.jobId = 1410;
  qxtest::ProgramRun run = qxtest::runHost(qxtest::singleCommandLine(spec), 120);
  EXPECT_EQ(0, run.status) << run.output;
  const auto completes = calls(1410, "complete");
  ASSERT_EQ(1u, completes.size());
  EXPECT_EQ("1,1,0", completion(completes[0]));
  EXPECT_EQ(std::vector<std::string>{}, qxtest::compareTree(source.path(), qxtest::readJobItems(1410)));
}

TEST(HostJob, UnreadableItemMakesAPartialSuccessWithOneFailureLine) {
  qxtest::BackupRoot root;
  qxtest::TempDir source;
  makeTree(source.path());
  ASSERT_TRUE(qxtest::writeCollectFiles(source.path(), {collectPath()}));
  // Tests run as root: the platform refuses to open this one item.
  root.setKnobs("open_utf.denied = " + source.path() + "/dir/plain.txt\n");
  qxtest::JobSpec spec;
  spec.jobId = 1420;
  qxtest::ProgramRun run = qxtest::runHost(qxtest::singleCommandLine(spec), 120);
  EXPECT_EQ(0, run.status) << run.output;
  const auto completes = calls(1420, "complete");
  ASSERT_EQ(1u, completes.size());
  EXPECT_EQ("3,1,0", completion(completes[0]));
  const std::vector<std::string> failures = qxtest::lines(qxtest::readText(failuresPath()));
  ASSERT_EQ(1u, failures.size());
  EXPECT_EQ(0u, failures[0].find(source.path() + "/dir/plain.txt:"));
}

TEST(HostJob, ArchiveWriteFailureEndsTheJobFailed) {
  qxtest::BackupRoot root;
  qxtest::TempDir source;
  makeTree(source.path());
  ASSERT_TRUE(qxtest::writeCollectFiles(source.path(), {collectPath()}));
  root.setKnobs("archive.write.nth = 3\n");
  qxtest::JobSpec spec;
  spec.jobId = 1430;
  qxtest::ProgramRun run = qxtest::runHost(qxtest::singleCommandLine(spec), 120);
  EXPECT_EQ(1, run.status) << run.output;
  const auto completes = calls(1430, "complete");
  ASSERT_EQ(1u, completes.size());
  EXPECT_EQ("2,1,0", completion(completes[0]));
}

TEST(HostJob, DatabaseArchiveJobPublishesItsTablesOrEndsFailed) {
  IdxMetadata::OracleArchiveData table;
  table.setint32(18, 18, 12);
  const std::string metadata = table.serialize();
  const std::string good = "MY TABLE " + std::to_string(metadata.size()) + "\n" + metadata + "\n";
  const struct {
    const char* name;
    std::string browsable;
    std::string knobs;
    int status;
    const char* complete;
    bool published;
  } cases[] = {
      {"tables published", good, "", 0, "1,1,0", true},
      {"a table whose size cannot be read", good + "T2 0\n" + metadata + "\n", "", 1, "2,1,0", false},
      // Writes: MY TABLE's header, metadata and end, then T2's header.
      {"the pipeline refuses a write", good + "T2 " + std::to_string(metadata.size()) + "\n" + metadata + "\n",
       "archive.write.nth = 4\n", 1, "2,1,0", false},
  };
  const std::string failed = "Failing the job since dbarch.sendBrowseViewPaths failed. ret = -1";
  uint64_t jobId = 1440;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::BackupRoot root;
    ++jobId;
    writeText(collectPath(), "");
    writeText(subclientDir() + "/Browsable.qxf", c.browsable);
    root.setKnobs(c.knobs);
    qxtest::JobSpec spec;
    spec.jobId = jobId;
    spec.extra = {"-dbArchive"};
    qxtest::ProgramRun run = qxtest::runHost(qxtest::singleCommandLine(spec), 60);
    EXPECT_TRUE(run.exited) << run.output;
    EXPECT_EQ(c.status, run.status) << run.output;
    const auto completes = calls(jobId, "complete");
    ASSERT_EQ(1u, completes.size());
    EXPECT_EQ(c.complete, completion(completes[0]));
    // The table reaches the archive either way: a failed publication sends
    // again next time, as the marker is only written when all went.
    const auto items = qxtest::readJobItems(jobId);
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ(std::string("/") + kViewRoot + "/ARCHTABLE_VIEW/MY TABLE", items[0].name);
    EXPECT_EQ(qx::kItemEnd, items[0].endType);
    EXPECT_EQ(c.published, access((subclientDir() + "/SendBrowsePaths.done").c_str(), F_OK) == 0);
    EXPECT_EQ(!c.published, qxtest::readText(root.file("log/merrow.log")).find(failed) != std::string::npos);
  }
}

// A table whose name is too long for an item's name field can never be sent:
// it is reported and skipped, the other tables and the marker go out, and
// neither this job nor a later one of the subclient fails on it.
TEST(HostJob, DatabaseArchiveTableThatCannotBeSentIsReportedAndFailsNoJob) {
  IdxMetadata::OracleArchiveData table;
  table.setint32(18, 18, 12);
  const std::string metadata = table.serialize();
  const std::string size = std::to_string(metadata.size());
  const std::string longName(1100, 'L');
  qxtest::BackupRoot root;
  writeText(collectPath(), "");
  writeText(subclientDir() + "/Browsable.qxf",
            "MY TABLE " + size + "\n" + metadata + "\n" + longName + " " + size + "\n" + metadata + "\n");
  for (const uint64_t jobId : {1450, 1451}) {
    SCOPED_TRACE(jobId);
    qxtest::JobSpec spec;
    spec.jobId = jobId;
    spec.extra = {"-dbArchive"};
    qxtest::ProgramRun run = qxtest::runHost(qxtest::singleCommandLine(spec), 60);
    EXPECT_TRUE(run.exited) << run.output;
    EXPECT_EQ(0, run.status) << run.output;
    const auto completes = calls(jobId, "complete");
    ASSERT_EQ(1u, completes.size());
    EXPECT_EQ("1,1,0", completion(completes[0]));
    EXPECT_EQ(0, access((subclientDir() + "/SendBrowsePaths.done").c_str(), F_OK));
    const auto items = qxtest::readJobItems(jobId);
    std::vector<std::string> results;
    const std::string dir = qx::jobResultsDirectory(2, jobId);
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).compare(0, 6, "backup") == 0)
          for (const std::string& line : qxtest::lines(qxtest::readText(dir + "/" + e->d_name)))
            results.push_back(line);
      closedir(d);
    }
    if (jobId == 1450) {
      ASSERT_EQ(1u, items.size());
      EXPECT_EQ(std::string("/") + kViewRoot + "/ARCHTABLE_VIEW/MY TABLE", items[0].name);
      EXPECT_EQ(qx::kItemEnd, items[0].endType);
      EXPECT_EQ(std::vector<std::string>{longName + " Table name too long for a browse item"}, results);
      EXPECT_NE(std::string::npos,
                qxtest::readText(root.file("log/merrow.log")).find("Table " + longName + " was not published"));
    } else {
      // The first job's marker: nothing is sent again.
      EXPECT_TRUE(items.empty());
      EXPECT_TRUE(results.empty());
    }
  }
}
