// Sort keys of stub-candidate lists and indexing dumps.

#include "jobdriver/CollectSortKeys.h"

#include <cstdio>

#include "qx/log.h"

namespace {

// Cuts `s` at its last occurrence of `c`; false when there is none.
bool cutAtLast(std::string& s, char c) {
  const size_t at = s.rfind(c);
  if (at == std::string::npos) return false;
  s.erase(at);
  return true;
}

}  // namespace

// Cuts from the right, so separators inside the name survive: "|/a:b:5|x|y" becomes "/a:b:5" and
// then "/a:b". An empty line leaves `name` as it was.
void BatchSortStubCollect::GetFileName(const std::string& line, std::string& name) {
  if (line.empty()) return;
  std::string s = line;
  bool recognised = cutAtLast(s, '|');
  if (recognised) {
    if (!s.empty() && s[0] == '|') s.erase(0, 1);
    recognised = cutAtLast(s, '|') && cutAtLast(s, ':');
  }
  // An unrecognised line still gets a key: whatever the cuts so far have left of it.
  if (!recognised) QX_LOG(1, 0, "Skipping unrecognized entry '%s'", s.c_str());
  name = s;
}

int BatchSortStubCollect::cmpFunc(const void* a, const void* b) {
  std::string keyA, keyB;
  GetFileName(static_cast<const char*>(a), keyA);
  GetFileName(static_cast<const char*>(b), keyB);
  return Sortable::cmpFunc(keyA.c_str(), keyB.c_str());
}

// Takes what lies between the first and the last quote, so quotes within the name stay. Without a
// quote `name` is untouched, which means an empty key in cmpFunc.
void BatchSortIndexingDump::GetFileName(const std::string& line, std::string& name) {
  if (line.empty()) return;
  const size_t first = line.find('"');
  if (first == std::string::npos) {
    printf("Skipping unrecognized entry %s\n", line.c_str());
    return;
  }
  const size_t last = line.rfind('"');
  // With a single quote `last` equals `first`, and the unsigned length would wrap around without
  // this test.
  name = line.substr(first + 1, last > first ? last - first - 1 : 0);
}

int BatchSortIndexingDump::cmpFunc(const void* a, const void* b) {
  std::string keyA, keyB;
  GetFileName(static_cast<const char*>(a), keyA);
  GetFileName(static_cast<const char*>(b), keyB);
  return Sortable::cmpFunc(keyA.c_str(), keyB.c_str());
}
