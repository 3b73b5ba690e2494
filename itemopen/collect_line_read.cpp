// Reading collect lines from a stream, a C file or the collect-file reader.

#include "CollectLine.h"

#include <cerrno>
#include <cstring>

#include "qx/error.h"
#include "qx/fsread.h"
#include "qx/log.h"
#include "qx/strings.h"

const char kRawDevicePrefix[] = "///device/";

namespace {

const size_t kRawDevicePrefixLength = sizeof(kRawDevicePrefix) - 1;
const int kDefaultLineBufferSize = 1024;

enum BoundedLine { kNoLine, kLineRead, kLineTooLong, kLineWithNul };

// Reads one line of `file` into `buffer` (`capacity` bytes) without its line
// feed and NUL-terminates it; `length` gets the bytes kept. A line that does
// not fit (its text is longer than capacity - 1 bytes) or holds a NUL byte
// is consumed whole and refused. kNoLine at the end of the file or on a read
// error (a line cut short by a read error is not a line).
BoundedLine readBoundedLine(FILE* file, char* buffer, size_t capacity, size_t& length) {
  length = 0;
  bool tooLong = false;
  bool nul = false;
  bool any = false;
  int c;
  flockfile(file);
  while ((c = getc_unlocked(file)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (c == '\0') nul = true;
    if (length + 1 < capacity)
      buffer[length++] = static_cast<char>(c);
    else
      tooLong = true;
  }
  funlockfile(file);
  buffer[length] = '\0';
  if (ferror(file)) {
    QX_LOG(-1, 0, "read failed, error=%s", strerror(errno));
    return kNoLine;
  }
  if (!any) return kNoLine;
  if (tooLong) return kLineTooLong;
  return nul ? kLineWithNul : kLineRead;
}

// Removes the raw-device prefix of `line`; true when it was there.
bool stripRawDevicePrefix(std::string& line) {
  if (line.compare(0, kRawDevicePrefixLength, kRawDevicePrefix) != 0) return false;
  line.erase(0, kRawDevicePrefixLength);
  return true;
}

}  // namespace

int ReadCollectLine(std::istream& collect, std::string& line, int32_t& rawDevice) {
  rawDevice = 0;
  line.clear();
  // A stream that failed without reaching its end (a read error, a failed
  // seek) has no next line to give: the rest of the file is not done.
  if (collect.bad() || (collect.fail() && !collect.eof())) return -EIO;
  do {
    if (!std::getline(collect, line)) return collect.bad() ? -EIO : 0;
    FXString::TrimRight(line, "\n");
  } while (line.empty());
  if (stripRawDevicePrefix(line)) rawDevice = 1;
  return 1;
}

int ReadCollectLine(FILE* file, char* buffer, int size, int32_t& rawDevice) {
  rawDevice = 0;
  const size_t capacity = size < 1 ? kDefaultLineBufferSize : static_cast<size_t>(size);
  if (file == nullptr || buffer == nullptr) return 0;
  size_t length = 0;
  for (;;) {
    const BoundedLine read = readBoundedLine(file, buffer, capacity, length);
    if (read == kNoLine) return 0;
    if (read == kLineRead) break;
    // A refused line never reaches the caller, not even in part: a cut
    // name, or the text after a NUL, would name another item.
    const std::string start(buffer, strnlen(buffer, length));
    if (read == kLineTooLong)
      QX_LOG(-1, 0, "Malformed collect line '%.64s...': longer than %zu bytes; refused", start.c_str(), capacity - 1);
    else
      QX_LOG(-1, 0, "%s", MalformedNulLineError(start).c_str());
  }
  if (strncmp(buffer, kRawDevicePrefix, kRawDevicePrefixLength) == 0) {
    memmove(buffer, buffer + kRawDevicePrefixLength, length - kRawDevicePrefixLength + 1);
    length -= kRawDevicePrefixLength;
    rawDevice = 1;
  }
  return 1;
}

int ReadCollectLine(CCollectFileReader* reader, std::string& line, int32_t& rawDevice) {
  line.clear();
  if (reader == nullptr) return -22;
  // The end is the reader's "no more data" answer to a read; whether it is
  // at the end is not asked first, since a reader whose last read failed
  // may well say so.
  for (;;) {
    CWuError result = reader->GetNextLine(line);
    if (result.IsError()) {
      if (FXErrorUtil::IsWin32(result, 259)) return 0;
      CWuError readError = reader->GetFileReadError();
      QX_LOG(-1, 0, "read failed, error=%s", readError.AsString().c_str());
      int32_t code = readError.GetErrorCode();
      if (code == 0) code = result.GetErrorCode();
      // Error codes are negative; a positive one is turned so that no read
      // error can pass for a line.
      return code < 0 ? code : (code > 0 ? -code : -1);
    }
    FXString::TrimRight(line, "\n");
    if (line.empty()) continue;
    if (stripRawDevicePrefix(line)) rawDevice = 1;
    return 1;
  }
}
