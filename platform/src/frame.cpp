/*
 * Appends records, each a fixed header followed by its payload, to a file and reads such a file
 * back whole, checking the magic number of each header.
 */
#include "qx/frame.h"

#include <unistd.h>
#include <sys/uio.h>

#include <fstream>

#include "qx/platform.h"

namespace qx {

int appendFrame(const std::string& path, uint32_t kind, uint32_t type, const void* payload,
                size_t length) {
  QxFrameHeader_t h;
  h.magic = QX_FRAME_MAGIC;
  h.kind = kind;
  h.type = type;
  h.pid = static_cast<uint32_t>(::getpid());
  h.length = length;
  // An empty payload sends the header part alone, so `payload` is not used when `length` is 0.
  struct iovec parts[2] = {{&h, sizeof h}, {const_cast<void*>(payload), length}};
  return appendRecordv(path, parts, length ? 2 : 1);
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
    // Only an end exactly between records is success, so an empty file yields no frames and true.
    // After a failure the frames read before it stay in `frames`.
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
