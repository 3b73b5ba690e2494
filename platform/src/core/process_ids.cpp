// This process's ids, asked once (qx/process_ids.h).

#include "qx/process_ids.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace qx {

namespace {

// -1 until asked; set back to -1 in the child of a fork, whose ids are its own.
std::atomic<pid_t> g_pid{-1};
std::atomic<long long> g_euid{-1};

void forgetIds() {
  g_pid.store(-1, std::memory_order_relaxed);
  g_euid.store(-1, std::memory_order_relaxed);
}

const bool g_forgottenAtFork = pthread_atfork(nullptr, nullptr, forgetIds) == 0;

}  // namespace

pid_t processId() {
  (void)g_forgottenAtFork;
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid < 0) {
    pid = ::getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

uid_t storeUser() {
  long long uid = g_euid.load(std::memory_order_relaxed);
  if (uid < 0) {
    uid = static_cast<long long>(::geteuid());
    g_euid.store(uid, std::memory_order_relaxed);
  }
  return static_cast<uid_t>(uid);
}

}  // namespace qx
