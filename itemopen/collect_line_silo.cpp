// SILO collect lines: markers, fields, batches and volume-path lines.

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "CollectLine.h"
#include "qx/log.h"
#include "qx/strings.h"

namespace {

const size_t kSiloLineReserve = 3073;

// Reads one marker character. A line feed is left in the stream: the line
// ends there and has no further markers. Returns false when the stream fails.
bool readMarker(std::istream& collect, bool& flag) {
  int c = collect.peek();
  if (c == std::char_traits<char>::eof()) {
    collect.get();  // sets the failure state
    return false;
  }
  if (c == '\n') return true;
  collect.get();
  flag = (c == '*');
  return true;
}

// Hands out the front record of the batch.
int takeFrontRecord(std::list<SiloPathStruct>& siloPaths, SiloPathStruct& current,
                    std::string& line, int64_t& collectOffset) {
  current = siloPaths.front();
  siloPaths.pop_front();
  collectOffset = current.offset;
  line = current.path;
  return 1;
}

}  // namespace

int ReadSiloMarkers(std::istream& collect, bool (&starFlags)[3], bool* pipeFlag) {
  starFlags[0] = starFlags[1] = starFlags[2] = false;
  int c = collect.peek();
  if (c == std::char_traits<char>::eof()) {
    collect.get();
    return 0;
  }
  if (pipeFlag != nullptr) *pipeFlag = (c == '|');
  // A line that begins with '/' has no markers; its '/' belongs to the path.
  // Taken as a marker, it would leave a relative item path, resolved from
  // the worker's working directory: another file at that name there, or
  // none, never the item the line names.
  if (c == '/') return 1;
  if (c == '|' && pipeFlag != nullptr) {
    collect.get();
    return 1;
  }
  if (!readMarker(collect, starFlags[0])) return 0;
  if (!readMarker(collect, starFlags[1])) return 0;
  if (!readMarker(collect, starFlags[2])) return 0;
  return 1;
}

int ParseSiloLine(char* text, SiloPathStruct& record) {
  record.path.clear();
  record.volumePath.clear();
  record.volumePathLine = false;
  if (text == nullptr) return 1;
  char* save = nullptr;
  int field = 0;
  for (char* token = strtok_r(text, "?", &save); token != nullptr && field < 3;
       token = strtok_r(nullptr, "?", &save), ++field) {
    if (field == 0) record.path = token;
    else if (field == 1) record.volumePath = token;
  }
  return 1;
}

int ReadSiloCollectLine(std::istream& collect, std::string& line,
                        std::list<SiloPathStruct>& siloPaths, SiloPathStruct& current,
                        const SiloPathStruct& pending, bool (&starFlags)[3],
                        int64_t& collectOffset) {
  if (!siloPaths.empty()) return takeFrontRecord(siloPaths, current, line, collectOffset);
  // A stream that failed without reaching its end has lines left unread.
  if (collect.bad() || (collect.fail() && !collect.eof())) return -EIO;

  if (!pending.path.empty()) siloPaths.push_back(pending);

  std::string text;
  text.reserve(kSiloLineReserve);
  for (;;) {
    int64_t offset = static_cast<int64_t>(collect.tellg());
    if (!ReadSiloMarkers(collect, starFlags, nullptr)) break;
    if (!std::getline(collect, text)) break;
    FXString::TrimRight(text, "\n");
    if (text.find('\0') != std::string::npos) {
      // Parsed as a C string, the line would name the item before its NUL.
      QX_LOG(-1, 0, "%s", MalformedNulLineError(text).c_str());
      continue;
    }
    if (text.empty()) {
      // An empty line (or one of markers only) ends the batch; it never
      // becomes an item of its own.
      if (siloPaths.empty()) continue;
      break;
    }
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    SiloPathStruct record;
    ParseSiloLine(copy.data(), record);
    record.offset = offset;
    record.endOfVolume = starFlags[1];
    record.volumePathLine = starFlags[2];
    siloPaths.push_back(record);
  }

  if (siloPaths.empty()) return collect.bad() ? -EIO : 0;
  return takeFrontRecord(siloPaths, current, line, collectOffset);
}

int SendSiloVolumePathHeader(const std::string& volumePath, struct stat& statResults,
                             const std::function<int()>& populateHeader,
                             const std::function<int()>& sendHeader,
                             const std::function<int()>& sendEndOfFile) {
  const char* path = volumePath.c_str();
  QX_LOG(0, 0, "Populating header for path %s", path);
  time_t now = time(nullptr);
  statResults.st_mtime = now;
  statResults.st_ctime = now;
  statResults.st_mode = S_IFDIR | S_IRWXU;
  statResults.st_nlink = 1;

  if (populateHeader() != 0) {
    QX_LOG(0, 0, "Problem populating header for path %s", path);
    return 0;
  }
  if (sendHeader() != 0) {
    QX_LOG(0, 0, "Problem sending header for path %s", path);
    return 0;
  }
  if (sendEndOfFile() != 0) {
    QX_LOG(0, 0, "Problem sending EOF for path %s", path);
    return 0;
  }
  return 1;
}
