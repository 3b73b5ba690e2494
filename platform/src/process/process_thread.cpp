// Threads and the in-process event.

#include <cstdint>
#include <system_error>

#include "qx/process.h"

// Runs an entry function on its own thread and keeps the result for joinThread, and offers an
// event that stays signalled until reset. A thread object refuses a new start until the earlier
// thread is joined, which the destructor does if nobody else has.
QxThread::~QxThread() {
  if (m_thread.joinable()) m_thread.join();
}

int QxThread::createThread(void* (*entry)(void*), void* arg) {
  if (m_thread.joinable() || !entry) return -1;
  try {
    m_thread = std::thread([this, entry, arg] { m_result = entry(arg); });
  } catch (const std::system_error&) {
    return -1;
  }
  return 0;
}

int QxThread::createThread(int (*entry)(void*), void* arg) {
  if (m_thread.joinable() || !entry) return -1;
  try {
    m_thread = std::thread(
        [this, entry, arg] { m_result = reinterpret_cast<void*>(static_cast<intptr_t>(entry(arg))); });
  } catch (const std::system_error&) {
    return -1;
  }
  return 0;
}

int QxThread::joinThread(void** result) {
  if (!m_thread.joinable()) return -1;
  m_thread.join();
  // The join comes first, so the entry's result is complete when read here.
  if (result) *result = m_result;
  return 0;
}

void QxEvent::set() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_signalled = true;
  m_changed.notify_all();
}

void QxEvent::reset() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_signalled = false;
}

bool QxEvent::wait(int timeoutMs) {
  std::unique_lock<std::mutex> guard(m_lock);
  // A timeout of zero or less just reports the current state without blocking.
  if (timeoutMs > 0)
    m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return m_signalled; });
  return m_signalled;
}
