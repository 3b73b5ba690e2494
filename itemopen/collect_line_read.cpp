// Reading collect lines from a stream, a C file or the collect-file reader.

#include "CollectLine.h"

#include <cstring>

#include "qx/error.h"
#include "qx/fsread.h"
#include "qx/log.h"
#include "qx/strings.h"

const char kRawDevicePrefix[] = "///device/";

namespace {

const size_t kRawDevicePrefixLength = sizeof(kRawDevicePrefix) - 1;
const int kDefaultLineBufferSize = 1024;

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
  do {
    if (!std::getline(collect, line)) return 0;
    FXString::TrimRight(line, "\n");
  } while (line.empty());
  if (stripRawDevicePrefix(line)) rawDevice = 1;
  return 1;
}

int ReadCollectLine(FILE* file, char* buffer, int size, int32_t& rawDevice) {
  rawDevice = 0;
  int capacity = size < 1 ? kDefaultLineBufferSize : size;
  if (file == nullptr || buffer == nullptr) return 0;
  if (fgets(buffer, capacity, file) == nullptr || buffer[0] == '\0') return 0;
  if (size > 0) buffer[size - 1] = '\0';

  size_t length = strlen(buffer);
  if (buffer[length - 1] != '\n' && length + 1 == static_cast<size_t>(capacity)) {
    // The buffer filled before the line ended. Unless the line ends right
    // here, the rest would come back as a line of its own naming another
    // item: consume the whole line and refuse it.
    int c = fgetc(file);
    if (c != EOF && c != '\n') {
      while (c != EOF && c != '\n') c = fgetc(file);
      QX_LOG(-1, 0, "Collect line longer than %d bytes skipped: '%.64s...'", capacity - 1, buffer);
      buffer[0] = '\0';
      return -1;
    }
  }

  if (strncmp(buffer, kRawDevicePrefix, kRawDevicePrefixLength) == 0) {
    memmove(buffer, buffer + kRawDevicePrefixLength, length - kRawDevicePrefixLength + 1);
    length -= kRawDevicePrefixLength;
    rawDevice = 1;
  }
  if (length > 0 && buffer[length - 1] == '\n') buffer[length - 1] = '\0';
  return 1;
}

int ReadCollectLine(CCollectFileReader* reader, std::string& line, int32_t& rawDevice) {
  line.clear();
  if (reader == nullptr) return -22;
  while (!reader->IsEndOfFile()) {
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
  return 0;
}
