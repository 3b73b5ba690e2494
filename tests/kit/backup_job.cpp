/*
 * Prepares a platform root, builds the command lines of the three process modes and runs programs
 * under a time limit. A run goes through RunningProgram, which forks the program into its own
 * process group, sends its output to a file and kills the group when the program ends or its time
 * is up. runWorkerProgram plays the parent: it fills the command channel before the worker starts
 * and reads the answers once it has ended. The process helpers read /proc, so they can watch a job
 * while it runs.
 */
#include "backup_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "MerrowBase.h"
#include "archive_reader.h"
#include "qx/platform.h"
#include "qx/read_stream.h"
#include "qx/scan.h"
#include "qx/strings.h"

namespace qxtest {

BackupRoot::BackupRoot(int streams, const std::vector<std::string>& content) {
  write("platform.ini",
        "[Platform]\nClientName = client1\nClientId = 2\nManagementHost = manager.example\nHivemarkId = 2\n");
  std::string app = "[Application]\nHivemarkId = 2\nAppType = 29\n"
                    "[Subclient]\nName = default\nDataBackupStreams = " + std::to_string(streams) +
                    "\n[BackupSet]\nName = defaultBackupSet\n[Content]\n";
  // The paths have to come last, because they belong to the [Content] section that the text above
  // leaves open.
  for (const std::string& path : content) app += "Path = " + path + "\n";
  write("config/app_33.ini", app);
  setStandingKnobs(kNoEndWait);
}

std::vector<std::string> treePaths(const std::string& source) { return qx::treeEntries(source); }

std::string collectEntry(const std::string& path) { return encodeEscapeChars(path); }

bool writeCollectFiles(const std::string& source, const std::vector<std::string>& paths) {
  return qx::writeCollectFiles(source, paths);
}

std::vector<std::string> jobOptions(const JobSpec& job) {
  std::vector<std::string> args = {"-j", std::to_string(job.jobId), "-a", job.application,
                                   "-t", std::to_string(job.backupType), "-numstreams",
                                   std::to_string(job.streams)};
  if (job.collectCount != 0) args.insert(args.end(), {"-c", std::to_string(job.collectCount)});
  if (!job.jobToken.empty()) args.insert(args.end(), {"-jt", job.jobToken});
  args.insert(args.end(), job.extra.begin(), job.extra.end());
  return args;
}

std::vector<std::string> parentCommandLine(const JobSpec& job) {
  std::vector<std::string> args = {"-parent", "1"};
  const std::vector<std::string> options = jobOptions(job);
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

// Carries neither "-t" nor "-c". In runWorkerProgram the worker gets these through the argument
// block, which is parsed from the parent's command line.
std::vector<std::string> workerCommandLine(const JobSpec& job, int parentPid, int fdRead, int fdWrite) {
  std::vector<std::string> args = {"-child", std::to_string(parentPid), "-j", std::to_string(job.jobId),
                                   "-fdRead", std::to_string(fdRead), "-fdWrite", std::to_string(fdWrite),
                                   "-a", job.application};
  if (!job.jobToken.empty()) args.insert(args.end(), {"-jt", job.jobToken});
  args.insert(args.end(), {"-numstreams", std::to_string(job.streams)});
  args.insert(args.end(), job.extra.begin(), job.extra.end());
  return args;
}

std::vector<std::string> singleCommandLine(const JobSpec& job) { return jobOptions(job); }

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& args) {
  const std::string outFile = m_dir.file("output");
  standOnNoEndWaitUnlessKnobsSet();
  // Empties the stdio buffers, so that the child does not start with a copy of text still waiting
  // to be written.
  fflush(nullptr);
  pid_t pid = fork();
  // m_pid stays -1 after a failed fork, so wait() returns a default result and the destructor does
  // nothing.
  if (pid < 0) return;
  if (pid == 0) {
    setpgid(0, 0);
    int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    // execv takes pointers to non-const characters, so the child points into its own copy of the
    // arguments. The program's path goes in front as argv[0].
    std::vector<std::string> copy = args;
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers inherited from the test
    // process, and wait() then reports an exit with status 127, as a shell does for a command it
    // cannot find.
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so the group exists whichever side runs first
  m_pid = pid;
}

RunningProgram::~RunningProgram() {
  if (m_pid <= 0) return;
  // A negative pid signals the whole group. The waitpid after it reaps the program, so no zombie
  // is left.
  kill(-m_pid, SIGKILL);
  waitpid(m_pid, nullptr, 0);
}

ProgramRun RunningProgram::wait(int timeLimitSeconds) {
  ProgramRun run;
  if (m_pid <= 0) return run;
  int status = 0;
  // The loop below polls every 20 ms. time() counts whole seconds, so the wait can be up to a
  // second shorter than asked: started at 10.9 with a limit of 5, the deadline is 15 and comes
  // after 4.1 seconds.
  const time_t deadline = time(nullptr) + timeLimitSeconds;
  pid_t done = 0;
  while ((done = waitpid(m_pid, &status, WNOHANG)) == 0 && time(nullptr) < deadline) usleep(20000);
  if (done == 0) {
    run.timedOut = true;
    kill(-m_pid, SIGKILL);
    // Normally reports SIGKILL, which gives exited false and status 9. A program that ended just
    // before the signal still shows its own exit status, although timedOut is set.
    waitpid(m_pid, &status, 0);
  } else {
    kill(-m_pid, SIGKILL);  // processes the program left behind
  }
  // The pid has been reaped and the system may give it to another process, so neither the
  // destructor nor a second wait() may signal it.
  m_pid = -1;
  run.exited = WIFEXITED(status);
  run.status = run.exited ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  run.output = readText(m_dir.file("output"));
  return run;
}

std::vector<int> childProcesses(int pid) {
  std::vector<int> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (struct dirent* e = readdir(proc)) {
    // atoi gives 0 for names that are not numbers, such as "self", which drops the entries that
    // are not processes.
    const int candidate = atoi(e->d_name);
    if (candidate <= 0) continue;
    // "<pid> (<name>) <state> <ppid> ...": the name may hold blanks and
    // parentheses, the fields after its last ')' do not.
    const std::string stat = readText("/proc/" + std::to_string(candidate) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    // Zombies are left out: they have ended and only wait to be reaped.
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid && state != 'Z')
      children.push_back(candidate);
  }
  closedir(proc);
  return children;
}

long long readPosition(int parent, const std::string& path) {
  for (int pid : childProcesses(parent)) {
    const std::string proc = "/proc/" + std::to_string(pid);
    DIR* fds = opendir((proc + "/fd").c_str());
    if (fds == nullptr) continue;
    long long position = -1;
    while (dirent* entry = readdir(fds)) {
      char target[4096];
      const ssize_t length = readlink((proc + "/fd/" + entry->d_name).c_str(), target, sizeof target - 1);
      // readlink adds no terminator, so the length bounds the text. The path must be spelled as
      // the kernel reports it, absolute and with symbolic links resolved, or it will not match.
      if (length <= 0 || path != std::string(target, static_cast<size_t>(length))) continue;
      qx::ReadStream info(proc + "/fdinfo/" + entry->d_name);
      std::string key;
      // The fdinfo file holds a "pos:" label followed by the offset in decimal, so words are
      // skipped up to the label and the next one is read.
      while (info >> key && key != "pos:") {
      }
      info >> position;
    }
    closedir(fds);
    // The first child with a descriptor on the path ends the search; if it holds several, the one
    // listed last counts.
    if (position >= 0) return position;
  }
  return -1;
}

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args, int timeLimitSeconds) {
  RunningProgram running(program, args);
  return running.wait(timeLimitSeconds);
}

ProgramRun runHost(const std::vector<std::string>& args, int timeLimitSeconds) {
  ProgramRun run = runProgram(binDir() + "/merrow", args, timeLimitSeconds);
  // Looks at the whole root, so violations left there by earlier runs are reported too.
  expectNoViolations(qx::platformRoot());
  return run;
}

plfsBackupArgs parentArgumentBlock(const JobSpec& job) {
  std::vector<std::string> args = parentCommandLine(job);
  args.insert(args.begin(), "merrow");
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, so the program name is inserted before this
  // loop and the vector must not change after it.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  MerrowBase parent;
  parent.parse_plfs_bkargs(static_cast<int>(args.size()), argv.data());
  // Copied by value, because `parent` is destroyed on return.
  plfsBackupArgs block = *parent.GetBackupArgs();
  block.numStreamsReserved = 0;
  return block;
}

WorkerRun runWorkerProgram(const JobSpec& job, const std::vector<int32_t>& collectNumbers, int timeLimitSeconds) {
  WorkerChannel channel;
  channel.sendArgs(parentArgumentBlock(job));
  channel.sendNoMapping();
  // With the numbers 3 and 5 the worker receives 3, 5 and then the closing 0.
  for (int32_t number : collectNumbers) channel.sendAssignment(number);
  channel.sendAssignment(0);
  channel.closeCommand();
  WorkerRun run;
  run.program = runHost(workerCommandLine(job, static_cast<int>(getpid()), channel.workerRead(), channel.workerWrite()),
                        timeLimitSeconds);
  run.messages = splitMessages(channel.received(), true);
  run.outcome = streamOutcome(run.messages, true);
  return run;
}

}  // namespace qxtest
