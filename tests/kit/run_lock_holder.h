// A process that holds a job's run lock, as a run of the job does, until
// the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace qxtest {

class RunLockHolder {
 public:
  // `then`, when given, runs in the holding process once the lock is taken
  // (a check-in in the journal, say); the lock counts as held only when it
  // returns true.
  explicit RunLockHolder(uint64_t jobId, const std::function<bool()>& then = nullptr);
  ~RunLockHolder();
  RunLockHolder(const RunLockHolder&) = delete;
  RunLockHolder& operator=(const RunLockHolder&) = delete;

  bool holds() const { return m_holds; }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_release = -1;
  bool m_holds = false;
};

}  // namespace qxtest
