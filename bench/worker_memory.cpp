// Peak resident memory of a backup process against the number and the size
// of its items: the host program backs up, as a single process, (1) an
// empty collect file, (2) many small files and (3) one large file, each in
// a fresh platform root; the peak RSS of each run (from wait4) is printed
// beside the baseline of run 1. A process whose memory does not grow with
// its items shows about the same peak in all three runs.
//   bench_worker_memory [small files] [large file size in MiB] [work directory]
// Defaults: 100000 files of 1 KiB in 100 directories, 4096 MiB, the system
// temporary directory. The large file is allocated (not sparse), so its data
// is read and archived: the work directory needs room for it twice.
// The numbers mean something only when the job backs its items up; the
// exit status of every run is printed with it.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backup_job.h"
#include "kit.h"
#include "qx/platform.h"
#include "qx/subclient.h"

namespace {

struct Run {
  int status = -1;
  long peakKiB = 0;
  double seconds = 0;
};

// The host program as a single process of `jobId`; its peak RSS.
Run runSingleProcess(uint64_t jobId) {
  qxtest::JobSpec spec;
  spec.jobId = jobId;
  std::vector<std::string> args = qxtest::singleCommandLine(spec);
  std::string program = qxtest::binDir() + "/merrow";
  std::vector<char*> argv = {&program[0]};
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  Run run;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    dup2(quiet, 2);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peakKiB = usage.ru_maxrss;
  return run;
}

std::string collectPath() {
  subclientFiles files;
  GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
  return files.collect;
}

bool makeSmallFiles(const std::string& source, int count) {
  std::string data(1024, 'x');
  for (int d = 0; d < 100; ++d) {
    const std::string dir = source + "/d" + std::to_string(d);
    if (mkdir(dir.c_str(), 0755) != 0) return false;
  }
  for (int i = 0; i < count; ++i) {
    const std::string path = source + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i);
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr || fwrite(data.data(), 1, data.size(), file) != data.size() || fclose(file) != 0) return false;
  }
  return true;
}

bool makeLargeFile(const std::string& source, long mib) {
  const int fd = open((source + "/large").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = posix_fallocate(fd, 0, static_cast<off_t>(mib) << 20) == 0;
  close(fd);
  return ok;
}

// One run in its own root: the tree made by `make` (nothing when null)
// backed up by a single process.
template <class Make>
Run measure(const char* work, uint64_t jobId, Make make) {
  qxtest::BackupRoot root;
  const std::string source = std::string(work) + "/bench_source." + std::to_string(getpid()) + "." + std::to_string(jobId);
  mkdir(source.c_str(), 0755);
  Run run;
  if (make(source) && qxtest::writeCollectFiles(source, {collectPath()})) run = runSingleProcess(jobId);
  qxtest::removeTree(source);
  return run;
}

void report(const char* what, const Run& run, long baseline) {
  printf("%-28s exit %3d  peak RSS %8ld KiB  (%+ld KiB over the baseline)  %.1f s\n", what, run.status, run.peakKiB,
         run.peakKiB - baseline, run.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int small = argc > 1 ? atoi(argv[1]) : 100000;
  const long largeMiB = argc > 2 ? atol(argv[2]) : 4096;
  const char* work = argc > 3 ? argv[3] : (getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp");

  const Run baseline = measure(work, 1, [](const std::string&) { return true; });
  const Run smallFiles = measure(work, 2, [&](const std::string& source) { return makeSmallFiles(source, small); });
  const Run largeFile = measure(work, 3, [&](const std::string& source) { return makeLargeFile(source, largeMiB); });

  report("empty collect file", baseline, baseline.peakKiB);
  char what[64];
  snprintf(what, sizeof what, "%d small files", small);
  report(what, smallFiles, baseline.peakKiB);
  snprintf(what, sizeof what, "one %ld MiB file", largeMiB);
  report(what, largeFile, baseline.peakKiB);
  if (smallFiles.status != 0 || largeFile.status != 0)
    printf("A run did not back its items up (exit status not 0): its peak says nothing about item handling.\n");
  return 0;
}
