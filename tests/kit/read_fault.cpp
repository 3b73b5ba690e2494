/*
 * Replaces read for the whole program and makes it fail on one file from a chosen offset on. A
 * ReadFault fills the single global fault and arms it, the replaced read compares device and inode
 * while it is armed, and the destructor disarms it.
 */
#include "read_fault.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace {

struct Fault {
  std::atomic<bool> armed{false};
  dev_t device = 0;
  ino_t inode = 0;
  off_t offset = 0;
  int error = EIO;
  std::atomic<int> failures{0};
};

Fault g_fault;

using ReadFunction = ssize_t (*)(int, void*, size_t);

ReadFunction realRead() {
  static ReadFunction real = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
  return real;
}

}  // namespace

// The program's read: the C library's, except on the file of an armed fault.
extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  if (g_fault.armed.load(std::memory_order_acquire)) {
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == g_fault.device && st.st_ino == g_fault.inode) {
      const off_t at = lseek(fd, 0, SEEK_CUR);
      if (at >= g_fault.offset) {
        g_fault.failures.fetch_add(1);
        errno = g_fault.error;
        return -1;
      }
      // With the fault at offset 100, a read of 64 bytes at 80 is cut to 20; the next one starts
      // at 100 and fails.
      if (at >= 0 && static_cast<off_t>(at + count) > g_fault.offset) count = static_cast<size_t>(g_fault.offset - at);
    }
  }
  return realRead()(fd, buffer, count);
}

namespace qxtest {

ReadFault::ReadFault(const std::string& path, off_t offset, int error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("ReadFault: cannot stat " + path);
  if (g_fault.armed.load()) throw std::runtime_error("ReadFault: one fault at a time");
  realRead();  // resolved before any read can fail
  g_fault.device = st.st_dev;
  g_fault.inode = st.st_ino;
  g_fault.offset = offset;
  g_fault.error = error;
  g_fault.failures = 0;
  // Release pairs with the acquire in read: a thread that sees the fault armed also sees the
  // fields stored above.
  g_fault.armed.store(true, std::memory_order_release);
}

ReadFault::~ReadFault() { g_fault.armed.store(false, std::memory_order_release); }

int ReadFault::failures() const { return g_fault.failures.load(); }

}  // namespace qxtest
