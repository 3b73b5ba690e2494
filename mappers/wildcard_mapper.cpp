// The wildcard proxy mapper: content pairs read and expanded, and
// translation through the first covering pair in key order.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "PathPrefix.h"
#include "mappers/WildCardContentMapper.h"
#include "qx/appconfig.h"
#include "qx/files.h"
#include "qx/pathmatch.h"
#include "qx/strings.h"

namespace {

const char kPrepareTag[] = "WildCardContentMapper::PrepareList";
// Marks a wildcard in a content part written with escaped separators.
const char kEscapedSeparators[] = "\\/\\/";
// Between the two paths of an output line.
const char kOutputSeparator = 0x15;

bool isProxyHostAppType(unsigned long appType) { return appType == 25 || appType == 40 || appType == 87; }

// True when `text` holds a character that starts a pattern.
bool hasPatternChar(const std::string& text) { return text.find_first_of("*?[") != std::string::npos; }

void removeOneTrailingSlash(std::string& text) {
  if (!text.empty() && text.back() == '/') text.pop_back();
}

// A content part without backslashes and trailing '/'.
std::string cleanPart(std::string part) {
  part.erase(std::remove(part.begin(), part.end(), '\\'), part.end());
  FXString::TrimRight(part, "/");
  return part;
}

// `text` up to its first line feed or tab.
std::string cutAtLineEnd(const std::string& text) { return text.substr(0, text.find_first_of("\n\t")); }

// Copies `text` into a caller's buffer of `size` bytes, cut to size - 1
// characters and terminated; nothing for a buffer without room.
void copyBounded(const char* text, char* out, int size) {
  if (text == nullptr || out == nullptr || size <= 0) return;
  size_t n = strnlen(text, static_cast<size_t>(size) - 1);
  memmove(out, text, n);
  out[n] = '\0';
}

}  // namespace

bool hasWildCard(const std::string& text) {
  if (text.find_first_of("*?") != std::string::npos) return true;
  return text.find('[') != std::string::npos && text.find(']') != std::string::npos;
}

WildCardContentMapper::WildCardContentMapper() : WildCardContentMapper(nullptr) {}

WildCardContentMapper::WildCardContentMapper(FILE* outFile)
    : mOutFile(outFile), mDir(nullptr), mDirEntry(nullptr), mDirErrno(0) {}

WildCardContentMapper::~WildCardContentMapper() {
  if (mDir != nullptr) closedir(mDir);
}

int WildCardContentMapper::initialize(const char* idText) {
  static const char* const tag = "WildCardContentMapper::initialize";
  ApplicationId app(idText != nullptr ? idText : "");
  if (idText == nullptr || app.getApplicationId(nullptr) != 0) {
    mLog.Error(tag, "Failed to get ApplicationId. idString[%s]", idText != nullptr ? idText : "");
    return 0;
  }
  unsigned long appType = app.getAppType(nullptr);
  mEnabled = isProxyHostAppType(appType) ? initProxyHostAppTypeForWildCards(&app) : false;
  mLog.Debug(tag, "%s", mEnabled ? "Proxy Enabled" : "Proxy Disabled");
  return mEnabled ? 1 : 0;
}

bool WildCardContentMapper::initProxyHostAppTypeForWildCards(ApplicationId* app) {
  static const char* const tag = "WildCardContentMapper::initProxyHostAppTypeForWildCards";
  mLog.Debug(tag, "Entering initProxyHostAppTypeForWildCards");
  Subclient* subclient = app != nullptr ? app->getSubclient(nullptr) : nullptr;
  if (subclient == nullptr) {
    mLog.Error(tag, "AppManager get of Subclient config failed");
    return false;
  }
  int count = 0;
  for (const std::string& line : subclient->getBackupContent()) {
    size_t at = line.find(mDelimiter);
    if (at == std::string::npos) {
      mLog.Debug(tag, "Failed to find Delimiter in [%s]", line.c_str());
      continue;
    }
    ++count;
    std::string first = line.substr(0, at);
    std::string second = line.substr(at + 1);
    bool wildcard = first.find(kEscapedSeparators) != std::string::npos ||
                    second.find(kEscapedSeparators) != std::string::npos || hasWildCard(first) ||
                    hasWildCard(second);
    removeOneTrailingSlash(first);
    removeOneTrailingSlash(second);
    CheckIfContentIsWithWildChars(first, second, mProxyToHostMap, wildcard);
  }
  return count > 0;
}

namespace {

// Splits a cleaned content part into its parent (the components before the
// last, each after a '/') and its last component. False (with the error in
// the log) when it has no component, or when, with `wildcard`, a component
// before the last holds a pattern character. `side` names the part in the
// log ("proxy" or "host"); the proxy side's parents are checked to exist.
bool splitPart(const EvDebug& log, const std::string& part, const char* side, bool wildcard, std::string& parent,
               std::string& pattern) {
  std::vector<std::string> components;
  if (Tokenize(part, components, "/") == 0) {
    log.Error(kPrepareTag, "ERROR:%s path [%s] has no path component", side, part.c_str());
    return false;
  }
  pattern = components.back();
  components.pop_back();
  parent.clear();
  const bool proxySide = strcmp(side, "proxy") == 0;
  for (const std::string& component : components) {
    if (hasPatternChar(component) && wildcard) {
      log.Error(kPrepareTag, "ERROR:%s path %s contains extra wildcard pattern %s other than last token", side,
                part.c_str(), component.c_str());
      return false;
    }
    parent += "/" + component;
    if (proxySide && access_utf(parent.c_str(), F_OK) != 0)
      log.Debug(kPrepareTag, "WARNING:proxy path %s is not accessible", parent.c_str());
  }
  return true;
}

}  // namespace

int WildCardContentMapper::CheckIfContentIsWithWildChars(std::string first, std::string second,
                                                         std::map<std::string, std::string>& map, bool wildcard) {
  const std::string firstAsGiven = first;
  const std::string secondAsGiven = second;
  second = cleanPart(second);
  mLog.Debug(kPrepareTag, "ProxyPath is %s", second.c_str());
  first = cleanPart(first);
  mLog.Debug(kPrepareTag, "HostPath is %s", first.c_str());

  std::string secondParent, secondPattern, firstParent, firstPattern;
  if (!splitPart(mLog, second, "proxy", wildcard, secondParent, secondPattern)) return -2;
  if (!splitPart(mLog, first, "host", wildcard, firstParent, firstPattern)) return -2;
  mLog.Debug(kPrepareTag, "Parent = %s Pattern %s", secondParent.c_str(), secondPattern.c_str());

  const bool secondWild = hasPatternChar(secondPattern);
  const bool firstWild = hasPatternChar(firstPattern);
  bool disagree = secondWild && firstWild && wildcard ? secondPattern != firstPattern
                                                      : (secondWild && !firstWild) || (firstWild && !secondWild && wildcard);
  if (disagree) {
    mLog.Error(kPrepareTag, "ERROR:proxy pattern %s and host patter %s does not match", secondPattern.c_str(),
               firstPattern.c_str());
    return -2;
  }

  auto add = [this, &map](const std::string& key, const std::string& value, bool output) {
    map[key] = value;
    if (output) writePair(key, value);
    mLog.DebugLvl(kPrepareTag, 2, "Map: mProxyToHostMap[%s] = %s", key.c_str(), value.c_str());
  };

  if (secondWild && wildcard) {
    std::list<std::string> found;
    wcDirnames(secondParent, secondPattern, found, nullptr);
    found.sort();
    // Two patterns in the first component ("/a*" on both sides) leave both
    // parents empty. Their pair is not added: an empty base is a prefix of
    // every path and, first in key order, the first covering pair of every
    // translation, so every path would keep its own name instead of going
    // through the pair that covers it ("/p/dir/f" staying "/p/dir/f" beside
    // the pair "/h/dir" to "/p/dir"); the path lists would hold an empty
    // path too.
    if (!firstParent.empty() || !secondParent.empty()) add(firstParent, secondParent, false);
    for (const std::string& path : found) add(firstParent + path.substr(secondParent.size()), path, true);
    return 0;
  }
  add(firstAsGiven, secondAsGiven, true);
  return 0;
}

int WildCardContentMapper::wcDirnames(std::string& parent, std::string& pattern, std::list<std::string>& found,
                                      EvEvent*) {
  static const char* const tag = "WildCardContentMapper::wcDirnames";
  TPathMatch matcher;
  matcher.caseSensitive();
  matcher.setEscape('\\');
  matcher.setDelimiter('/');
  mLog.Debug(tag, "wcDirnames: scanning for pattern '%s' in folder '%s'", pattern.c_str(), parent.c_str());
  if (matcher.compile(pattern, 1, 0) != 0) {
    mLog.Error(tag, "wcDirnames: cannot initialize wild card '%s', parent='%s'\n", pattern.c_str(), parent.c_str());
    return -1;
  }
  const std::string directory = parent.empty() ? "/" : parent;
  mDir = opendir_utf(directory.c_str());
  if (mDir == nullptr) {
    mDirErrno = errno;
    mLog.Error(tag, "wcDirnames: cannot read '%s', code %d\n", parent.c_str(), mDirErrno);
    return -1;
  }
  mDirErrno = 0;
  while (const char* name = wcDirnameRead(nullptr)) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (matcher.match(name) == 1) found.push_back(parent + "/" + name);
  }
  closedir(mDir);
  mDir = nullptr;
  mDirEntry = nullptr;
  if (mDirErrno != 0) {
    mLog.Error(tag, "wcDirnames: cannot read '%s', code %d\n", parent.c_str(), mDirErrno);
    return -1;
  }
  return 0;
}

char* WildCardContentMapper::wcDirnameRead(EvEvent*) {
  if (mDir == nullptr) {
    mDirErrno = EBADF;
    return nullptr;
  }
  errno = 0;
  mDirEntry = readdir(mDir);
  if (mDirEntry == nullptr) {
    mDirErrno = errno;
    return nullptr;
  }
  return mDirEntry->d_name;
}

void WildCardContentMapper::writePair(const std::string& key, const std::string& value) {
  if (mOutFile != nullptr) fprintf(mOutFile, "%s%c%s\n", key.c_str(), kOutputSeparator, value.c_str());
}

// ---- translation -----------------------------------------------------------

bool WildCardContentMapper::coveringPair(const std::string& path, bool byValue, std::string& value,
                                         std::string& key) {
  const char* tag = byValue ? "WildCardContentMapper::GetPathFromHost" : "WildCardContentMapper::GetPathFromProxy";
  // The first pair in key order that covers the path wins, not the one
  // that covers most of it: the pairs a wildcard line adds lie below the
  // parent pair and translate alike through either.
  for (const auto& pair : mProxyToHostMap) {
    const std::string& base = byValue ? pair.second : pair.first;
    if (pathPrefixLength(path, base) != std::string::npos) {
      value = pair.second;
      key = pair.first;
      return true;
    }
    if (!base.empty() && path.compare(0, base.size(), base) == 0)
      mLog.DebugLvl(tag, 3, "%s", byValue ? "Its a child... Nothing. Just continue" : "Nothing. Just Going to continue");
  }
  return false;
}

int WildCardContentMapper::GetPathFromHost(std::string path, std::string& value, std::string& key) {
  return coveringPair(path, true, value, key) ? 0 : -1;
}

int WildCardContentMapper::GetPathFromProxy(std::string path, std::string& value, std::string& key) {
  if (hasPatternChar(path)) return -1;
  return coveringPair(path, false, value, key) ? 0 : -1;
}

std::string WildCardContentMapper::joinBase(const std::string& base, const std::string& in, size_t covered) {
  std::string rest = in.substr(std::min(covered, in.size()));
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  std::string out = base + "/" + rest;
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

int WildCardContentMapper::MakeProxyPathFromHostPath(const std::string& in, std::string& out) {
  std::string value, key;
  if (IsEnabled() != 1 || in.empty()) {
    mLastError = "Mapping not enabled or bad input parameter";
  } else if (GetPathFromHost(in, value, key) != 0) {
    mLastError = "Failed to look up host/proxy base";
  } else {
    out = joinBase(cutAtLineEnd(key), in, pathPrefixLength(in, value));
    return 0;
  }
  out = in;
  return -2;
}

int WildCardContentMapper::MakeHostPathFromProxyPath(const std::string& in, std::string& out) {
  std::string value, key;
  if (IsEnabled() != 1 || in.empty()) {
    mLastError = "Mapping not enabled or Bad Parameter";
    mLog.Error("WildCardContentMapper::MakeHostPathFromProxyPath", "ERROR_CANT_CONVERT_PROXY_TO_HOST");
  } else if (GetPathFromProxy(in, value, key) != 0) {
    mLastError = "Failed to look up host/proxy base";
  } else {
    out = joinBase(cutAtLineEnd(value), in, pathPrefixLength(in, key));
    return 0;
  }
  out = in;
  return -2;
}

int WildCardContentMapper::MakeProxyPathFromHostPath(const char* in, char* out, int size) {
  if (IsEnabled() != 1 || in == nullptr || out == nullptr) {
    mLastError = "Mapping not enabled or bad input parameter";
    copyBounded(in, out, size);
    return -2;
  }
  std::string result;
  int rc = MakeProxyPathFromHostPath(std::string(in), result);
  if (rc == 0 && (size <= 0 || result.size() >= static_cast<size_t>(size))) {
    mLastError = "Translated path does not fit the output buffer";
    rc = -2;
  }
  copyBounded(rc == 0 ? result.c_str() : in, out, size);
  return rc;
}

int WildCardContentMapper::MakeHostPathFromProxyPath(const char* in, char* out, int size) {
  if (IsEnabled() != 1 || in == nullptr || out == nullptr) {
    mLastError = "Mapping not enabled or Bad Parameter";
    mLog.Error("WildCardContentMapper::MakeHostPathFromProxyPath", "ERROR_CANT_CONVERT_PROXY_TO_HOST");
    return -2;
  }
  std::string result;
  int rc = MakeHostPathFromProxyPath(std::string(in), result);
  if (rc == 0 && (size <= 0 || result.size() >= static_cast<size_t>(size))) {
    mLastError = "Translated path does not fit the output buffer";
    rc = -2;
  }
  copyBounded(rc == 0 ? result.c_str() : in, out, size);
  return rc;
}
