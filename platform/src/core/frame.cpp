#include "qx/frame.h"

#include <unistd.h>
#include <sys/uio.h>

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

bool readFrames(const std::string& path, std::vector<QxFrame>& frames, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  for (;;) {
    QxFrame f;
    in.read(reinterpret_cast<char*>(&f.header), sizeof f.header);
    if (in.gcount() == 0 && in.eof()) return true;
    if (in.gcount() != static_cast<std::streamsize>(sizeof f.header)) {
      if (error) *error = "truncated record header at record " + std::to_string(frames.size());
      return false;
    }
    if (f.header.magic != QX_FRAME_MAGIC) {
      if (error) *error = "bad magic at record " + std::to_string(frames.size());
      return false;
    }
    f.payload.resize(f.header.length);
    if (f.header.length) {
      in.read(&f.payload[0], static_cast<std::streamsize>(f.header.length));
      if (static_cast<uint64_t>(in.gcount()) != f.header.length) {
        if (error) *error = "truncated record payload at record " + std::to_string(frames.size());
        return false;
      }
    }
    frames.push_back(std::move(f));
  }
}

}  // namespace qx
