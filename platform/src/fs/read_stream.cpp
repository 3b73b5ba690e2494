#include "qx/read_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <ext/stdio_filebuf.h>

#include "qx/store_door.h"

namespace std {

using DoorBuffer = __gnu_cxx::stdio_filebuf<char>;

qx_reading_ifstream::~qx_reading_ifstream() { delete m_door; }

bool qx_reading_ifstream::is_open() const {
  return m_door != nullptr ? static_cast<DoorBuffer*>(m_door)->is_open() : basic_ifstream<char>::is_open();
}

void qx_reading_ifstream::close() {
  if (m_door == nullptr) {
    basic_ifstream<char>::close();
    return;
  }
  DoorBuffer* door = static_cast<DoorBuffer*>(m_door);
  if (basic_ios<char>::rdbuf() == door) {
    const iostate kept = rdstate();
    set_rdbuf(basic_ifstream<char>::rdbuf());
    clear(kept);
  }
  const bool closed = door->close() != nullptr;
  delete door;
  m_door = nullptr;
  if (!closed) setstate(ios_base::failbit);
}

void qx_reading_ifstream::openToRead(const char* path, ios_base::openmode mode) {
  if ((static_cast<int>(mode) & kWrites) != 0) {
    setstate(ios_base::failbit);
    errno = EPERM;
    return;
  }
  if (!qx::throughStoreDoor(path)) {
    if (m_door != nullptr) {
      setstate(ios_base::failbit);  // open already, as a second open of a file stream is
      return;
    }
    basic_ifstream<char>::open(path, mode);
    return;
  }
  if (is_open()) {
    setstate(ios_base::failbit);
    return;
  }
  const int fd = qx::openStoreFile(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    setstate(ios_base::failbit);
    errno = -fd;
    return;
  }
  DoorBuffer* door = new DoorBuffer(fd, mode | ios_base::in);
  if (!door->is_open()) {
    delete door;
    ::close(fd);
    setstate(ios_base::failbit);
    errno = EBADF;
    return;
  }
  if ((mode & ios_base::ate) != 0 && door->pubseekoff(0, ios_base::end, ios_base::in) == streampos(-1)) {
    delete door;
    setstate(ios_base::failbit);
    return;
  }
  m_door = door;
  // A stream that reads through a buffer of its own (a derived stream that
  // opens this one only to answer is_open) keeps reading through it.
  if (basic_ios<char>::rdbuf() == basic_ifstream<char>::rdbuf()) set_rdbuf(door);
  clear();
}

}  // namespace std
