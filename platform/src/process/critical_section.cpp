// In-process locks: the recursive critical section and its scoped holder.

#include <pthread.h>

#include "qx/process.h"

// Locks threads of one process against each other and records the holder's thread id. auto_lock
// takes a resource and gives it back in its destructor unless unlock already did.
unsigned long GetCurrentThreadId() { return static_cast<unsigned long>(pthread_self()); }

FXLockableResource::~FXLockableResource() {}

FXCriticalSection::~FXCriticalSection() {}

bool FXCriticalSection::TryLock() {
  try {
    if (!m_mutex.try_lock()) return false;
  } catch (...) {
    return false;
  }
  setOwner(GetCurrentThreadId());
  return true;
}

bool FXCriticalSection::TryLock(const CTimeInterval&) { return TryLock(); }

void FXCriticalSection::Lock() {
  try {
    m_mutex.lock();
    setOwner(GetCurrentThreadId());
  } catch (...) {
  }
}

void FXCriticalSection::Unlock() {
  // Comes before the release: afterwards another thread may have stored its own id, which this
  // would wipe.
  setOwner(0);
  try {
    m_mutex.unlock();
  } catch (...) {
  }
}

auto_lock::auto_lock(FXLockableResource& resource, bool lockNow) : m_resource(resource) {
  if (lockNow) lock();
}

auto_lock::~auto_lock() { unlock(); }

void auto_lock::lock() {
  // Repeated calls do nothing, which keeps Lock and Unlock paired.
  if (m_locked) return;
  m_resource.Lock();
  m_locked = true;
}

void auto_lock::unlock() {
  if (!m_locked) return;
  m_resource.Unlock();
  m_locked = false;
}
