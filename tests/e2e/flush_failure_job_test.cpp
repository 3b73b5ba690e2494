// A job whose flush to stable storage fails, whichever of its flushes it
// is: the job ends failed, with the file named in the log, keeps the
// previous directory-change list, and a migration deletes nothing. Also
// where the file system cannot swap two names in one step.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/subclient.h"

namespace {

constexpr uint64_t kJobId = 4100;

// The text with the process id in each results file name ("backup.<pid>.")
// as "backup.P.": one run's files by another run's names.
std::string withoutPids(std::string text) {
  for (size_t at = text.find("backup."); at != std::string::npos; at = text.find("backup.", at + 1)) {
    size_t end = at + 7;
    while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > at + 7 && end < text.size() && text[end] == '.') text.replace(at + 7, end - at - 7, "P");
  }
  return text;
}

// A flush of the trace: the process that made it and what it flushed,
// relative to the platform root.
struct Flush {
  int pid;
  std::string path;
};

std::vector<Flush> flushes(const qxtest::TempRoot& root) {
  std::vector<Flush> found;
  const std::string prefix = root.path() + "/";
  for (const std::string& line : qxtest::lines(qxtest::readText(root.file("sync.trace")))) {
    const size_t first = line.find('\t');
    const size_t second = line.find('\t', first + 1);
    if (second == std::string::npos || line.compare(first + 1, second - first - 1, "sync") != 0) continue;
    std::string path = line.substr(second + 1);
    if (path.compare(0, prefix.size(), prefix) == 0) path.erase(0, prefix.size());
    found.push_back({std::stoi(line.substr(0, first)), withoutPids(path)});
  }
  return found;
}

// The paths each process of a good run flushed `nth` (1-based), and the
// largest count of flushes one process made.
std::set<std::string> nthFlushes(const std::vector<Flush>& trace, size_t nth, size_t& most) {
  std::map<int, std::vector<std::string>> byProcess;
  for (const Flush& f : trace) byProcess[f.pid].push_back(f.path);
  std::set<std::string> paths;
  most = 0;
  for (const auto& p : byProcess) {
    most = std::max(most, p.second.size());
    if (nth >= 1 && nth <= p.second.size()) paths.insert(p.second[nth - 1]);
  }
  return paths;
}

// The first flush of the job's completion: the first one the process that
// flushed the directory-change list `list` makes after the list and its
// folder. Its path, and how many times that process had flushed the path by
// then, in `nth`; empty when there is none.
std::string completionFlush(const std::vector<Flush>& trace, const std::string& list, size_t& nth) {
  for (size_t at = 0; at < trace.size(); ++at) {
    if (trace[at].path != list) continue;
    const int pid = trace[at].pid;
    size_t seen = 0;
    for (size_t next = at + 1; next < trace.size(); ++next) {
      if (trace[next].pid != pid || ++seen < 2) continue;
      nth = 0;
      for (size_t i = 0; i <= next; ++i) nth += trace[i].pid == pid && trace[i].path == trace[next].path;
      return trace[next].path;
    }
  }
  return std::string();
}

// The statuses of the job's completions, in order.
std::vector<std::string> completions() {
  std::vector<std::string> statuses;
  for (const qx::JournalLine& line : e2e::calls(kJobId, "complete")) statuses.push_back(line.arg("status"));
  return statuses;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The names of the folder of `path` that begin with its name's first two
// letters: the directory-change lists beside it and anything kept of them.
std::set<std::string> namesBeside(const std::string& path) {
  const std::string folder = path.substr(0, path.rfind('/'));
  const std::string prefix = path.substr(folder.size() + 1, 2);
  std::set<std::string> names;
  std::vector<std::string> listed;
  qx::listDirectory(folder, listed);
  for (const std::string& name : listed)
    if (name.compare(0, prefix.size(), prefix) == 0) names.insert(name);
  return names;
}

std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A job of a small tree in one of the modes, under a fresh root: its
// directory-change lists (the previous one in place, the job's own beside
// it) and its collect files written.
struct Job {
  enum Mode { kSingle, kSingleMigration, kParentMigration };
  qxtest::BackupRoot root;
  qxtest::TempDir source;
  std::vector<std::string> paths;
  subclientFiles files;
  std::vector<std::string> args;
  std::string dirChange;           // the list the next incremental backup works from
  std::string temporaryDirChange;  // the job's own, put in place at its end
  std::string previousList;        // what dirChange holds before the job
  std::string newList;             // what temporaryDirChange holds before the job

  explicit Job(Mode mode) {
    const bool migration = mode != kSingle;
    char* real = realpath(source.path().c_str(), nullptr);  // as a deletion names it
    const std::string tree = std::string(real) + "/src";
    free(real);
    paths = {tree, tree + "/dir", tree + "/dir/one", tree + "/two"};
    mkdir(paths[0].c_str(), 0755);
    mkdir(paths[1].c_str(), 0755);
    qxtest::writeText(paths[2], "first file\n");
    qxtest::writeText(paths[3], std::string(70000, 'x'));
    GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
    std::string directory = files.subclientDir;
    qxtest::JobSpec spec;
    spec.jobId = kJobId;
    if (migration) {
      directory += "/" + std::to_string(kJobId);
      mkdir(directory.c_str(), 0755);
      spec.extra = {"-emg"};
    }
    if (mode == kParentMigration) {
      // The parent's workers read their collect files as migration lists.
      std::string collect;
      for (const std::string& path : paths)
        collect += (path == paths[0] || path == paths[1] ? "D??" : "???") + qxtest::collectEntry(path) + "\n";
      qxtest::writeText(directory + "/CollectTot1.qxf", collect);
      spec.extra.insert(spec.extra.end(), {"-numcol", "1", "-maxcolnum", "1"});
    } else {
      EXPECT_TRUE(qxtest::writeCollectFiles(tree, {migration ? directory + "/CollectTot.qxf" : files.collect}));
    }
    // The full backup's list, and the one the job leaves for the next.
    dirChange = directory + "/DCTot.qxf";
    temporaryDirChange = directory + "/DCTmp.qxf";
    // Longer than one copy buffer, so a list kept as a copy shows whether
    // it is whole.
    for (int n = 0; previousList.size() < 200000; ++n) previousList += tree + "/previous/" + std::to_string(n) + "\n";
    newList = "new\n";
    qxtest::writeText(dirChange, previousList);
    qxtest::writeText(temporaryDirChange, newList);
    args = mode == kParentMigration ? qxtest::parentCommandLine(spec) : qxtest::singleCommandLine(spec);
  }
};

}  // namespace

// Every flush a job makes, made to fail in turn (the knob fails the nth
// flush of each process): a single process, a single-process migration and
// a migration run by a parent and its worker; on a file system that swaps
// two names in one step, and on one that cannot (NFS, some FUSE file
// systems), with hard links or without. A good run of each first counts the
// flushes and says which file each one is. The previous directory-change
// list is back in place whole after every failed end, the job's own is in
// place after a good one, and nothing kept of either is left beside them.
TEST(FlushFailureJob, EveryFailedFlushFailsTheJobAndKeepsWhatTheNextJobNeeds) {
  const struct {
    const char* name;
    Job::Mode mode;
  } modes[] = {
      {"single process", Job::kSingle},
      {"single-process migration", Job::kSingleMigration},
      {"parent migration", Job::kParentMigration},
  };
  const struct {
    const char* name;
    const char* knobs;
  } fileSystems[] = {
      {"names swap", ""},
      {"no swap", "exchange_utf = refuse\n"},
      {"no swap, no hard links", "exchange_utf = refuse\nlink_utf = refuse\n"},
  };
  for (const auto& fs : fileSystems)
  for (const auto& m : modes) {
    SCOPED_TRACE(std::string(m.name) + ", " + fs.name);
    const bool swaps = *fs.knobs == '\0';
    std::vector<Flush> good;
    std::string list;  // the directory-change list, relative to the root
    {
      Job job(m.mode);
      job.root.setKnobs(std::string(fs.knobs) + "trace.sync = 1\n");
      // What a job that crashed while it kept the previous list left
      // behind: the next one replaces it, so such copies never pile up.
      qxtest::writeText(job.dirChange + ".kept", "left by a crash\n");
      const qxtest::ProgramRun run = qxtest::runHost(job.args, 120);
      ASSERT_EQ(0, run.status) << run.output;
      ASSERT_EQ(std::vector<std::string>{"1"}, completions());
      EXPECT_EQ(job.newList, qxtest::readText(job.dirChange));
      EXPECT_EQ(std::set<std::string>{nameOf(job.dirChange)}, namesBeside(job.dirChange));
      std::vector<qx::LogRecord> log;
      ASSERT_TRUE(qx::readLog(log));
      bool keptAside = false;
      for (const qx::LogRecord& r : log) keptAside |= r.message.find("cannot swap names") != std::string::npos;
      EXPECT_EQ(!swaps, keptAside) << "the file system as the knobs make it";
      // Only a parent deletes what a migration backed up.
      EXPECT_EQ(m.mode != Job::kParentMigration, exists(job.paths[2]));
      good = flushes(job.root);
      list = job.dirChange.substr(job.root.path().size() + 1);
    }
    // Each run fails the flush `nth` of each process; with `path`, the
    // flush `nth` of that path only.
    struct Failing {
      std::string path;
      size_t nth;
      std::set<std::string> paths;
    };
    std::vector<Failing> runs;
    size_t most = 0;
    nthFlushes(good, 0, most);
    ASSERT_GE(most, 2u);
    for (size_t nth = 1; nth <= most; ++nth) runs.push_back({std::string(), nth, nthFlushes(good, nth, most)});
    // In a parent's job the flush that fails in every process fails a
    // worker's first, which ends the job before the parent puts the list in
    // place; the completion's own flush is made to fail alone as well.
    size_t nth = 0;
    const std::string completion = completionFlush(good, list, nth);
    ASSERT_FALSE(completion.empty());
    runs.push_back({completion, nth, {completion}});
    for (const Failing& f : runs) {
      SCOPED_TRACE(f.path + " " + std::to_string(f.nth));
      const std::set<std::string>& failing = f.paths;
      Job job(m.mode);
      const std::string only = f.path.empty() ? std::string() : "sync.path = " + job.root.path() + "/" + f.path + "\n";
      job.root.setKnobs(fs.knobs + only + "sync.nth = " + std::to_string(f.nth) + "\n");
      const qxtest::ProgramRun run = qxtest::runHost(job.args, 120);
      ASSERT_TRUE(run.exited) << run.output;
      EXPECT_EQ(1, run.status) << run.output;
      EXPECT_EQ(std::vector<std::string>{"2"}, completions()) << run.output;
      EXPECT_TRUE(job.previousList == qxtest::readText(job.dirChange)) << "the previous list is not back whole";
      EXPECT_EQ(job.newList, qxtest::readText(job.temporaryDirChange)) << "the job's list stays temporary";
      EXPECT_EQ((std::set<std::string>{nameOf(job.dirChange), nameOf(job.temporaryDirChange)}),
                namesBeside(job.dirChange));
      for (const std::string& path : job.paths) EXPECT_TRUE(exists(path)) << path;
      const std::string notice = "merrow: job " + std::to_string(kJobId) + " failed (exit status 1): ";
      EXPECT_NE(std::string::npos, run.output.find(notice)) << run.output;
      // The log names the file whose flush failed.
      std::vector<qx::LogRecord> log;
      ASSERT_TRUE(qx::readLog(log));
      bool named = false;
      for (const qx::LogRecord& r : log)
        for (const std::string& path : failing)
          named |= r.level == -1 && r.message.find("could not be flushed to stable storage") != std::string::npos &&
                   withoutPids(r.message).find(job.root.path() + "/" + path) != std::string::npos;
      EXPECT_TRUE(named) << "the log names none of the files flushed " << f.nth << ": " << *failing.begin();
    }
  }
}
