#pragma once
// Test kit: what an end-to-end backup test sets up and runs: a platform root
// with one client and one Unix file-system application, collect files for a
// source tree, the command lines of the three process modes, and the host
// program run with a time limit.

#include <cstdint>
#include <string>
#include <vector>

#include "kit.h"
#include "plfsBackupArgs.h"
#include "worker_channel.h"

namespace qxtest {

// A fresh root (TempRoot) holding:
//   platform.ini         client "client1" (id 2), management host
//                        "manager.example", hivemark 2
//   config/app_33.ini    application 2:33, type 29 (Unix file system), its
//                        subclient "default" with `streams` data streams and
//                        `content` as its backup content, backup set
//                        "defaultBackupSet"
//   knobs.ini            kNoEndWait, standing
class BackupRoot : public TempRoot {
 public:
  static constexpr const char* kApplication = "2:33";
  explicit BackupRoot(int streams = 1, const std::vector<std::string>& content = {});
};

// Every path of the tree at `source` (an absolute path), `source` first,
// then the tree depth first, directories before their contents.
std::vector<std::string> treePaths(const std::string& source);

// A collect-file entry for a path: '%', '|', carriage returns and line feeds
// written as "%XX".
std::string collectEntry(const std::string& path);

// Writes the paths of the tree at `source` into `paths.size()` collect files,
// entry after entry spread over the files in turn (one line each). True when
// every file was written.
bool writeCollectFiles(const std::string& source, const std::vector<std::string>& paths);

// What a job's command lines carry.
struct JobSpec {
  uint64_t jobId = 1;
  std::string application = BackupRoot::kApplication;  // "-a"
  int backupType = 1;                                  // "-t": 1 full
  int streams = 1;                                     // "-numstreams"
  uint64_t collectCount = 0;                           // "-c" when not 0
  std::string jobToken;                                // "-jt" when not empty
  std::vector<std::string> extra;                      // appended as given
};

// The options of a job, shared by the three modes.
std::vector<std::string> jobOptions(const JobSpec& job);
// "-parent 1" and the job's options.
std::vector<std::string> parentCommandLine(const JobSpec& job);
// "-child <parent pid>", "-j", "-fdRead", "-fdWrite", "-a", "-jt" (when
// given) and "-numstreams" with their values, then the job's extra options:
// the command line a parent gives a worker.
std::vector<std::string> workerCommandLine(const JobSpec& job, int parentPid, int fdRead, int fdWrite);
// The job's options alone: a single-process job.
std::vector<std::string> singleCommandLine(const JobSpec& job);

// How a program run ended.
struct ProgramRun {
  bool exited = false;    // ended through exit
  int status = -1;        // exit status when exited, else the signal number
  bool timedOut = false;  // killed at the time limit
  std::string output;     // standard output and standard error together
};

// A program started in the background in a process group of its own, with
// the process's platform root and its standard output and error captured
// (a root of the kit that sets no knob gets kNoEndWait first, kit.h).
// Whatever of its group still runs is killed when the object goes.
class RunningProgram {
 public:
  RunningProgram(const std::string& program, const std::vector<std::string>& args);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  int pid() const { return m_pid; }
  // Waits at most timeLimitSeconds for the program to end; at the limit the
  // whole group (the program and every process it started) is killed. What
  // is left of the group is killed either way.
  ProgramRun wait(int timeLimitSeconds);

 private:
  TempDir m_dir;
  int m_pid = -1;
};

// The processes whose parent is `pid`, as the system lists them now.
std::vector<int> childProcesses(int pid);

// The read position of the descriptor a child of `parent` holds open on
// `path`; -1 while none does.
long long readPosition(int parent, const std::string& path);

// Runs `program` with `args` in its own process group and the process's
// platform root, waiting at most timeLimitSeconds; at the limit the whole
// group (the program and every process it started) is killed.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args, int timeLimitSeconds);
// Runs the host program (binDir()/merrow) so, and fails the current test when
// the run left an archive-pipeline violation under the root.
ProgramRun runHost(const std::vector<std::string>& args, int timeLimitSeconds = 120);

// The argument block a parent of `job` sends its workers: its parsed
// command line, with no streams reserved (a worker's end wait is then one
// second, none on a root standing on kNoEndWait).
plfsBackupArgs parentArgumentBlock(const JobSpec& job);

// A worker run as its parent saw it.
struct WorkerRun {
  ProgramRun program;
  std::vector<WorkerMessage> messages;  // what the worker wrote, split
  // How the parent sees the worker end: "completed", "failed" or "failed
  // (no status)" (streamOutcome).
  std::string outcome;
};

// Runs the host program as a worker of `job` (workerCommandLine) with this
// process as its parent: sends it the parent's argument block, no name
// mapping, one assignment per collect number and then 0, and reads what it
// wrote once it has ended. A file-system job's final status carries hole
// totals.
WorkerRun runWorkerProgram(const JobSpec& job, const std::vector<int32_t>& collectNumbers,
                           int timeLimitSeconds = 120);

}  // namespace qxtest
