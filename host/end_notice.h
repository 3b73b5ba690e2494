#pragma once
// What the host program tells the person who started it when its job
// process ends with a non-zero status: one line on standard error that
// leads with the cause the process reported to the job manager, then the
// failures it logged last, and where the log is (or why the log could not
// be written). The job itself tells the job manager; without this line a
// process started by hand would end with nothing said.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "qx/log.h"

namespace host {

// Where a file stood at a moment of this process: what it held before
// belongs to earlier processes, whatever their pid.
struct FileMark {
  bool valid = false;  // false: no file yet, everything in it is this process's time
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
};

// The file's mark now.
FileMark markFile(const std::string& path);
// The log file's mark now.
FileMark markLog();

// The messages of the last `count` failure records of process `pid` written
// after `mark`, oldest first: its errors, and its records of level 0 that
// say something failed (the job set-up logs some reasons at that level).
// Reads at most a bounded number of bytes at the end of the log; an
// unreadable log gives none.
std::vector<std::string> lastFailures(const FileMark& mark, pid_t pid, size_t count);

// The pending causes process `pid` set on the job (setPendingCause,
// setPendingCauseAndEvent) in the journal at `journalPath` after `mark`,
// the first `count` in the order set: "pending cause 0x600000B: <arg1>,
// <arg2>, ..." (the arguments are the texts that went with it). Reads at
// most a bounded number of bytes at the end of the journal; an unreadable
// journal gives none.
std::vector<std::string> pendingCauses(const FileMark& mark, const std::string& journalPath, pid_t pid,
                                       size_t count);

// The notice: "merrow: job 5 failed (exit status 1): A; B; see <log>", or
// "merrow: worker 123 of job 5 failed ..." for a worker (`worker` its pid).
// When the process could not write its log (`logFailure`), the end says so
// instead of pointing to it: "...; writing the log <path> failed: No space
// left on device" (or "opening the log ...").
std::string endNotice(long long jobId, pid_t worker, int status, const std::vector<std::string>& reasons,
                      const std::string& logPath, const qx::LogFailure& logFailure);

}  // namespace host
