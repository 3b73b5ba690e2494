// The collect-file stream: reads into a buffer whose file position it
// knows, so tellg answers from the buffer.

#include "CollectStream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ios>

#include "qx/files.h"
#include "qx/read_stream.h"

namespace {

constexpr size_t kBufferSize = 64 * 1024;

}  // namespace

bool CollectFileBuf::open(const std::string& path) {
  if (m_fd >= 0) return false;
  int fd;
  do {
    fd = open_utf(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  m_fd = fd;
  if (m_buffer.empty()) m_buffer.resize(kBufferSize);
  restartAt(0);
  return true;
}

bool CollectFileBuf::close() {
  if (m_fd < 0) return false;
  ::close(m_fd);
  m_fd = -1;
  restartAt(0);
  return true;
}

void CollectFileBuf::restartAt(off_t position) {
  m_bufferStart = position;
  char* start = m_buffer.empty() ? nullptr : m_buffer.data();
  setg(start, start, start);
}

CollectFileBuf::int_type CollectFileBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (m_fd < 0) return traits_type::eof();
  restartAt(m_bufferStart + static_cast<off_t>(egptr() - eback()));
  // The descriptor's own position is where the buffer ends: reads go on
  // from there, and only a seek outside the buffer moves it.
  ssize_t n;
  do {
    n = ::read(m_fd, m_buffer.data(), m_buffer.size());
  } while (n < 0 && errno == EINTR);
  // A read error is not the end of the file: the stream turns it into
  // badbit, so no caller takes the rest of the file for done.
  if (n < 0) throw std::ios_base::failure("collect file read error");
  if (n == 0) return traits_type::eof();
  setg(m_buffer.data(), m_buffer.data(), m_buffer.data() + n);
  return traits_type::to_int_type(*gptr());
}

CollectFileBuf::pos_type CollectFileBuf::seekoff(off_type offset, std::ios_base::seekdir way,
                                                 std::ios_base::openmode which) {
  if (m_fd < 0 || !(which & std::ios_base::in)) return pos_type(off_type(-1));
  const off_t current = m_bufferStart + static_cast<off_t>(gptr() - eback());
  off_t base = 0;
  if (way == std::ios_base::cur) {
    base = current;
  } else if (way == std::ios_base::end) {
    struct stat st;
    if (fstat(m_fd, &st) != 0) return pos_type(off_type(-1));
    base = st.st_size;
  }
  const off_t target = base + static_cast<off_t>(offset);
  if (target < 0) return pos_type(off_type(-1));
  if (target == current) return pos_type(target);
  const off_t held = static_cast<off_t>(egptr() - eback());
  if (target >= m_bufferStart && target <= m_bufferStart + held) {
    setg(eback(), eback() + (target - m_bufferStart), egptr());
  } else {
    if (::lseek(m_fd, target, SEEK_SET) != target) return pos_type(off_type(-1));
    restartAt(target);
  }
  return pos_type(target);
}

CollectFileBuf::pos_type CollectFileBuf::seekpos(pos_type position, std::ios_base::openmode which) {
  return seekoff(off_type(position), std::ios_base::beg, which);
}

CollectStream::CollectStream() { std::basic_ios<char>::rdbuf(&m_buffer); }

void CollectStream::open(const std::string& path, std::ios_base::openmode) {
  if (!m_buffer.open(path)) {
    setstate(std::ios_base::failbit);
    return;
  }
  // The stream's own file buffer is opened too, never read: is_open() asked
  // through a qx::ReadStream reference answers as for any file stream.
  qx::ReadStream::open(path, std::ios_base::in | std::ios_base::binary);
  clear();
}

void CollectStream::close() {
  if (qx::ReadStream::is_open()) qx::ReadStream::close();
  if (!m_buffer.close()) setstate(std::ios_base::failbit);
}
