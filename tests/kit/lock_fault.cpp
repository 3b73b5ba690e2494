// The program's lockf and fcntl, under both the names a caller built with
// 64-bit file offsets binds to (lockf64, fcntl64) and the plain ones.
#undef _FILE_OFFSET_BITS
#include "lock_fault.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <stdexcept>

namespace {

struct Fault {
  std::atomic<bool> armed{false};
  dev_t device = 0;
  ino_t inode = 0;
  int error = EIO;
  std::atomic<int> lockTests{0};
  std::atomic<int> lockQueries{0};
};

Fault g_fault;

using LockfFunction = int (*)(int, int, off_t);
using FcntlFunction = int (*)(int, int, ...);

template <class Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

LockfFunction realLockf() {
  static LockfFunction f = real<LockfFunction>("lockf64");
  return f;
}

FcntlFunction realFcntl() {
  static FcntlFunction f = real<FcntlFunction>("fcntl64");
  return f;
}

// Whether `fd` is the armed file; the error is then set.
bool faulted(int fd, std::atomic<int>& count) {
  if (!g_fault.armed.load(std::memory_order_acquire)) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != g_fault.device || st.st_ino != g_fault.inode) return false;
  count.fetch_add(1);
  errno = g_fault.error;
  return true;
}

int lockfCall(int fd, int command, off_t length) {
  if (command == F_TEST && faulted(fd, g_fault.lockTests)) return -1;
  return realLockf()(fd, command, length);
}

// fcntl's third argument is an int or a pointer: taken as a pointer, it
// carries either on to the C library (as the C library's own fcntl reads it).
int fcntlCall(int fd, int command, void* argument) {
  if (command == F_GETLK && faulted(fd, g_fault.lockQueries)) return -1;
  return realFcntl()(fd, command, argument);
}

}  // namespace

extern "C" {

int lockf(int fd, int command, off_t length) { return lockfCall(fd, command, length); }
int lockf64(int fd, int command, off64_t length) { return lockfCall(fd, command, length); }

int fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return fcntlCall(fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return fcntlCall(fd, command, argument);
}

}  // extern "C"

namespace qxtest {

LockFault::LockFault(const std::string& path, int error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("LockFault: cannot stat " + path);
  if (g_fault.armed.load()) throw std::runtime_error("LockFault: one fault at a time");
  realLockf();  // resolved before any probe can fail
  realFcntl();
  g_fault.device = st.st_dev;
  g_fault.inode = st.st_ino;
  g_fault.error = error;
  g_fault.lockTests = 0;
  g_fault.lockQueries = 0;
  g_fault.armed.store(true, std::memory_order_release);
}

LockFault::~LockFault() { g_fault.armed.store(false, std::memory_order_release); }

int LockFault::lockTests() const { return g_fault.lockTests.load(); }
int LockFault::lockQueries() const { return g_fault.lockQueries.load(); }

}  // namespace qxtest
