/*
 * Sets or clears a file's immutable flag by ioctl; the path is remembered only on success, so the
 * destructor leaves a file alone when set() failed.
 */
#include "immutable_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qxtest {

namespace {

std::string setFlag(const std::string& path, bool on) {
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string("open: ") + strerror(errno);
  int flags = 0;
  std::string why;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    why = std::string("its flags cannot be read: ") + strerror(errno);
  } else {
    // Only one bit of the flags just read is changed, so the others are written back as they were.
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) why = std::string("it cannot be made immutable: ") + strerror(errno);
  }
  close(fd);
  return why;
}

}  // namespace

ImmutableFile::~ImmutableFile() {
  if (!m_path.empty()) setFlag(m_path, false);
}

std::string ImmutableFile::set(const std::string& path) {
  const std::string why = setFlag(path, true);
  if (why.empty()) m_path = path;
  return why;
}

}  // namespace qxtest
