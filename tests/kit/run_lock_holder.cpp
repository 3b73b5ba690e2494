/*
 * Forks a child that takes the job's run lock, reports one result byte through a pipe and then
 * blocks on a second pipe. Destruction closes that pipe's write end, which wakes the child, and
 * then reaps it.
 */
#include "run_lock_holder.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "qx/job_run.h"
#include "qx/log.h"

namespace qxtest {

RunLockHolder::RunLockHolder(uint64_t jobId, const std::function<bool()>& then) {
  int taken[2], release[2];
  if (pipe(taken) != 0) return;
  if (pipe(release) != 0) {
    close(taken[0]);
    close(taken[1]);
    return;
  }
  qx::flushLog();
  fflush(nullptr);
  m_pid = fork();
  if (m_pid == 0) {
    close(taken[0]);
    // Without this close the child's own copy would keep the pipe open and its read below would
    // never end.
    close(release[1]);
    const char rc = qx::takeJobRunLock(jobId) == 0 && (!then || then()) ? 0 : 1;
    if (write(taken[1], &rc, 1) != 1) _exit(2);
    char byte;
    while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(taken[1]);
  close(release[0]);
  m_release = release[1];
  char rc = 1;
  m_holds = m_pid > 0 && read(taken[0], &rc, 1) == 1 && rc == 0;
  close(taken[0]);
}

RunLockHolder::~RunLockHolder() {
  if (m_release >= 0) close(m_release);
  if (m_pid > 0) {
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
}

}  // namespace qxtest
