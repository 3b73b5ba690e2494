#pragma once
// What the host program tells the person who started it when its job
// process ends with a non-zero status: one line on standard error with the
// failures the process logged last and where the log is. The job itself
// tells the job manager; without this line a process started by hand would
// end with nothing said.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace host {

// Where the log file stood when this process started: records before it
// belong to earlier processes, whatever their pid.
struct LogMark {
  bool valid = false;  // false: no log file yet, every record is this process's
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
};

// The log file's mark now.
LogMark markLog();

// The messages of the last `count` failure records of process `pid` written
// after `mark`, oldest first: its errors, and its records of level 0 that
// say something failed (the job set-up logs some reasons at that level).
// Reads at most a bounded number of bytes at the end of the log; an
// unreadable log gives none.
std::vector<std::string> lastFailures(const LogMark& mark, pid_t pid, size_t count);

// The notice: "merrow: job 5 failed (exit status 1): A; B; see <log>", or
// "merrow: worker 123 of job 5 failed ..." for a worker (`worker` its pid).
std::string endNotice(long long jobId, pid_t worker, int status, const std::vector<std::string>& reasons,
                      const std::string& logPath);

}  // namespace host
