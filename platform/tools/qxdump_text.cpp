// How qxdump writes names, modes, times and sizes for a person.

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "qx/strings.h"
#include "qxdump.h"

namespace qxdump {

// Copies each printable character whole and writes any other byte as % and two uppercase hex
// digits, so byte 0x1B comes out as %1B.
std::string shownText(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    // A length of 0 means no printable character starts here; one byte is then escaped and the
    // scan resumes at the next.
    const size_t length = printableCharacterAt(text, at);
    if (length != 0) {
      out.append(text, at, length);
      at += length;
      continue;
    }
    // Unsigned, since a negative char would shift to a negative index into kHex.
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
  // A year too large for struct tm makes gmtime_r return null; the raw count of seconds is then
  // shown instead.
  if (gmtime_r(&t, &parts) == nullptr || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
    return std::to_string(seconds) + " s after 1970";
  return text;
}

std::string octalMode(uint64_t mode) {
  char text[16];
  // The mask drops the file type but keeps set-id and sticky bits: 0100644 gives "0644", 04755
  // gives "4755".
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
  // Decimal megabytes, not 1024-based: 1500000 bytes gives "1.5 MB".
  snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

std::string counted(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string perSecond(double count, double seconds) {
  // No elapsed time gives a rate of 0 instead of a division by zero.
  const double rate = seconds > 0 ? count / seconds : 0;
  char text[32];
  // 3 in 2 seconds gives "1.5", 37 in 3 gives "12".
  snprintf(text, sizeof text, rate >= 10 || rate == 0 ? "%.0f" : "%.1f", rate);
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
