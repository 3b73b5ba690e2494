// The content-mapper base: path pairs from the subclient's content and
// translation through the most specific pair.

#include "mappers/ContentMapper.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "PathPrefix.h"
#include "qx/appconfig.h"
#include "qx/strings.h"

namespace {

// Application types of proxy-host backups, whose content lines are pairs.
bool isProxyHostAppType(unsigned long appType) {
  return appType == 25 || appType == 40 || appType == 87;
}

// A content part without blanks around it and without one trailing '/'
// (the root stays "/").
std::string cleanContentPart(std::string part) {
  // Blanks go first so that the slash test sees the real last character: " /data/ " becomes
  // "/data". Only one slash is removed, so "/data//" becomes "/data/".
  FXString::TrimWhiteSpace(part);
  if (part.size() > 1 && part.back() == '/') part.pop_back();
  return part;
}

// Copies `text` into a caller's buffer of `size` bytes. False when it does
// not fit (the buffer then holds an empty text when it has room for one).
bool copyOut(const std::string& text, char* out, int size) {
  if (out == nullptr || size <= 0) return false;
  // The terminator needs a byte too, so an 8-character path requires a size of at least 9. A
  // longer text is refused rather than cut, as a shortened path would name something else.
  if (text.size() + 1 > static_cast<size_t>(size)) {
    out[0] = '\0';
    return false;
  }
  memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

// Translation is refused until initialize enables it. The delimiter splits each content line into
// its collect path and its local path.
ContentMapper::ContentMapper()
    : mEnabled(false), mHivemarkId(0), mClientId(0), mDelimiter('|') {}

ContentMapper::~ContentMapper() {}

// Returns 1 only for a proxy-host type with at least one usable pair. Any other application type
// gives 0 just as a failure does, so the caller must read 0 as "no mapping" and not as an error.
int ContentMapper::initialize(const char* text) {
  static const char* const tag = "ContentMapper::initialize";
  ApplicationId app(text != nullptr ? text : "");
  if (text == nullptr || app.getApplicationId(nullptr) != 0) {
    mLog.Error(tag, "Failed to get ApplicationId. idString[%s]", text != nullptr ? text : "");
    return 0;
  }
  unsigned long appType = app.getAppType(nullptr);
  mEnabled = isProxyHostAppType(appType) ? initProxyHostAppType(&app) : false;
  mLog.Debug(tag, "%s", mEnabled ? "Proxy Enabled" : "Proxy Disabled");
  return mEnabled ? 1 : 0;
}

// Unusable lines are logged and skipped, not treated as fatal. One good line is enough for
// success.
bool ContentMapper::initProxyHostAppType(ApplicationId* app) {
  static const char* const tag = "ContentMapper::initProxyHostAppType";
  if (app == nullptr) return false;
  Subclient* subclient = app->getSubclient(nullptr);
  if (subclient == nullptr) {
    mLog.Error(tag, "AppManager get of Subclient config failed");
    return false;
  }
  int count = 0;
  for (const std::string& line : subclient->getBackupContent()) {
    // The split is at the first delimiter, so a later one stays part of the local path. "/src/ |
    // /mnt/a" gives the pair "/src" and "/mnt/a".
    size_t at = line.find(mDelimiter);
    if (at == std::string::npos) {
      mLog.Debug(tag, "Failed to find Delimiter in [%s]", line.c_str());
      continue;
    }
    std::string collectPath = cleanContentPart(line.substr(0, at));
    std::string localPath = cleanContentPart(line.substr(at + 1));
    if (collectPath.empty() || localPath.empty()) {
      mLog.Error(tag, "Content line [%s] lacks a path on one side of the delimiter", line.c_str());
      continue;
    }
    addPair(collectPath, localPath);
    ++count;
  }
  return count > 0;
}

std::map<std::string, std::string>::const_iterator ContentMapper::findByLocalPath(
    const std::string& path, size_t* prefixLength) const {
  // The map is keyed by collect path, so looking up a local path has to match against the values,
  // which kBaseIsValue selects.
  return findLongestPathPrefix(mProxyToHostMap, path, prefixLength, kBaseIsValue);
}

void ContentMapper::addPair(const std::string& collectPath, const std::string& localPath) {
  // A collect path occurs once in the map: a second line with the same one replaces the earlier
  // local path.
  mProxyToHostMap[collectPath] = localPath;
  mLog.DebugLvl("ContentMapper::addPair", 2, "Map: mProxyToHostMap[%s] = %s", collectPath.c_str(),
                localPath.c_str());
}

// Matches the path against the map's keys and puts the paired value in place of the matched base.
// With the pair "/src" and "/mnt/a", "/src/x" becomes "/mnt/a/x". Failure gives -2, an empty
// result and a reason in mLastError.
int ContentMapper::MakeHostPathFromProxyPath(const std::string& proxy, std::string& host) {
  // The output is cleared before the input is read, so the two arguments must not be the same
  // string.
  host.clear();
  if (!mEnabled || proxy.empty()) {
    mLastError = "Mapping not enabled or Bad Parameter";
    return -2;
  }
  size_t length = 0;
  auto it = findLongestPathPrefix(mProxyToHostMap, proxy, &length);
  if (it == mProxyToHostMap.end()) {
    mLastError = "Failed to look up host/proxy base";
    return -2;
  }
  host = joinPathRest(it->second, proxy.substr(length));
  return 0;
}

// The reverse direction: the base is matched among the values and replaced by its key, so
// "/mnt/a/x" becomes "/src/x". Input and output must again be different strings.
int ContentMapper::MakeProxyPathFromHostPath(const std::string& host, std::string& proxy) {
  proxy.clear();
  if (!mEnabled || host.empty()) {
    mLastError = "Mapping not enabled or bad input parameter";
    return -2;
  }
  size_t length = 0;
  auto best = findByLocalPath(host, &length);
  if (best == mProxyToHostMap.end()) {
    mLastError = "Failed to look up host/proxy base";
    return -2;
  }
  proxy = joinPathRest(best->first, host.substr(length));
  return 0;
}

int ContentMapper::MakeProxyPathFromHostPath(const char* host, char* out, int size) {
  std::string result;
  // A null path becomes an empty one, which the string overload rejects with -2.
  int rc = MakeProxyPathFromHostPath(std::string(host != nullptr ? host : ""), result);
  return handOut(rc, result, out, size);
}

int ContentMapper::MakeHostPathFromProxyPath(const char* proxy, char* out, int size) {
  std::string result;
  int rc = MakeHostPathFromProxyPath(std::string(proxy != nullptr ? proxy : ""), result);
  return handOut(rc, result, out, size);
}

// Shared end of both buffer overloads. A failed translation empties the buffer and passes its code
// on; a result that does not fit also leaves it empty and returns -2, so no partial path is handed
// out.
int ContentMapper::handOut(int rc, const std::string& result, char* out, int size) {
  if (rc != 0) {
    copyOut("", out, size);
    return rc;
  }
  if (!copyOut(result, out, size)) {
    mLastError = "Translated path does not fit the output buffer";
    return -2;
  }
  return 0;
}

// Replaces all pairs at once but leaves mEnabled alone, so loading a map does not by itself switch
// translation on.
void ContentMapper::SetSourceToLocalMap(const std::map<std::string, std::string>& map) {
  mProxyToHostMap = map;
}

const std::map<std::string, std::string>& ContentMapper::GetSourceToLocalMap() {
  return mProxyToHostMap;
}

// Adds to the existing pairs instead of replacing them, and like SetSourceToLocalMap does not
// enable translation. Returns the number of accepted lines, where a repeated collect path counts
// each time, or -1 for a null list.
int ContentMapper::SetProxyToHostMap(std::list<std::string>* lines) {
  if (lines == nullptr) return -1;
  int added = 0;
  for (const std::string& line : *lines) {
    size_t at = line.find(mDelimiter);
    if (at == std::string::npos) continue;
    std::string collectPath = cleanContentPart(line.substr(0, at));
    std::string localPath = cleanContentPart(line.substr(at + 1));
    if (collectPath.empty() || localPath.empty()) continue;
    addPair(collectPath, localPath);
    ++added;
  }
  return added;
}

int ContentMapper::GetHostPathsForDirChange(std::list<std::string>* out) {
  return GetProxyPathList(out);
}

int ContentMapper::GetHostPathList(std::list<std::string>* out) {
  if (out == nullptr) return -1;
  // Paths are appended without clearing the caller's list, in the order of their collect paths. A
  // local path shared by two pairs appears twice.
  for (const auto& pair : mProxyToHostMap) out->push_back(pair.second);
  return 0;
}

int ContentMapper::GetProxyPathList(std::list<std::string>* out) {
  if (out == nullptr) return -1;
  for (const auto& pair : mProxyToHostMap) out->push_back(pair.first);
  return 0;
}

int ContentMapper::GetHostAndProxyFromHostPath(std::string path, std::string& host,
                                               std::string& proxy) {
  return pairCovering(path, kBaseIsValue, host, proxy);
}

int ContentMapper::GetHostAndProxyFromProxyPath(std::string path, std::string& host,
                                                std::string& proxy) {
  return pairCovering(path, kBaseIsKey, host, proxy);
}

// Reports the two bases of the matching pair, not a translated path. It does not look at mEnabled,
// and on -1 both outputs keep their old values.
int ContentMapper::pairCovering(const std::string& path, PathBaseSide side, std::string& host,
                                std::string& proxy) const {
  auto it = findLongestPathPrefix(mProxyToHostMap, path, nullptr, side);
  if (it == mProxyToHostMap.end()) return -1;
  host = it->second;
  proxy = it->first;
  return 0;
}

// Reads one byte at a time so that nothing after the newline is taken from the descriptor and the
// next call starts at the next line. Returns the stored length; 0 stands for an empty line as well
// as for end of input, and -1 for bad arguments or a read error.
int ContentMapper::ProxyReadLine(int fd, char* buffer, int size) {
  if (fd < 0 || buffer == nullptr || size <= 0) return -1;
  int length = 0;
  for (;;) {
    char c;
    ssize_t got = read(fd, &c, 1);
    if (got < 0) {
      // A signal that interrupts the read is no error; the same byte is tried again.
      if (errno == EINTR) continue;
      buffer[length] = '\0';
      return -1;
    }
    if (got == 0 || c == '\n') break;
    // One byte stays reserved for the terminator. The rest of a long line is read and dropped:
    // with size 4, "abcdef" is stored as "abc" and 3 is returned.
    if (length + 1 < size) buffer[length++] = c;
  }
  buffer[length] = '\0';
  return length;
}

int ContentMapper::ProxyStripEOL(std::string& line) {
  // Any run of carriage returns and newlines at the end is removed in place, so lines ending in
  // "\r\n" are handled too.
  FXString::TrimRight(line, "\r\n");
  return static_cast<int>(line.size());
}
