// Jobs that do not run through in one go: a worker killed mid-job fails the
// job and gives its stream back, and the job run again as a restart backs up
// what was not done; a restarted job resumes each collect file where its
// restart information says.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "MerrowVolume.h"
#include "e2e_fixture.h"
#include "qx/archive_check.h"
#include "qx/frame.h"
#include "qx/log.h"
#include "qx/jobmgr.h"
#include "qx/message.h"
#include "qx/platform.h"
#include "qx/process.h"
#include "qx/strings.h"
#include "restored_tree.h"
#include "tree_fingerprint.h"

namespace {

constexpr int kCollectFiles = 4;

void makeFiles(const std::string& dir, int count) {
  ASSERT_EQ(0, qx::makeDirs(dir));
  for (int i = 0; i < count; ++i)
    ASSERT_EQ(0, qx::replaceFile(dir + "/file" + std::to_string(i), std::string(1000 + i, 'a' + i % 26)));
}

std::string collectDirectory() {
  return qx::rootPath("JobResults/QX_JobResults/2/33");
}

// The stream resource of the archive file a process wrote; 0 when none.
int resourceOf(uint64_t jobId, int pid) {
  for (const qx::ArchiveCatalogEntry& entry : qxtest::jobArchiveFiles(jobId))
    for (const qxtest::ArchiveRecord& record : qxtest::readArchiveFile(entry.archiveId))
      if (static_cast<int>(record.pid) == pid) return entry.resourceId;
  return 0;
}

// Polls `found` every 20 ms for at most 30 seconds; its last answer.
template <typename Found>
auto waitFor(Found found) -> decltype(found()) {
  for (int tries = 0; tries < 1500; ++tries) {
    if (auto answer = found()) return answer;
    usleep(20000);
  }
  return found();
}

// The journal lines of a job naming `call`, read while the job runs: the
// line being appended may be cut short, so only a line's pid and call are
// to be trusted.
std::vector<qx::JournalLine> callsSoFar(uint64_t jobId, const std::string& call) {
  std::vector<qx::JournalLine> lines;
  std::vector<std::string> unreadable;
  qx::readJournal(jobId, lines, &unreadable);
  std::vector<qx::JournalLine> found;
  for (qx::JournalLine& line : lines)
    if (line.call == call) found.push_back(std::move(line));
  return found;
}

// The first data record of more than two bytes in an archive file of a job:
// the file, its writer, the record's offset and length, and the records
// before it (0 when no file holds one).
struct DataRecord {
  std::string path;
  uint32_t writer = 0;
  uint64_t offset = 0, length = 0, records = 0;
};

DataRecord firstDataRecord(uint64_t jobId) {
  for (const qx::ArchiveCatalogEntry& entry : qxtest::jobArchiveFiles(jobId)) {
    DataRecord found;
    found.path = qx::archiveFilePath(entry.archiveId);
    qx::FrameReader reader(found.path);
    qx::QxFrame frame;
    while (reader.next(frame, [](const qx::QxFrameHeader_t&) { return false; }) == 1) {
      const qx::QxFrameHeader_t& h = frame.header;
      if (h.kind == qx::QX_FRAME_CONTROL && h.type == qx::QX_CTL_CREATE) found.writer = h.pid;
      if (h.kind == qx::QX_FRAME_BUFFER && h.type == qx::kItemData && h.length > 2) {
        found.length = h.length;
        found.records = reader.records() - 1;
        return found;
      }
      found.offset += sizeof h + h.length;
    }
  }
  return DataRecord();
}

// A worker of the job that has archived an item (journaled its progress); 0
// when none has.
int workerThatArchived(uint64_t jobId, int parent) {
  for (const qx::JournalLine& line : callsSoFar(jobId, "streamProgress"))
    if (line.pid != parent) return line.pid;
  return 0;
}

// Runs job `jobId` over `source` with two streams and kills one of its
// workers once that has archived an item. Every worker stops at its third
// read while a hold file exists, so whichever is lost leaves its first
// collect file unfinished; the other is let go once the killed one's stream
// has been given back (the job keeps its last stream, so were the held one
// to end first the killed one's would stay). The killed worker's pid is put
// in `victim` (0 when none could be killed). With `held`, the worker is
// killed only once it holds at its third read: two of its files sent whole.
qxtest::ProgramRun runWithAKilledWorker(qxtest::BackupRoot& root, const qxtest::TempDir& work, uint64_t jobId,
                                        const qx::ScanSummary& scanned, int& victim, bool held = false) {
  const std::string hold = work.file("hold");
  EXPECT_EQ(0, qx::replaceFile(hold, ""));
  root.setKnobs("DlpBackupReader::read.hold.from = 3\nDlpBackupReader::read.hold.while = " + hold + "\n");
  qxtest::RunningProgram parent(qxtest::binDir() + "/merrow", e2e::parentArgs(jobId, 2, scanned));
  victim = waitFor([&] { return workerThatArchived(jobId, parent.pid()); });
  if (victim != 0 && held) {
    const int worker = victim;
    EXPECT_TRUE(waitFor([worker] {
      std::vector<qx::LogRecord> records;
      qx::readLog(records);
      for (const qx::LogRecord& r : records)
        if (r.pid == worker && r.message.compare(0, 20, "Holding the read of ") == 0) return true;
      return false;
    })) << "the worker never held at its third read";
  }
  EXPECT_NE(0, victim) << "no worker archived an item";
  if (victim != 0) {
    EXPECT_EQ(0, kill(victim, SIGKILL));
    EXPECT_TRUE(waitFor([&] { return !callsSoFar(jobId, "freeStreams").empty(); })) << "no stream is given back";
  }
  EXPECT_EQ(0, unlink(hold.c_str()));
  return parent.wait(120);
}

TEST(Restart, KilledWorkerFailsTheJobAndTheRestartBacksUpWhatWasNotDone) {
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  makeFiles(source, 30);
  qxtest::BackupRoot root(2);
  const qx::ScanSummary scanned = e2e::scan(source, kCollectFiles);
  const uint64_t jobId = 1601;
  int victim = 0;
  qxtest::ProgramRun run = runWithAKilledWorker(root, work, jobId, scanned, victim);
  ASSERT_NE(0, victim);
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(1, run.status) << run.output;

  auto completes = e2e::calls(jobId, "complete");
  ASSERT_EQ(1u, completes.size());
  EXPECT_EQ("2", completes[0].arg("status"));
  const int resource = resourceOf(jobId, victim);
  ASSERT_NE(0, resource);
  const auto freed = e2e::calls(jobId, "freeStreams");
  ASSERT_FALSE(freed.empty());
  EXPECT_EQ(std::to_string(resource), freed[0].arg("resourceId")) << "the killed worker's stream is given back";

  // The restart: collect files the first run finished are done (one told by
  // the restart file, the others by the job manager's restart string), the
  // rest start again.
  std::set<std::string> done;
  for (const qx::ArchiveItem& item : e2e::backedUpItems(jobId)) done.insert(item.name);
  std::string restartString;
  std::string restartFile;
  std::vector<int> finished;
  for (int n = 1; n <= kCollectFiles; ++n) {
    bool complete = true;
    for (const std::string& entry : e2e::entriesOfCollectFile(source, n, kCollectFiles))
      complete = complete && done.count(entry) != 0;
    if (!complete) continue;
    finished.push_back(n);
    if (finished.size() == 1)
      restartFile += std::to_string(n) + " -1\n";
    else
      restartString += "-o " + std::to_string(n) + "|-1 ";
  }
  // The other worker did the rest: only the killed one's collect file is left.
  ASSERT_EQ(static_cast<size_t>(kCollectFiles - 1), finished.size());
  ASSERT_EQ(0, qx::replaceFile(collectDirectory() + "/restartFile", restartFile));
  ASSERT_EQ(0, qx::writeJobState(jobId, "restartString", restartString));
  root.setKnobs("");
  const uint32_t firstRun = e2e::lastArchiveId(jobId);
  run = qxtest::runHost(e2e::parentArgs(jobId, 2, scanned), 120);
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;
  completes = e2e::calls(jobId, "complete");
  ASSERT_EQ(2u, completes.size());
  EXPECT_EQ("1", completes[1].arg("status"));

  // Nothing of a finished collect file again, and both runs together hold
  // every item.
  const std::vector<std::string> again = e2e::itemNamesAfter(jobId, firstRun);
  for (int n : finished)
    for (const std::string& entry : e2e::entriesOfCollectFile(source, n, kCollectFiles))
      EXPECT_FALSE(std::binary_search(again.begin(), again.end(), entry)) << entry << " was backed up again";
  EXPECT_EQ(std::vector<std::string>{}, qx::compareTree(source, e2e::backedUpItems(jobId)));
}

// What qxdump --job says of a job whose worker was killed and which then
// ran again whole: each item once, the copies of both runs apart, and the
// archive file the killed worker left open marked by the parent for its
// killing; --verify judges each item by its copy of the run again.
TEST(Restart, QxDumpCountsEachItemOnceAfterAKilledWorkerAndARunAgain) {
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  makeFiles(source, 30);
  qxtest::BackupRoot root(2);
  const qx::ScanSummary scanned = e2e::scan(source, kCollectFiles);
  const uint64_t jobId = 1603;
  int victim = 0;
  qxtest::ProgramRun run = runWithAKilledWorker(root, work, jobId, scanned, victim);
  ASSERT_NE(0, victim);
  ASSERT_TRUE(run.exited) << run.output;
  ASSERT_EQ(1, run.status) << run.output;
  const std::string qxdump = qxtest::binDir() + "/qxdump";
  qxtest::ProgramRun report = qxtest::runProgram(qxdump, {"--job", std::to_string(jobId)}, 120);
  EXPECT_EQ(1, report.status) << "the job failed\n" << report.output;
  const std::string marked = "(invalid, its writer, pid " + std::to_string(victim) + ", was killed with it open";
  EXPECT_NE(std::string::npos, report.output.find(marked)) << "marked by the parent\n" << report.output;

  // The job run again from the start: every item is sent again.
  root.setKnobs("");
  ASSERT_EQ(0, qx::replaceFile(collectDirectory() + "/restartFile", ""));
  run = qxtest::runHost(e2e::parentArgs(jobId, 2, scanned), 120);
  ASSERT_TRUE(run.exited) << run.output;
  ASSERT_EQ(0, run.status) << run.output;

  report = qxtest::runProgram(qxdump, {"--job", std::to_string(jobId)}, 120);
  EXPECT_TRUE(report.exited && report.status == 0) << report.output;
  const std::string entries = std::to_string(scanned.entries);
  for (const std::string& shown :
       std::vector<std::string>{"job 1603 succeeded", "runs         2", "backed up    " + entries + " items,", "failed       0 items",
        "unfinished   0 items", marked})
    EXPECT_NE(std::string::npos, report.output.find(shown)) << shown << "\n" << report.output;
  EXPECT_EQ(std::string::npos, report.output.find("sent         " + entries + " copies")) << report.output;
  EXPECT_EQ(std::string::npos, report.output.find(" 0 items sent more than once")) << report.output;
  const qxtest::ProgramRun verify = qxtest::runProgram(qxdump, {"--verify", std::to_string(jobId), source}, 120);
  EXPECT_TRUE(verify.exited && verify.status == 0) << verify.output;
  EXPECT_NE(std::string::npos, verify.output.find("every entry archived exactly, once")) << verify.output;
  // Restored as it ended: each item by the copy of the run again, the
  // copies the killed worker left cut short put nowhere.
  const std::string into = work.file("restored");
  const qxtest::ProgramRun restored =
      qxtest::runProgram(qxtest::binDir() + "/qxrestore", {"--job", std::to_string(jobId), into}, 120);
  EXPECT_TRUE(restored.exited && restored.status == 0) << restored.output;
  // Each item counted once, by the copy that replaced the earlier ones.
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(restored.output, counts, std::regex("restored ([0-9]+) of the ([0-9]+) items"))) << restored.output;
  EXPECT_EQ(counts[1].str(), counts[2].str()) << restored.output;
  EXPECT_NE(std::string::npos, restored.output.find("; 0 not restored")) << restored.output;
  for (const std::string& path : qx::treeEntries(source)) {
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
    std::string original, back;
    if (S_ISREG(st.st_mode)) {
      EXPECT_TRUE(qx::readFile(path, original) && qx::readFile(into + path, back) && original == back) << path;
    }
  }
  EXPECT_EQ(scanned.entries, qx::treeEntries(into + source).size()) << "nothing but the tree's entries";
}

// A job whose worker was killed between the names of files of two names,
// run again from the start, is restored with every name of every file (the
// copies sent again of a name restored left as they are, never removed
// first), a file whose other name lies outside the tree whole, a set-group-id
// folder with its bit; and one name asked alone comes back whole.
TEST(Restart, FilesOfTwoNamesComeBackWholeAfterAKilledWorkerAndARunAgain) {
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  constexpr int kPairs = 40;
  ASSERT_EQ(0, qx::makeDirs(source + "/one"));
  ASSERT_EQ(0, qx::makeDirs(source + "/two"));
  ASSERT_EQ(0, qx::makeDirs(source + "/group"));
  ASSERT_EQ(0, chmod((source + "/group").c_str(), 02775));
  ASSERT_EQ(0, qx::replaceFile(source + "/group/inside", "in a set-group-id folder\n"));
  ASSERT_EQ(0, qx::makeDirs(work.file("outside")));
  ASSERT_EQ(0, qx::replaceFile(source + "/one/lone", "its other name is outside the tree\n"));
  ASSERT_EQ(0, link((source + "/one/lone").c_str(), work.file("outside/lone").c_str()));
  const auto first = [&source](int i) { return source + "/one/f" + std::to_string(i); };
  const auto second = [&source](int i) { return source + "/two/g" + std::to_string(i); };
  for (int i = 0; i < kPairs; ++i) {
    ASSERT_EQ(0, qx::replaceFile(first(i), std::string(500 + i, 'a' + i % 26)));
    ASSERT_EQ(0, link(first(i).c_str(), second(i).c_str()));
  }
  // With these two, a file's second name comes 44 entries after its first
  // in the walk: in the same collect file, later. The worker killed at its
  // third read has sent first names whose second it never reached.
  ASSERT_EQ(0, qx::replaceFile(source + "/one/zz0", "one\n"));
  ASSERT_EQ(0, qx::replaceFile(source + "/one/zz1", "two\n"));
  qxtest::BackupRoot root(2);
  const qx::ScanSummary scanned = e2e::scan(source, kCollectFiles);
  const uint64_t jobId = 1605;
  int victim = 0;
  qxtest::ProgramRun run = runWithAKilledWorker(root, work, jobId, scanned, victim, true);
  ASSERT_NE(0, victim);
  ASSERT_TRUE(run.exited && run.status == 1) << run.output;
  // The killed run sent one name of some file and not the other.
  std::set<std::string> sent;
  for (const qx::ArchiveItem& item : e2e::backedUpItems(jobId)) sent.insert(item.name);
  int halves = 0;
  for (int i = 0; i < kPairs; ++i) halves += sent.count(first(i)) != 0 && sent.count(second(i)) == 0 ? 1 : 0;
  ASSERT_NE(0, halves) << "the killed worker stopped between no two names of a file";

  root.setKnobs("");
  ASSERT_EQ(0, qx::replaceFile(collectDirectory() + "/restartFile", ""));
  run = qxtest::runHost(e2e::parentArgs(jobId, 2, scanned), 120);
  ASSERT_TRUE(run.exited && run.status == 0) << run.output;

  const std::string qxrestore = qxtest::binDir() + "/qxrestore";
  const std::string into = work.file("restored");
  const qxtest::ProgramRun whole = qxtest::runProgram(qxrestore, {"--job", std::to_string(jobId), into}, 120);
  EXPECT_TRUE(whole.exited && whole.status == 0) << whole.output;
  for (const std::string& shown : {std::to_string(kPairs + 4) + " files", std::to_string(kPairs) + " hard links",
                                   std::string("; 0 not restored")})
    EXPECT_NE(std::string::npos, whole.output.find(shown)) << shown << "\n" << whole.output;
  EXPECT_EQ(std::vector<std::string>{}, qxtest::restoredTreeDifferences(source, into + source));

  const std::string one = work.file("one-name");
  const qxtest::ProgramRun asked =
      qxtest::runProgram(qxrestore, {"--job", std::to_string(jobId), "--path", second(7), one}, 120);
  EXPECT_TRUE(asked.exited && asked.status == 0) << asked.output;
  std::string original, back;
  EXPECT_TRUE(qx::readFile(first(7), original) && qx::readFile(one + second(7), back) && original == back);
}

// A job killed whole (its parent with its workers) while a worker wrote a
// record leaves that record cut short in an archive file still open: no
// damage, but a torn tail. Run again, the job cuts that file back to its
// whole records and marks it for its killed writer before its own workers
// start; then every form of qxdump finds the job whole: no damage, each item
// once, the tree matched.
TEST(Restart, RecordTornByAKilledJobIsCutAwayWhenTheJobRunsAgain) {
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  makeFiles(source, 30);
  qxtest::BackupRoot root(2);
  const qx::ScanSummary scanned = e2e::scan(source, kCollectFiles);
  const uint64_t jobId = 1604;
  const std::string hold = work.file("hold");
  ASSERT_EQ(0, qx::replaceFile(hold, ""));
  root.setKnobs("DlpBackupReader::read.hold.from = 3\nDlpBackupReader::read.hold.while = " + hold + "\n");
  qxtest::RunningProgram parent(qxtest::binDir() + "/merrow", e2e::parentArgs(jobId, 2, scanned));
  ASSERT_TRUE(waitFor([&] { return firstDataRecord(jobId).records != 0; })) << "no worker archived a file";
  // The whole job is killed; then the archive file is left as if the kill
  // had hit its writer in the middle of that record.
  ASSERT_EQ(0, kill(parent.pid(), SIGKILL));
  parent.wait(30);
  ASSERT_TRUE(waitFor([&] {
    for (const qx::JournalLine& line : callsSoFar(jobId, "checkIn"))
      if (qx::processRuns(line.pid)) return false;
    return true;
  })) << "the job's processes end";
  ASSERT_EQ(0, unlink(hold.c_str()));
  const DataRecord data = firstDataRecord(jobId);
  ASSERT_NE(0u, data.records);
  const uint64_t torn = sizeof(qx::QxFrameHeader_t) + data.length / 2;
  ASSERT_EQ(0, truncate(data.path.c_str(), static_cast<off_t>(data.offset + torn)));
  const std::string qxdump = qxtest::binDir() + "/qxdump";
  qxtest::ProgramRun report = qxtest::runProgram(qxdump, {"--catalog"}, 120);
  EXPECT_TRUE(report.exited && report.status == 0) << "a torn tail is no damage\n" << report.output;
  EXPECT_NE(std::string::npos, report.output.find("cut short after record " + std::to_string(data.records)))
      << report.output;

  root.setKnobs("");
  ASSERT_EQ(0, qx::replaceFile(collectDirectory() + "/restartFile", ""));
  const qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(jobId, 2, scanned), 120);
  ASSERT_TRUE(run.exited && run.status == 0) << run.output;
  const std::string marked = "its writer, pid " + std::to_string(data.writer) +
                             ", was killed with it open: marked after its " + std::to_string(data.records) +
                             " whole records; the " + std::to_string(torn) + " bytes";
  for (const std::vector<std::string>& form :
       std::vector<std::vector<std::string>>{{"--job", std::to_string(jobId)}, {"--catalog"}}) {
    report = qxtest::runProgram(qxdump, form, 120);
    EXPECT_TRUE(report.exited && report.status == 0) << form[0] << "\n" << report.output;
    EXPECT_NE(std::string::npos, report.output.find(marked)) << form[0] << "\n" << report.output;
  }
  EXPECT_NE(std::string::npos, report.output.find(" 0 damaged")) << report.output;
  report = qxtest::runProgram(qxdump, {"--verify", std::to_string(jobId), source}, 120);
  EXPECT_TRUE(report.exited && report.status == 0) << report.output;
  EXPECT_NE(std::string::npos, report.output.find("every entry archived exactly, once")) << report.output;
}

// A regular file of collect file 1 of the tree at `source` that is not the
// last entry of that collect file.
std::string fileWithAnItemBehindIt(const std::string& source) {
  const std::vector<std::string> entries = e2e::entriesOfCollectFile(source, 1, kCollectFiles);
  struct stat st;
  for (size_t i = 0; i + 1 < entries.size(); ++i)
    if (lstat(entries[i].c_str(), &st) == 0 && S_ISREG(st.st_mode)) return entries[i];
  return std::string();
}

// The messages the process `pid` logged, in order.
std::vector<std::string> loggedBy(int pid) {
  std::vector<qx::LogRecord> records;
  EXPECT_TRUE(qx::readLog(records));
  std::vector<std::string> messages;
  for (const qx::LogRecord& record : records)
    if (record.pid == pid) messages.push_back(record.message);
  return messages;
}

// A worker left behind by its parent: held inside an item it reads, with
// another item behind it, stopped there, its parent killed. The job is run
// again while the worker lives: refused, the worker holds it. The worker is
// let go, then the job run again whole to its completion. Whether its parent
// is reaped (signal 0 no longer reaches the pid) or not (the pid still
// answers signal 0, as a pid taken again would), the worker ends by itself
// with status 1, and of every file under the root (the log aside) only its
// own archive file changes, by one record: the worker's invalid mark,
// also when the item the worker read was cut short meanwhile (which a
// worker names in the job's results). The worker logs that its
// parent is gone as its data sender's stop check does; qxdump --job reports
// the job by its last run's own records and --verify finds the tree, each
// item once.
TEST(Restart, WorkerOfAKilledParentChangesNothingOfTheJobsRunAgain) {
  const struct {
    const char* name;
    bool reapParent;
    bool cutShort;
  } cases[] = {{"parent reaped", true, false},
               {"parent not reaped: its pid still answers signal 0; the item cut short meanwhile", false, true}};
  uint64_t jobId = 1610;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++jobId;
    qxtest::TempDir work;
    const std::string source = e2e::realPath(work.path()) + "/tree";
    makeFiles(source, 30);
    const std::string held = fileWithAnItemBehindIt(source);
    ASSERT_NE("", held);
    const std::string heldContent(64 * 1024, 'h');
    ASSERT_EQ(0, qx::replaceFile(held, heldContent));
    qxtest::BackupRoot root(1);
    const qx::ScanSummary scanned = e2e::scan(source, kCollectFiles);
    const std::string hold = work.file("hold");
    ASSERT_EQ(0, qx::replaceFile(hold, ""));
    root.setKnobs("DlpBackupReader::read.hold.path = " + held + "\nDlpBackupReader::read.hold.nth = 2\n" +
                  "DlpBackupReader::read.hold.while = " + hold + "\n");
    e2e::TakesOrphans takesOrphans;
    qxtest::RunningProgram parent(qxtest::binDir() + "/merrow", e2e::parentArgs(jobId, 1, scanned));
    const int parentPid = parent.pid();
    const long long position = waitFor([&] { return std::max(0LL, qxtest::readPosition(parent.pid(), held)); });
    ASSERT_TRUE(position > 0 && position < static_cast<long long>(heldContent.size()))
        << "held inside " << held << ": at " << position;
    const int worker = waitFor([&] { return workerThatArchived(jobId, parent.pid()); });
    ASSERT_NE(0, worker) << "no worker archived an item";
    ASSERT_EQ(0, kill(worker, SIGSTOP));
    ASSERT_TRUE(waitFor([&] { return e2e::processState(worker) == 'T'; })) << "the worker stops";
    ASSERT_EQ(0, unlink(hold.c_str()));
    root.setKnobs("");
    ASSERT_EQ(0, kill(parent.pid(), SIGKILL));
    if (c.reapParent)
      ASSERT_EQ(parent.pid(), waitpid(parent.pid(), nullptr, 0));
    else
      ASSERT_TRUE(waitFor([&] { return e2e::processState(parent.pid()) == 'Z'; })) << "the parent ends";

    ASSERT_EQ(0, qx::replaceFile(collectDirectory() + "/restartFile", ""));
    // The worker still holds the job: a run again is refused while it lives.
    const qxtest::ProgramRun refused = qxtest::runHost(e2e::parentArgs(jobId, 1, scanned), 120);
    ASSERT_TRUE(refused.exited && refused.status != 0) << refused.output;
    ASSERT_EQ('T', e2e::processState(worker)) << "the worker waited, stopped, while the job was refused";

    // Its own archive file, as the worker left it when it was stopped.
    uint32_t own = 0;
    for (const qx::ArchiveCatalogEntry& entry : qxtest::jobArchiveFiles(jobId)) {
      const std::vector<qxtest::ArchiveRecord> records = qxtest::readArchiveFile(entry.archiveId);
      if (!records.empty() && records.front().pid == static_cast<uint32_t>(worker)) own = entry.archiveId;
    }
    ASSERT_NE(0u, own) << "the worker's archive file";
    const std::string ownPath = qx::archiveFilePath(own);
    const std::string ownBefore = qxtest::readText(ownPath);
    const size_t ownRecords = qxtest::readArchiveFile(own).size();
    const std::set<std::string> left = {"/log", ownPath.substr(root.path().size())};
    const qxtest::TreeFingerprint before = qxtest::fingerprintTree(root.path(), left);
    struct stat heldStat;
    ASSERT_EQ(0, stat(held.c_str(), &heldStat));
    if (c.cutShort) {
      ASSERT_EQ(0, truncate(held.c_str(), position));
    }

    ASSERT_EQ(0, kill(worker, SIGCONT));
    int status = 0;
    ASSERT_TRUE(waitFor([&] { return waitpid(worker, &status, WNOHANG) == worker; })) << "the worker ends";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the worker ends by itself, its stream failed";
    parent.wait(30);

    EXPECT_EQ(std::vector<std::string>{}, qxtest::treeChanges(before, qxtest::fingerprintTree(root.path(), left)))
        << "written under the root by the worker once its parent was gone";
    const std::string ownAfter = qxtest::readText(ownPath);
    EXPECT_EQ(ownBefore, ownAfter.substr(0, ownBefore.size())) << "the worker's archive file as it was";
    const std::vector<qxtest::ArchiveRecord> records = qxtest::readArchiveFile(own);
    EXPECT_EQ(ownRecords + 1, records.size()) << "records the worker added to its archive file";
    if (!records.empty()) {
      EXPECT_TRUE(records.back().isControl(qx::QX_CTL_INVALIDATE));
      EXPECT_EQ(static_cast<uint32_t>(worker), records.back().pid);
      EXPECT_EQ(0u, records.back().control.count("killedWriter"));
    }

    const std::vector<std::string> said = loggedBy(worker);
    const auto parentLine = std::find_if(said.begin(), said.end(), [](const std::string& message) {
      return message.compare(0, 15, "Parent Process=") == 0;
    });
    // Which of its checks finds the parent gone first (the data sender's, or
    // the one before its next collect file) depends on where it was stopped.
    const std::string gone = "Parent Process=<" + std::to_string(parentPid) + "> is not ";
    const std::string first = parentLine != said.end() ? *parentLine : "(none)";
    EXPECT_TRUE(first == gone + "running; jobControl QuitFlag is ON" || first == gone + "Running.")
        << "the first of the worker's lines that say its parent is gone: " << first;

    if (c.cutShort) {
      // The tree as the run again archived it.
      qxtest::writeText(held, heldContent);
      const struct timespec times[2] = {heldStat.st_atim, heldStat.st_mtim};
      ASSERT_EQ(0, utimensat(AT_FDCWD, held.c_str(), times, 0));
    }
    const qxtest::ProgramRun again = qxtest::runHost(e2e::parentArgs(jobId, 1, scanned), 120);
    ASSERT_TRUE(again.exited && again.status == 0) << again.output;
    const std::string qxdump = qxtest::binDir() + "/qxdump";
    const qxtest::ProgramRun report = qxtest::runProgram(qxdump, {"--job", std::to_string(jobId)}, 120);
    EXPECT_TRUE(report.exited && report.status == 0) << report.output;
    const std::string entries = std::to_string(scanned.entries);
    for (const std::string& shown : {"job " + std::to_string(jobId) + " succeeded", std::string("runs         2"),
                                     "backed up    " + entries + " items,", std::string("unfinished   0 items")})
      EXPECT_NE(std::string::npos, report.output.find(shown)) << shown << "\n" << report.output;
    const qxtest::ProgramRun verify = qxtest::runProgram(qxdump, {"--verify", std::to_string(jobId), source}, 120);
    EXPECT_TRUE(verify.exited && verify.status == 0) << verify.output;
    EXPECT_NE(std::string::npos, verify.output.find("every entry archived exactly, once")) << verify.output;
  }
}

// A worker of a database-archive job whose parent is killed while the
// worker waits to publish the browse views of the subclient's tables sends
// none of them: behind its closed write gate no table item reaches the
// archive, and neither does the marker that would tell every later job of
// the subclient that the views were sent. The next job sends them.
TEST(Restart, WorkerOfAKilledParentLeavesTheBrowseViewsToTheNextJob) {
  qxtest::TempDir work;
  const std::string source = e2e::realPath(work.path()) + "/tree";
  makeFiles(source, 3);
  qxtest::BackupRoot root(1);
  const qx::ScanSummary scanned = e2e::scan(source, 1);
  IdxMetadata::OracleArchiveData table;
  table.setint32(18, 18, 12);
  const std::string metadata = table.serialize();
  const std::string subclientDir = e2e::subclient().subclientDir;
  qxtest::writeText(subclientDir + "/Browsable.qxf",
                    "MY TABLE " + std::to_string(metadata.size()) + "\n" + metadata + "\n");
  const std::string marker = subclientDir + "/SendBrowsePaths.done";
  const std::string tableItem = std::string("/") + kViewRoot + "/ARCHTABLE_VIEW/MY TABLE";
  const auto published = [&](uint64_t jobId) {
    for (const qx::ArchiveItem& item : e2e::backedUpItems(jobId))
      if (item.name == tableItem) return true;
    return false;
  };

  // The publication waits for its lock, which the test holds until the
  // parent is gone.
  QxNamedMutex publication("dbArchiveHelper_33.lck");
  ASSERT_TRUE(publication.lock());
  e2e::TakesOrphans takesOrphans;
  const uint64_t jobId = 1631;
  qxtest::RunningProgram parent(qxtest::binDir() + "/merrow", e2e::parentArgs(jobId, 1, scanned, {"-dbArchive"}));
  const std::string waiting = "Acquire mutex name=dbArchiveHelper_33.lck|pid=";
  const int worker = waitFor([&] {
    std::vector<qx::LogRecord> records;
    qx::readLog(records);
    for (const qx::LogRecord& record : records)
      if (record.pid != parent.pid() && record.message.compare(0, waiting.size(), waiting) == 0) return record.pid;
    return 0;
  });
  ASSERT_NE(0, worker) << "no worker came to publish the browse views";
  ASSERT_EQ(0, kill(parent.pid(), SIGKILL));
  ASSERT_EQ(parent.pid(), waitpid(parent.pid(), nullptr, 0));
  publication.unlock();
  int status = 0;
  ASSERT_TRUE(waitFor([&] { return waitpid(worker, &status, WNOHANG) == worker; })) << "the worker ends";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the worker ends by itself, its stream failed";
  parent.wait(30);
  EXPECT_NE(0, access(marker.c_str(), F_OK)) << "a marker of views that were not sent";
  EXPECT_FALSE(published(jobId));

  const uint64_t next = jobId + 1;
  const qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(next, 1, scanned, {"-dbArchive"}), 120);
  ASSERT_TRUE(run.exited && run.status == 0) << run.output;
  EXPECT_TRUE(published(next)) << "the views, sent by the next job";
  EXPECT_EQ(0, access(marker.c_str(), F_OK));
  EXPECT_EQ(std::string::npos, qxtest::readText(root.file("log/merrow.log")).find("No need to resend browse paths"));
}

TEST(Restart, RestartedJobResumesEachCollectFileAtItsOffset) {
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  makeFiles(source, 9);
  qxtest::BackupRoot root(1);
  const qx::ScanSummary scanned = e2e::scan(source, 2);
  // Collect file 1 resumes at its third line; collect file 2 is done.
  const std::vector<std::string> first = e2e::entriesOfCollectFile(source, 1, 2);
  ASSERT_GE(first.size(), 4u);
  const size_t offset = encodeEscapeChars(first[0]).size() + 1 + encodeEscapeChars(first[1]).size() + 1;
  const uint64_t jobId = 1602;
  ASSERT_EQ(0, qx::replaceFile(collectDirectory() + "/restartFile", "2 -1\n"));
  ASSERT_EQ(0, qx::writeJobState(jobId, "restartString", "-o 1|" + std::to_string(offset) + " "));
  qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(jobId, 1, scanned), 120);
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;

  std::vector<std::string> expected(first.begin() + 2, first.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, e2e::itemNamesAfter(jobId, 0));
}

// An offset past the end of its collect file (only damage makes one) starts
// that collect file again from its beginning: the job succeeds and backs up
// every item of it, instead of failing now and at every later restart.
TEST(Restart, RestartOffsetPastTheEndOfItsCollectFileStartsItAgain) {
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  makeFiles(source, 6);
  qxtest::BackupRoot root(1);
  const qx::ScanSummary scanned = e2e::scan(source, 2);
  const uint64_t jobId = 1603;
  ASSERT_EQ(0, qx::replaceFile(collectDirectory() + "/restartFile", "2 -1\n"));
  ASSERT_EQ(0, qx::writeJobState(jobId, "restartString", "-o 1|1000000 "));
  const qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(jobId, 1, scanned), 120);
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(0, run.status) << run.output;

  std::vector<std::string> expected = e2e::entriesOfCollectFile(source, 1, 2);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, e2e::itemNamesAfter(jobId, 0));
}

}  // namespace
