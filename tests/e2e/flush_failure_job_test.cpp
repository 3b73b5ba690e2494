// A job whose flush to stable storage fails, whichever of its flushes it
// is, and a job whose completion is refused, cannot be recorded or is never
// made: what the job reports, what a migration deletes, and which
// directory-change list the next incremental backup finds. Also where the
// file system cannot swap two names in one step nor give a file a second
// name.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "immutable_file.h"
#include "qx/archive.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/subclient.h"

namespace {

constexpr uint64_t kJobId = 4100;

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "the system-call filter of these tests knows no other architecture"
#endif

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

// The flushes of a run's trace, process by process, as paths relative to
// the platform root, and how many flushes each process had made when it
// journaled its completion.
struct Trace {
  std::map<int, std::vector<std::string>> flushes;
  std::map<int, size_t> completedAfter;
};

Trace readTrace(const qxtest::TempRoot& root) {
  Trace trace;
  const std::string prefix = root.path() + "/";
  for (const std::string& line : qxtest::lines(qxtest::readText(root.file("sync.trace")))) {
    const size_t first = line.find('\t');
    const size_t second = line.find('\t', first + 1);
    if (second == std::string::npos) continue;
    const int pid = std::stoi(line.substr(0, first));
    const std::string event = line.substr(first + 1, second - first - 1);
    std::string subject = line.substr(second + 1);
    if (event == "journal" && subject == "complete") trace.completedAfter.emplace(pid, trace.flushes[pid].size());
    if (event != "sync") continue;
    if (subject.compare(0, prefix.size(), prefix) == 0) subject.erase(0, prefix.size());
    trace.flushes[pid].push_back(withoutPids(subject));
  }
  return trace;
}

// How many times the flushes up to `at` (an index into `flushes`) flushed
// the path flushed at `at`.
size_t nthOfItsPath(const std::vector<std::string>& flushes, size_t at) {
  return static_cast<size_t>(std::count(flushes.begin(), flushes.begin() + static_cast<long>(at) + 1, flushes[at]));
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
// letters: the directory-change lists beside it and any other file a job's
// end left there.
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
    previousList = tree + "/dir\n" + tree + "/previous\n";
    newList = "new\n";
    qxtest::writeText(dirChange, previousList);
    qxtest::writeText(temporaryDirChange, newList);
    args = mode == kParentMigration ? qxtest::parentCommandLine(spec) : qxtest::singleCommandLine(spec);
  }
};

// Makes renameat2 with RENAME_EXCHANGE fail with EINVAL, and link and
// linkat with EPERM, for this process and every process it starts, as on a
// file system that cannot swap two names in one step nor give a file a
// second name (NFS, some FUSE file systems, the FAT family). False when the
// system takes no such filter.
bool refuseSwapsAndLinks() {
  const uint32_t exchangeFlag = RENAME_EXCHANGE;
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
      // The flags: the low half of the fifth argument.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, exchangeFlag, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 2, 0),
#ifdef __NR_link
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_link, 1, 0),
#else
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 1, 0),
#endif
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
  };
  sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs the host program as runHost does; with `noSwapsOrLinks`, under
// refuseSwapsAndLinks (in a child of this process, which keeps its own
// system calls).
qxtest::ProgramRun runJob(const std::vector<std::string>& args, bool noSwapsOrLinks) {
  if (!noSwapsOrLinks) return qxtest::runHost(args, 120);
  qxtest::TempDir work;
  const std::string output = work.file("output");
  const std::string a = work.file("a"), b = work.file("b");
  qxtest::writeText(a, "a");
  qxtest::writeText(b, "b");
  const qxtest::ChildResult child = qxtest::runInChild([&]() -> int {
    if (!refuseSwapsAndLinks()) return 200;
    if (syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != -1 || errno != EINVAL ||
        link(a.c_str(), work.file("c").c_str()) != -1 || errno != EPERM)
      return 200;
    const qxtest::ProgramRun run = qxtest::runProgram(qxtest::binDir() + "/merrow", args, 120);
    FILE* out = fopen(output.c_str(), "w");
    if (out == nullptr || fwrite(run.output.data(), 1, run.output.size(), out) != run.output.size()) return 201;
    fclose(out);
    return run.exited ? run.status : 202;
  });
  qxtest::ProgramRun run;
  run.output = qxtest::readText(output);
  run.exited = child.exited && child.status < 200;
  run.status = child.status;
  EXPECT_NE(200, child.status) << "the filter of system calls is not in force";
  return run;
}

}  // namespace

namespace {

// The modes a job runs in: a single process, a single-process migration and
// a migration run by a parent and its worker.
const struct {
  const char* name;
  Job::Mode mode;
} kModes[] = {
    {"single process", Job::kSingle},
    {"single-process migration", Job::kSingleMigration},
    {"parent migration", Job::kParentMigration},
};

// What a job's end leaves, by the flush that failed in it.
enum class End {
  kFailed,     // the job's end failed: the previous list stays
  kListKept,   // a success, but the job's list could not be flushed: the previous list stays
  kListMoved,  // a success with the job's list in place
};

}  // namespace

// Every flush a job makes, made to fail in turn (the knob fails the nth
// flush of each process, or the nth flush of one path), in each mode; on a
// file system that swaps two names in one step and gives a file a second
// name, and on one that does neither. A good run of each first counts the
// flushes and says which file each one is. A flush that fails before the
// completion fails the job, which keeps the previous directory-change list
// and the job's own temporary. Once the job manager accepted the success,
// the job's list goes in place: its data is flushed first (when that fails
// the previous list stays), then its folder once it is renamed; neither
// failure changes the job's outcome, and the log names the file.
TEST(FlushFailureJob, FailedFlushesOfAJobKeepThePreviousListUnlessTheJobSucceeded) {
  for (const bool noSwapsOrLinks : {false, true})
  for (const auto& m : kModes) {
    SCOPED_TRACE(std::string(m.name) + (noSwapsOrLinks ? ", no swaps nor hard links" : ""));
    Trace good;
    std::string list;    // the job's directory-change list under its temporary name, relative to the root
    std::string folder;  // the folder that names it
    {
      Job job(m.mode);
      job.root.setKnobs("trace.sync = 1\n");
      const qxtest::ProgramRun run = runJob(job.args, noSwapsOrLinks);
      ASSERT_EQ(0, run.status) << run.output;
      ASSERT_EQ(std::vector<std::string>{"1"}, completions());
      EXPECT_EQ(job.newList, qxtest::readText(job.dirChange));
      EXPECT_EQ(std::set<std::string>{nameOf(job.dirChange)}, namesBeside(job.dirChange));
      // Only a parent deletes what a migration backed up.
      EXPECT_EQ(m.mode != Job::kParentMigration, exists(job.paths[2]));
      good = readTrace(job.root);
      list = job.temporaryDirChange.substr(job.root.path().size() + 1);
      folder = list.substr(0, list.rfind('/'));
    }
    // The process that ends the job, and where its list and the list's
    // folder are flushed among its flushes.
    int ender = 0;
    size_t listAt = 0, folderAt = 0;
    for (const auto& p : good.flushes) {
      const auto at = std::find(p.second.begin(), p.second.end(), list);
      if (at == p.second.end()) continue;
      ender = p.first;
      listAt = static_cast<size_t>(at - p.second.begin());
      folderAt = static_cast<size_t>(std::find(at, p.second.end(), folder) - p.second.begin());
    }
    ASSERT_NE(0, ender) << "no process flushed " << list;
    const std::vector<std::string>& ends = good.flushes[ender];
    ASSERT_LT(folderAt, ends.size()) << "the list's folder is not flushed after it";
    ASSERT_EQ(1u, good.completedAfter.count(ender));
    const size_t completedAfter = good.completedAfter[ender];
    ASSERT_GE(completedAfter, 1u);
    ASSERT_LE(completedAfter, listAt) << "the list is flushed before the completion";

    // Each run fails the flush `nth` of each process; with `path`, the
    // flush `nth` of that path only. In a parent's job the flush that fails
    // in every process fails a worker's first, so the completion's own last
    // flush, the list's and its folder's are made to fail alone as well.
    struct Failing {
      std::string path;
      size_t nth;
    };
    std::vector<Failing> runs;
    size_t most = 0;
    for (const auto& p : good.flushes) most = std::max(most, p.second.size());
    for (size_t nth = 1; nth <= most; ++nth) runs.push_back({std::string(), nth});
    for (const size_t at : {completedAfter - 1, listAt, folderAt}) runs.push_back({ends[at], nthOfItsPath(ends, at)});
    for (const Failing& f : runs) {
      SCOPED_TRACE(f.path + " " + std::to_string(f.nth));
      // The flush that fails in each process, and what the job's end is
      // then: a flush of any process but the ender's, or of the ender's
      // before its list, fails the job.
      std::set<std::string> failing;
      End end = End::kListMoved;
      for (const auto& p : good.flushes) {
        size_t seen = 0;
        for (size_t at = 0; at < p.second.size(); ++at) {
          if ((!f.path.empty() && p.second[at] != f.path) || ++seen != f.nth) continue;
          failing.insert(p.second[at]);
          if (p.first != ender || at < listAt)
            end = End::kFailed;
          else if (at == listAt && end != End::kFailed)
            end = End::kListKept;
        }
      }
      ASSERT_FALSE(failing.empty());
      Job job(m.mode);
      const std::string only = f.path.empty() ? std::string() : "sync.path = " + job.root.path() + "/" + f.path + "\n";
      job.root.setKnobs(only + "sync.nth = " + std::to_string(f.nth) + "\n");
      const qxtest::ProgramRun run = runJob(job.args, noSwapsOrLinks);
      ASSERT_TRUE(run.exited) << run.output;
      const bool failed = end == End::kFailed;
      const bool moved = end == End::kListMoved;
      // A failed end ends with 1, or with the code of the close that failed
      // (the platform's files could not be written).
      if (failed) {
        EXPECT_TRUE(run.status == 1 || run.status == (qx::kArchiveIo & 0xff)) << run.status << run.output;
      } else {
        EXPECT_EQ(0, run.status) << run.output;
      }
      EXPECT_EQ(std::vector<std::string>{failed ? "2" : "1"}, completions()) << run.output;
      EXPECT_EQ(moved ? job.newList : job.previousList, qxtest::readText(job.dirChange));
      if (moved) {
        EXPECT_EQ(std::set<std::string>{nameOf(job.dirChange)}, namesBeside(job.dirChange));
      } else {
        EXPECT_EQ(job.newList, qxtest::readText(job.temporaryDirChange)) << "the job's list stays temporary";
        EXPECT_EQ((std::set<std::string>{nameOf(job.dirChange), nameOf(job.temporaryDirChange)}),
                  namesBeside(job.dirChange));
      }
      // A migration deletes only after a success.
      for (const std::string& path : job.paths) EXPECT_EQ(failed || m.mode != Job::kParentMigration, exists(path));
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

// A job whose end reaches no accepted completion, in each mode: the job
// manager refuses the completion, or the process that ends the job is
// killed while its completion is held. The previous directory-change list
// stays, the job's own stays temporary, and a migration deletes nothing.
TEST(FlushFailureJob, EndWithoutAnAcceptedCompletionKeepsThePreviousList) {
  for (const bool killed : {false, true})
  for (const auto& m : kModes) {
    SCOPED_TRACE(std::string(m.name) + (killed ? ", killed before its completion" : ", completion refused"));
    Job job(m.mode);
    qxtest::TempDir work;
    const std::string hold = work.file("hold");
    qxtest::writeText(hold, "");
    job.root.setKnobs(killed ? "job.complete.hold = refuse\njob.complete.hold.while = " + hold + "\n"
                             : "job.complete = refuse\n");
    qxtest::RunningProgram program(qxtest::binDir() + "/merrow", job.args);
    if (killed) {
      const std::string held = "Holding the completion of job " + std::to_string(kJobId) + " while " + hold + " exists";
      for (int waited = 0; waited < 12000 && !qxtest::logged(held); ++waited) usleep(10000);
      ASSERT_TRUE(qxtest::logged(held));
      ASSERT_EQ(0, kill(program.pid(), SIGKILL));
    }
    const qxtest::ProgramRun run = program.wait(120);
    EXPECT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(!killed, run.exited) << run.output;
    if (!killed) {
      EXPECT_EQ(1, run.status) << "a refused completion is a failed job: " << run.output;
    }
    EXPECT_EQ(killed, completions().empty());
    EXPECT_EQ(job.previousList, qxtest::readText(job.dirChange));
    EXPECT_EQ(job.newList, qxtest::readText(job.temporaryDirChange)) << "the job's list stays temporary";
    for (const std::string& path : job.paths) EXPECT_TRUE(exists(path)) << path;
  }
}

// A job whose completion cannot be recorded, because its folder or its
// journal was changed while it ran (held here just before its completion),
// is a failed job, in a single process and in the parent of a job with
// workers: the process ends with status 1, the log names the cause, and a
// migration deletes nothing.
TEST(FlushFailureJob, CompletionThatCannotBeRecordedFailsTheJob) {
  enum class Change { kFolderIsAFile, kJournalImmutable, kJournalIsAFolder };
  const struct {
    const char* name;
    Change change;
    Job::Mode mode;
    const char* cause;
  } cases[] = {
      {"the job's folder replaced by a file", Change::kFolderIsAFile, Job::kSingle, "Not a directory"},
      {"the journal made immutable", Change::kJournalImmutable, Job::kSingle, "Operation not permitted"},
      {"the journal replaced by a folder", Change::kJournalIsAFolder, Job::kParentMigration, "Is a directory"},
      {"the job's folder replaced by a file", Change::kFolderIsAFile, Job::kParentMigration, "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.mode == Job::kSingle ? ", single process" : ", parent migration"));
    Job job(c.mode);
    qxtest::ImmutableFile immutable;
    if (c.change == Change::kJournalImmutable) {
      qxtest::ImmutableFile probe;
      const std::string probed = job.root.file("probe");
      qxtest::writeText(probed, "");
      const std::string why = probe.set(probed);
      if (!why.empty()) {
        std::cout << "[ SKIPPED  ] " << c.name << ": " << why << std::endl;
        continue;
      }
    }
    qxtest::TempDir work;
    const std::string hold = work.file("hold");
    qxtest::writeText(hold, "");
    job.root.setKnobs("job.complete.hold = refuse\njob.complete.hold.while = " + hold + "\n");
    qxtest::RunningProgram program(qxtest::binDir() + "/merrow", job.args);
    const std::string held = "Holding the completion of job " + std::to_string(kJobId) + " while " + hold + " exists";
    for (int waited = 0; waited < 12000 && !qxtest::logged(held); ++waited) usleep(10000);
    ASSERT_TRUE(qxtest::logged(held));

    const std::string folder = job.root.file("jobs/" + std::to_string(kJobId));
    const std::string journal = folder + "/journal";
    switch (c.change) {
      case Change::kFolderIsAFile:
        ASSERT_EQ(0, rename(folder.c_str(), (folder + ".moved").c_str()));
        qxtest::writeText(folder, "a file\n");
        break;
      case Change::kJournalImmutable:
        ASSERT_EQ("", immutable.set(journal));
        break;
      case Change::kJournalIsAFolder:
        ASSERT_EQ(0, rename(journal.c_str(), (journal + ".moved").c_str()));
        ASSERT_EQ(0, mkdir(journal.c_str(), 0755));
        break;
    }
    ASSERT_EQ(0, unlink(hold.c_str()));
    const qxtest::ProgramRun run = program.wait(120);
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(1, run.status) << run.output;

    std::vector<qx::LogRecord> log;
    ASSERT_TRUE(qx::readLog(log));
    bool notified = false, why = false;
    for (const qx::LogRecord& r : log) {
      notified |= r.level == -1 && r.message == "failed to notify jm of phase completion";
      why |= r.level == -1 && r.message.find("could not be recorded in " + journal + ": " + c.cause) != std::string::npos;
    }
    EXPECT_TRUE(notified);
    EXPECT_TRUE(why);
    for (const std::string& path : job.paths) EXPECT_TRUE(exists(path)) << path;
  }
}
