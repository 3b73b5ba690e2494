#pragma once
// Processes, threads and locks of the local platform: running a shell
// command with its output captured (`QxProcess`), named locks and semaphores
// shared by the processes of a job (`QxNamedMutex`, `QxNamedSemaphore`, files
// under "<root>/locks/"), threads (`QxThread`), an in-process event
// (`QxEvent`) and the in-process lock `FXCriticalSection` with its scoped
// holder `auto_lock`.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <boost/interprocess/sync/interprocess_recursive_mutex.hpp>

class QxProcess {
 public:
  // Runs `command` with /bin/sh -c and waits for it. Its standard output and
  // standard error are captured into *output and *error (either may be null
  // to discard that stream). Returns the command's exit status (0 = success),
  // 128 + the signal number when a signal ended it, or -1 when it could not
  // be started. `reserved` and `reservedFlag` are not used; callers pass 0 and
  // false.
  static int system(const std::string& command, std::string* output, std::string* error,
                    int reserved = 0, bool reservedFlag = false);

  // The platform sleep: waits `milliseconds` (resuming after signals).
  // Knob: "QxProcess.sleepMilliseconds.max = N" shortens every wait to at
  // most N ms and journals the wait asked for as "sleep" {ms} in the
  // journal of the process's job (EvDebug::getJobId; nothing while that is
  // 0), for tests of long waits.
  static void sleepMilliseconds(uint64_t milliseconds);
};

// A lock shared by every process using the same name: an flock on
// "<root>/locks/<name>" ('/' in the name becomes '_'). Held from lock() until
// unlock() or destruction. Two objects of one process exclude each other too.
class QxNamedMutex {
 public:
  explicit QxNamedMutex(const std::string& name);
  ~QxNamedMutex();
  QxNamedMutex(const QxNamedMutex&) = delete;
  QxNamedMutex& operator=(const QxNamedMutex&) = delete;

  // Waits until the lock is held. True when held; false when the lock file
  // cannot be opened.
  bool lock();
  // Releases the lock; nothing when it is not held.
  void unlock();
  // The lock file's path.
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  int m_fd = -1;
};

// A counting semaphore shared by every process using the same name: the
// count is kept in "<root>/locks/<name>.sem" and changed under an flock.
class QxNamedSemaphore {
 public:
  // With create true the semaphore is made with initialCount when missing;
  // with create false only an existing one is opened. `opened` tells whether
  // the object is usable.
  QxNamedSemaphore(const std::string& name, int initialCount, bool& opened, bool create);
  QxNamedSemaphore(const QxNamedSemaphore&) = delete;
  QxNamedSemaphore& operator=(const QxNamedSemaphore&) = delete;

  // Waits up to timeoutSeconds for the count to be above 0 and takes one.
  // Returns 1 when signalled, 0 on time-out, -1 when not opened or on error.
  int wait(int timeoutSeconds);
  // Adds one to the count. Returns 0, -1 when not opened or on error.
  int post();

 private:
  // Applies `delta` to the count when the result is not negative; returns
  // 1 applied, 0 not applied, -1 error.
  int change(int delta);
  std::string m_path;
  bool m_opened = false;
};

// A thread running one entry function with one argument.
class QxThread {
 public:
  QxThread() {}
  // Joins a thread still running.
  ~QxThread();
  QxThread(const QxThread&) = delete;
  QxThread& operator=(const QxThread&) = delete;

  // Starts entry(arg). Returns 0, -1 when a thread is already running on this
  // object or none could be started.
  int createThread(void* (*entry)(void*), void* arg);
  int createThread(int (*entry)(void*), void* arg);
  // Waits for the thread to end and, when result is not null, stores the
  // entry's return value there (an int entry's value converted to a pointer).
  // Returns 0, -1 when no thread was started.
  int joinThread(void** result);

 private:
  std::thread m_thread;
  void* m_result = nullptr;
};

// An in-process event: set() signals it until reset().
class QxEvent {
 public:
  QxEvent() {}
  QxEvent(const QxEvent&) = delete;
  QxEvent& operator=(const QxEvent&) = delete;

  void set();
  void reset();
  // True when the event is signalled, waiting up to timeoutMs for it (0 only
  // looks).
  bool wait(int timeoutMs);

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_signalled = false;
};

// Id of the calling thread (pthread_self).
unsigned long GetCurrentThreadId();

// A length of time, in milliseconds.
class CTimeInterval {
 public:
  explicit CTimeInterval(int64_t milliseconds = 0) : m_ms(milliseconds) {}
  int64_t milliseconds() const { return m_ms; }

 private:
  int64_t m_ms;
};

// A lock that records which thread holds it.
class FXLockableResource {
 public:
  FXLockableResource() {}
  virtual ~FXLockableResource();
  FXLockableResource(const FXLockableResource&) = delete;
  FXLockableResource& operator=(const FXLockableResource&) = delete;

  // One attempt to take the lock; true when taken.
  virtual bool TryLock() = 0;
  // As TryLock(); implementations may wait up to the interval.
  virtual bool TryLock(const CTimeInterval& wait) = 0;
  // Waits until the lock is taken.
  virtual void Lock() = 0;
  // Gives the lock back; the caller must hold it.
  virtual void Unlock() = 0;

  // Thread that took the lock last (GetCurrentThreadId), 0 after Unlock.
  unsigned long GetOwner() const { return m_owner; }

 protected:
  void setOwner(unsigned long owner) { m_owner = owner; }

 private:
  unsigned long m_owner = 0;
};

// A recursive lock for the threads of one process: the thread holding it
// may take it again and gives it back as often. Lock swallows a failure of
// the underlying mutex (the lock is then not held); TryLock counts one as
// not taken; TryLock(interval) tries once without waiting. Unlock clears the
// recorded owner even while an outer Lock of the same thread still holds it.
class FXCriticalSection : public FXLockableResource {
 public:
  FXCriticalSection() {}
  ~FXCriticalSection() override;

  bool TryLock() override;
  bool TryLock(const CTimeInterval& wait) override;
  void Lock() override;
  void Unlock() override;

 private:
  boost::interprocess::interprocess_recursive_mutex m_mutex;
};

// Holds a lock for one scope: takes it at construction when `lockNow`, and
// gives it back at destruction when it holds it.
class auto_lock {
 public:
  explicit auto_lock(FXLockableResource& resource, bool lockNow = true);
  ~auto_lock();
  auto_lock(const auto_lock&) = delete;
  auto_lock& operator=(const auto_lock&) = delete;

  void lock();
  void unlock();
  bool isLocked() const { return m_locked; }

 private:
  FXLockableResource& m_resource;
  bool m_locked = false;
};
