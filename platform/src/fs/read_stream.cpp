/*
 * Opens files for reading through one of two buffers: the file stream's own, or a heap-allocated
 * one around a descriptor from openStoreFile when throughStoreDoor accepts the path. A non-null
 * m_door marks the second, and is_open and close choose by it. Failures show as failbit.
 */
#include "qx/read_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <ext/stdio_filebuf.h>

#include "qx/store_door.h"

namespace qx {

using DoorBuffer = __gnu_cxx::stdio_filebuf<char>;

ReadStream::~ReadStream() { delete m_door; }

bool ReadStream::is_open() const {
  return m_door != nullptr ? static_cast<DoorBuffer*>(m_door)->is_open() : std::basic_ifstream<char>::is_open();
}

void ReadStream::close() {
  if (m_door == nullptr) {
    std::basic_ifstream<char>::close();
    return;
  }
  DoorBuffer* door = static_cast<DoorBuffer*>(m_door);
  // The stream leaves this buffer before the delete below, or it would go on pointing at freed
  // memory.
  if (std::basic_ios<char>::rdbuf() == door) {
    const std::ios_base::iostate kept = rdstate();
    set_rdbuf(std::basic_ifstream<char>::rdbuf());
    clear(kept);
  }
  const bool closed = door->close() != nullptr;
  delete door;
  m_door = nullptr;
  if (!closed) setstate(std::ios_base::failbit);
}

void ReadStream::openToRead(const char* path, std::ios_base::openmode mode) {
  if ((static_cast<int>(mode) & kWrites) != 0) {
    setstate(std::ios_base::failbit);
    errno = EPERM;
    return;
  }
  if (!throughStoreDoor(path)) {
    // The base open checks only its own buffer, so it would succeed beside an open m_door.
    if (m_door != nullptr) {
      setstate(std::ios_base::failbit);  // open already, as a second open of a file stream is
      return;
    }
    std::basic_ifstream<char>::open(path, mode);
    return;
  }
  if (is_open()) {
    setstate(std::ios_base::failbit);
    return;
  }
  const int fd = openStoreFile(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    setstate(std::ios_base::failbit);
    // A negative result carries the error number: -2 becomes errno 2.
    errno = -fd;
    return;
  }
  DoorBuffer* door = new DoorBuffer(fd, mode | std::ios_base::in);
  // A buffer that failed to open has not taken over fd, which is closed separately; once open,
  // deleting the buffer closes it.
  if (!door->is_open()) {
    delete door;
    ::close(fd);
    setstate(std::ios_base::failbit);
    errno = EBADF;
    return;
  }
  // Wrapping a descriptor does not seek for ate, as opening by path does.
  if ((mode & std::ios_base::ate) != 0 && door->pubseekoff(0, std::ios_base::end, std::ios_base::in) == std::streampos(-1)) {
    delete door;
    setstate(std::ios_base::failbit);
    return;
  }
  m_door = door;
  // A stream that reads through a buffer of its own (a derived stream that
  // opens this one only to answer is_open) keeps reading through it.
  if (std::basic_ios<char>::rdbuf() == std::basic_ifstream<char>::rdbuf()) set_rdbuf(door);
  // Drops a failbit left by an earlier failed open.
  clear();
}

}  // namespace qx
