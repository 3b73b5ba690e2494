#include "qx/frame.h"

#include <sys/stat.h>
#include <unistd.h>
#include <sys/uio.h>

#include <algorithm>
#include <fstream>

#include "qx/platform.h"

namespace qx {

namespace {

QxFrameHeader_t frameHeader(uint32_t kind, uint32_t type, size_t length) {
  QxFrameHeader_t h;
  h.magic = QX_FRAME_MAGIC;
  h.kind = kind;
  h.type = type;
  h.pid = static_cast<uint32_t>(currentPid());
  h.length = length;
  return h;
}

}  // namespace

int appendFrame(const std::string& path, uint32_t kind, uint32_t type, const void* payload,
                size_t length) {
  QxFrameHeader_t h = frameHeader(kind, type, length);
  struct iovec parts[2] = {{&h, sizeof h}, {const_cast<void*>(payload), length}};
  return appendRecordv(path, parts, length ? 2 : 1);
}

int FrameAppender::append(const std::string& path, uint32_t kind, uint32_t type, const void* payload,
                          size_t length) {
  if (m_fd < 0 || path != m_path) {
    close();
    int fd = openForAppend(path);
    if (fd < 0) return fd;
    m_fd = fd;
    m_path = path;
  }
  QxFrameHeader_t h = frameHeader(kind, type, length);
  struct iovec parts[2] = {{&h, sizeof h}, {const_cast<void*>(payload), length}};
  return appendParts(m_fd, parts, length ? 2 : 1);
}

void FrameAppender::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_path.clear();
}

struct FrameReader::Impl {
  std::ifstream in;
  uint64_t size = 0;  // of the file, as last seen
};

FrameReader::FrameReader(const std::string& path) : m_path(path), m_impl(new Impl) {
  m_impl->in.open(path, std::ios::binary);
  struct stat st;
  if (!m_impl->in.is_open() || ::stat(path.c_str(), &st) != 0)
    fail("cannot open " + path);
  else
    m_impl->size = static_cast<uint64_t>(st.st_size);
}

FrameReader::~FrameReader() { delete m_impl; }

int FrameReader::fail(const std::string& what) {
  if (m_error.empty()) m_error = what;
  return -1;
}

int FrameReader::next(QxFrame& frame) {
  if (!m_error.empty()) return -1;
  std::ifstream& in = m_impl->in;
  auto where = [this] { return " at record " + std::to_string(m_records) + " (byte " + std::to_string(m_offset) + ")"; };
  in.read(reinterpret_cast<char*>(&frame.header), sizeof frame.header);
  const std::streamsize got = in.gcount();
  if (got == 0 && in.eof() && !in.bad()) return 0;
  if (in.bad()) return fail("read error" + where());
  if (got != static_cast<std::streamsize>(sizeof frame.header)) return fail("truncated record header" + where());
  if (frame.header.magic != QX_FRAME_MAGIC) return fail("bad magic" + where());
  const uint64_t left = m_impl->size - std::min(m_impl->size, m_offset + sizeof frame.header);
  if (frame.header.length > left) {
    // The file may have grown since it was opened; only what it holds now counts.
    struct stat st;
    if (::stat(m_path.c_str(), &st) == 0) m_impl->size = static_cast<uint64_t>(st.st_size);
    const uint64_t now = m_impl->size - std::min(m_impl->size, m_offset + sizeof frame.header);
    if (frame.header.length > now)
      return fail("record length " + std::to_string(frame.header.length) + " runs past the end of the file, " +
                  std::to_string(now) + " bytes after the header" + where());
  }
  frame.payload.resize(static_cast<size_t>(frame.header.length));
  if (frame.header.length != 0) {
    in.read(&frame.payload[0], static_cast<std::streamsize>(frame.header.length));
    if (static_cast<uint64_t>(in.gcount()) != frame.header.length)
      return fail((in.bad() ? "read error in the payload" : "truncated record payload") + where());
  }
  m_offset += sizeof frame.header + frame.header.length;
  ++m_records;
  return 1;
}

bool readFrames(const std::string& path, std::vector<QxFrame>& frames, std::string* error) {
  FrameReader reader(path);
  QxFrame frame;
  int rc;
  while ((rc = reader.next(frame)) == 1) frames.push_back(std::move(frame));
  if (rc == 0) return true;
  if (error) *error = reader.error();
  return false;
}

}  // namespace qx
