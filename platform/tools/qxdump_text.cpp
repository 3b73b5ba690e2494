// How qxdump writes names, modes, times and sizes for a person.

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "qx/strings.h"
#include "qxdump.h"

namespace qxdump {

namespace {

// The length of the UTF-8 sequence at `at` that a terminal shows as one
// printable character; 0 when the byte there must be escaped (a control
// character, a byte that starts no valid sequence, a C1 control or a line
// or paragraph separator).
size_t printableAt(const std::string& text, size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c < 0x20 || c == 0x7F) return 0;
  if (c < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[at + i]);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
  }
  if (c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) return 0;  // C1 controls
  if (c == 0xE2 && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
      (static_cast<unsigned char>(text[at + 2]) == 0xA8 || static_cast<unsigned char>(text[at + 2]) == 0xA9))
    return 0;  // line and paragraph separators
  return length;
}

}  // namespace

std::string shownText(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t length = printableAt(text, at);
    if (length != 0) {
      out.append(text, at, length);
      at += length;
      continue;
    }
    const unsigned char byte = static_cast<unsigned char>(text[at++]);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

std::string shownName(const std::string& name) { return shownText(encodeEscapeChars(name)); }

std::string utcTime(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts;
  char text[64];
  if (gmtime_r(&t, &parts) == nullptr || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
    return std::to_string(seconds) + " s after 1970";
  return text;
}

std::string octalMode(uint64_t mode) {
  char text[16];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

const char* kindOfMode(uint64_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return "file";
    case S_IFDIR: return "directory";
    case S_IFLNK: return "symlink";
    case S_IFIFO: return "fifo";
    case S_IFSOCK: return "socket";
    case S_IFCHR: return "char device";
    case S_IFBLK: return "block device";
    default: return "other";
  }
}

std::string megabytes(uint64_t bytes) {
  char text[32];
  snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

std::string killedWriterText(const qx::ArchiveFileStatus& status) {
  std::string text = "its writer, pid " + std::to_string(status.killedWriter) +
                     ", was killed with it open: marked after its " + std::to_string(status.cutAfterRecords) +
                     " whole records";
  if (status.cutBytes != 0)
    text += "; the " + std::to_string(status.cutBytes) + " bytes of the record it was writing were cut away";
  return text;
}

}  // namespace qxdump
