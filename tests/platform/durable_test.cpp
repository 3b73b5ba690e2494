// Stable storage: a job's archive files, catalog, index records and job
// results are flushed before anything says they can be trusted, as the
// platform's trace of flushes and state changes shows; and the flush of the
// record files a process noted.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "archive_setup.h"
#include "backup_job.h"
#include "kit.h"
#include "qx/archive.h"
#include "qx/archive_items.h"
#include "qx/durable.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/scan.h"

namespace {

struct TraceLine {
  int pid = 0;
  std::string event;
  std::string subject;
};

std::vector<TraceLine> readTrace(const qxtest::TempRoot& root) {
  std::vector<TraceLine> trace;
  for (const std::string& line : qxtest::lines(qxtest::readText(root.file("sync.trace")))) {
    const size_t first = line.find('\t');
    const size_t second = line.find('\t', first + 1);
    EXPECT_NE(std::string::npos, second) << line;
    if (second == std::string::npos) continue;
    trace.push_back({std::stoi(line.substr(0, first)), line.substr(first + 1, second - first - 1),
                     line.substr(second + 1)});
  }
  return trace;
}

// Index of the last line before `before` with this event and subject (by
// process `pid` when not 0); -1 when there is none.
long lastBefore(const std::vector<TraceLine>& trace, long before, const std::string& event,
                const std::string& subject, int pid = 0) {
  for (long i = before - 1; i >= 0; --i) {
    const TraceLine& t = trace[static_cast<size_t>(i)];
    if (t.event == event && t.subject == subject && (pid == 0 || t.pid == pid)) return i;
  }
  return -1;
}

// Index of the first line of this event whose subject is `subject`; -1.
long firstOf(const std::vector<TraceLine>& trace, const std::string& event, const std::string& subject) {
  for (size_t i = 0; i < trace.size(); ++i)
    if (trace[i].event == event && trace[i].subject == subject) return static_cast<long>(i);
  return -1;
}

// The flushes and commits of the trace from line `from` on, as "<event>
// <subject>".
std::vector<std::string> flushesFrom(const qxtest::TempRoot& root, size_t from) {
  std::vector<std::string> events;
  const std::vector<TraceLine> trace = readTrace(root);
  for (size_t i = from; i < trace.size(); ++i)
    if (trace[i].event == "sync" || trace[i].event == "commit")
      events.push_back(trace[i].event + " " + trace[i].subject);
  return events;
}

}  // namespace

TEST(Durable, JobFlushesArchiveFilesBeforeTheCatalogSaysClosedAndEverythingBeforeItsCompletion) {
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  ASSERT_EQ("", qx::makeSampleTree(source));
  qxtest::BackupRoot root(2);
  qx::ScanSummary scanned;
  ASSERT_EQ("", qx::scanTree(source, 2, 33, 1, 4, scanned));
  root.setKnobs("trace.sync = 1\n");
  qxtest::JobSpec spec;
  spec.jobId = 2101;
  spec.streams = 2;
  spec.collectCount = scanned.entries;
  spec.extra = {"-numcol", "4", "-maxcolnum", "4"};
  const qxtest::ProgramRun run = qxtest::runHost(qxtest::parentCommandLine(spec), 120);
  ASSERT_TRUE(run.exited) << run.output;
  ASSERT_EQ(0, run.status) << run.output;
  const std::vector<TraceLine> trace = readTrace(root);
  const std::string archive = qx::archiveDirectory();

  // Each archive file was flushed, then its folder, by the process that
  // closed it, before the catalog said "closed".
  size_t closed = 0;
  for (size_t i = 0; i < trace.size(); ++i) {
    const TraceLine& t = trace[i];
    if (t.event != "catalog" || t.subject.size() < 7 || t.subject.compare(t.subject.size() - 7, 7, " closed") != 0)
      continue;
    ++closed;
    const std::string file = archive + "/" + t.subject.substr(0, t.subject.find(' ')) + ".qxa";
    const long flushed = lastBefore(trace, static_cast<long>(i), "sync", file, t.pid);
    EXPECT_GE(flushed, 0) << file;
    EXPECT_GT(lastBefore(trace, static_cast<long>(i), "sync", archive, t.pid), flushed) << file;
  }
  std::vector<qx::ArchiveCatalogEntry> catalog;
  ASSERT_TRUE(qx::readArchiveCatalog(catalog));
  ASSERT_EQ(2u, catalog.size());
  for (const qx::ArchiveCatalogEntry& e : catalog) EXPECT_EQ("closed", e.state) << e.archiveId;
  EXPECT_EQ(catalog.size(), closed);

  // The completion reaches the journal after the catalog and the index
  // records, each with its folder, were flushed past their last change, and
  // after every results file of the job was.
  const long completion = firstOf(trace, "journal", "complete");
  ASSERT_GE(completion, 0);
  long lastChange = lastBefore(trace, completion, "journal", "sendDirChange");
  ASSERT_GE(lastChange, 0) << "the job wrote no index records";
  for (long i = 0; i < completion; ++i)
    if (trace[static_cast<size_t>(i)].event == "catalog") lastChange = std::max(lastChange, i);
  for (const std::string& flushed :
       {qx::archiveCatalogPath(), archive, root.file("index/dirchange"), root.file("index")})
    EXPECT_GT(lastBefore(trace, completion, "sync", flushed), lastChange) << flushed;
  const std::string results = qx::jobResultsDirectory(2, spec.jobId);
  std::vector<std::string> names;
  ASSERT_EQ(0, qx::listDirectory(results, names));
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names)
    EXPECT_GE(lastBefore(trace, completion, "sync", results + "/" + name), 0) << name;
  EXPECT_GE(lastBefore(trace, completion, "sync", results), 0);
}

// The flush of what a process noted: files first, then the folders of those
// it named, each once; a file gone since, or a special file, is passed over;
// nothing stays noted once it was flushed. Flushes that fail are answered
// again by every later call, the first in name order, and what failed is
// not flushed again, nor the folders of the files that failed.
TEST(Durable, NotedFilesAreFlushedOnceEach) {
  qxtest::TempRoot root;
  qx::syncWritten();  // whatever the process noted before
  const std::string named = root.file("records/named"), appended = root.file("records/appended");
  root.write("records/named", "a\n");
  root.write("records/appended", "b\n");
  qx::noteWritten(named, true);
  qx::noteWritten(appended, false);
  qx::noteWritten(appended, false);
  qx::noteWritten(root.file("records/removed"), true);
  qx::noteWritten("/dev/null", false);

  root.setKnobs("trace.sync = 1\n");
  EXPECT_EQ(0, qx::syncWritten());
  EXPECT_EQ(0, qx::syncWritten()) << "nothing stays noted";
  std::vector<std::string> flushed;
  for (const TraceLine& t : readTrace(root)) flushed.push_back(t.event + " " + t.subject);
  EXPECT_EQ((std::vector<std::string>{"sync " + appended, "sync " + named, "sync " + root.file("records")}), flushed);

  const std::string first = root.file("failing/a"), second = root.file("failing/b");
  root.write("failing/a", "a\n");
  root.write("failing/b", "b\n");
  qx::noteWritten(second, true);
  qx::noteWritten(first, false);
  root.setKnobs("sync = refuse\ntrace.sync = 1\n");
  std::string failed;
  EXPECT_EQ(-EIO, qx::syncWritten(&failed));
  EXPECT_EQ(first, failed) << "the first path that failed, in name order";
  root.setKnobs("trace.sync = 1\n");
  const size_t before = readTrace(root).size();
  failed.clear();
  EXPECT_EQ(-EIO, qx::syncWritten(&failed));
  EXPECT_EQ(first, failed);
  EXPECT_EQ(std::vector<std::string>{}, flushesFrom(root, before));
}

// The system reports a failed flush once: a later flush of the same file
// that succeeds proves nothing. A file whose flush failed, by any of the
// platform's ways to flush, is answered that error by every later flush of
// it, noted or not, and is never flushed (nor traced as flushed) again;
// also once it is gone, and under another spelling of its path. Every other
// path flushes as ever.
TEST(Durable, PathWhoseFlushFailedNeverFlushesAsGoodAgain) {
  // Flushes `path` one way; answers the -errno, with the path a failure
  // named in `failed`.
  using Flush = std::function<int(const std::string& path, std::string& failed)>;
  const Flush bySyncPath = [](const std::string& path, std::string& failed) {
    failed = path;
    return qx::syncPath(path);
  };
  const Flush byDescriptor = [](const std::string& path, std::string& failed) {
    failed = path;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    const int rc = qx::syncDescriptor(fd, path, true);
    close(fd);
    return rc;
  };
  const Flush byNote = [](const std::string& path, std::string& failed) {
    qx::noteWritten(path, false);
    return qx::syncWritten(&failed);
  };
  const Flush byWritten = [](const std::string&, std::string& failed) { return qx::syncWritten(&failed); };
  const Flush byFinalize = [](const std::string& path, std::string& failed) {
    int error = 0;
    const bool published = ResultFile(path, false).finalize(&error, &failed);
    EXPECT_EQ(published, error == 0) << path;
    return error;
  };
  const struct {
    const char* name;
    Flush flush;
  } ways[] = {{"syncPath", bySyncPath},
              {"syncDescriptor", byDescriptor},
              {"syncWritten", byNote},
              {"ResultFile::finalize", byFinalize}};
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    qxtest::TempRoot root;
    const std::string path = root.file("results/Failures.qxf"), other = root.file("results/other");
    root.write("results/Failures.qxf", "/a:13\n");
    root.write("results/other", "b\n");
    root.setKnobs("sync.nth = 1\ntrace.sync = 1\n");
    std::string failed;
    ASSERT_EQ(-EIO, w.flush(path, failed));
    EXPECT_EQ(path, failed);

    // The disk answers again; the file is written to once more.
    root.setKnobs("trace.sync = 1\n");
    root.write("results/Failures.qxf", "/a:13\n/b:13\n");
    for (const auto& later : ways) {
      std::string said;
      EXPECT_EQ(-EIO, later.flush(path, said)) << later.name;
      EXPECT_EQ(path, said) << later.name;
    }
    std::string said;
    EXPECT_EQ(-EIO, byWritten(path, said)) << "not noted";
    EXPECT_EQ(path, said);
    EXPECT_EQ(-EIO, qx::syncPath(root.path() + "//results/Failures.qxf/")) << "another spelling";
    ASSERT_EQ(0, unlink(path.c_str()));
    EXPECT_EQ(-EIO, qx::syncPath(path)) << "gone";
    EXPECT_EQ(-EIO, byWritten(path, said)) << "gone";
    EXPECT_EQ(0, qx::syncPath(other)) << "another file";
    EXPECT_EQ((std::vector<std::string>{"sync " + other}), flushesFrom(root, 0));
  }
}

// A job-result file is published with the folder holding its name; a flush
// that fails is no publication, and names what failed. A missing file is
// nothing to publish, and no failure.
TEST(Durable, ResultFileIsPublishedWithItsFolder) {
  qxtest::TempRoot root;
  const std::string path = root.file("JobResults/sub/Failures.qxf");
  ResultFile file(path, true);
  FILE* out = file.openForWrite(false);
  ASSERT_NE(nullptr, out);
  fputs("/a\n", out);
  fclose(out);
  root.setKnobs("trace.sync = 1\n");
  EXPECT_TRUE(file.finalize());
  std::vector<std::string> flushed;
  for (const TraceLine& t : readTrace(root)) flushed.push_back(t.subject);
  EXPECT_EQ((std::vector<std::string>{path, root.file("JobResults/sub")}), flushed);
  int error = 1;
  std::string failed;
  EXPECT_FALSE(ResultFile(root.file("JobResults/sub/none.qxf"), true).finalize(&error, &failed));
  EXPECT_EQ(0, error) << "nothing to publish";
  root.setKnobs("sync.nth = 2\n");
  EXPECT_FALSE(file.finalize(&error, &failed)) << "the folder could not be flushed";
  EXPECT_EQ(-EIO, error);
  EXPECT_EQ(root.file("JobResults/sub"), failed);
}

// A job is reported complete only after what it wrote is on stable storage:
// the record files of the process, then the catalog and its folder. When
// they cannot be flushed, the error is logged and a success or partial
// success is reported as a failure.
TEST(Durable, CompletionFollowsTheFlushOfTheJobsRecords) {
  qxtest::TempRoot root;
  const uint64_t jobId = 2102;
  QXBkpJobClient job;
  ASSERT_TRUE(job.init("m", jobId, 1, 4, false, ""));
  std::string raw;
  ASSERT_EQ(0, StoreResults(2, jobId).openRaw(1, raw));
  qx::ArchiveCatalogEntry entry;
  entry.jobId = jobId;
  entry.state = "closed";
  ASSERT_EQ(0, qx::addArchiveCatalogEntry(entry));
  root.setKnobs("trace.sync = 1\n");
  int reported = 0;
  ASSERT_EQ(1, job.complete(1, 1, 0, 0, &reported));
  EXPECT_EQ(1, reported);
  const std::vector<TraceLine> trace = readTrace(root);
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ("journal complete", trace.back().event + " " + trace.back().subject);
  const std::string results = qx::jobResultsDirectory(2, jobId);
  const long completion = static_cast<long>(trace.size()) - 1;
  for (const std::string& flushed : {raw, results, results.substr(0, results.rfind('/')), qx::archiveCatalogPath(),
                                     qx::archiveDirectory()})
    EXPECT_GE(lastBefore(trace, completion, "sync", flushed), 0) << flushed;

  // The caller learns the status reported; the report is still accepted.
  const struct {
    int asked;
    const char* reported;
  } cases[] = {{1, "2"}, {3, "2"}, {2, "2"}};
  root.setKnobs("sync = refuse\n");
  for (const auto& c : cases) {
    EXPECT_EQ(1, job.complete(c.asked, 1, 0, 0, &reported)) << c.asked;
    EXPECT_EQ(std::stoi(c.reported), reported) << c.asked;
    const std::vector<qx::JournalLine> journal = qxtest::readJobJournal(jobId);
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ("complete", journal.back().call);
    EXPECT_EQ(c.reported, journal.back().arg("status")) << c.asked;
  }
  std::vector<qx::LogRecord> log;
  ASSERT_TRUE(qx::readLog(log));
  const std::string said = qx::archiveCatalogPath() + " could not be flushed to stable storage";
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&said](const qx::LogRecord& r) {
    return r.level == -1 && r.message.find(said) != std::string::npos;
  }));
}

// A restart resumes after an archive file's last commit: the file's data up
// to the commit record is flushed before the commit is answered, and its
// name in the archive folder at its first commit. A flush that fails fails
// the commit.
TEST(Durable, CommitIsAnsweredOnlyOnceTheArchiveFileIsFlushed) {
  qxtest::TempRoot root;
  QXArchive archive(nullptr, true, nullptr);
  const uint32_t id = qxtest::openArchiveFile(archive, 2103);
  ASSERT_NE(0u, id);
  const std::string file = qx::archiveFilePath(id);
  const std::string folder = qx::archiveDirectory();
  const std::string committed = "commit " + std::to_string(id);
  root.setKnobs("trace.sync = 1\n");
  const struct {
    const char* knobs;
    int result;
    std::vector<std::string> trace;
  } commits[] = {
      {"", 0, {"sync " + file, "sync " + folder, committed}},
      {"", 0, {"sync " + file, committed}},
      {"sync = refuse\n", qx::kArchiveIo, {}},
  };
  for (const auto& c : commits) {
    SCOPED_TRACE(c.trace.size());
    const size_t before = readTrace(root).size();
    unsigned granted = 0;
    char* buffer = archive.AllocateDataBuffer(4096, &granted, false);
    ASSERT_NE(nullptr, buffer);
    std::fill(buffer, buffer + 4096, 'd');
    ASSERT_EQ(0, archive.WriteBuffer(qx::kItemData, 4096, nullptr));
    root.setKnobs(std::string("trace.sync = 1\n") + c.knobs);
    EXPECT_EQ(c.result, archive.CommitData());
    EXPECT_EQ(c.trace, flushesFrom(root, before));
  }
}
