// The prefix name mapper of file-system paths.

#include "OZUNameMapper.h"

#include <algorithm>
#include <cstring>

FSOZUNameMapper::mapperString::mapperString(const char* source) : text(nullptr), len(0) {
  if (source != nullptr) assign(source, static_cast<int>(strlen(source)));
}

FSOZUNameMapper::mapperString::mapperString(const mapperString& other) : text(nullptr), len(0) {
  if (other.len > 0 && other.text != nullptr) assign(other.text, other.len);
}

FSOZUNameMapper::mapperString& FSOZUNameMapper::mapperString::operator=(const mapperString& other) {
  if (this == &other) return *this;
  delete[] text;
  text = nullptr;
  len = 0;
  if (other.len > 0 && other.text != nullptr) assign(other.text, other.len);
  return *this;
}

FSOZUNameMapper::mapperString::~mapperString() { delete[] text; }

void FSOZUNameMapper::mapperString::assign(const char* source, int length) {
  text = new char[length + 1];
  memcpy(text, source, length);
  text[length] = '\0';
  len = length;
}

bool FSOZUNameMapper::mapCompare(const Pair& a, const Pair& b) {
  return strcmp(a.first.c_str(), b.first.c_str()) < 0;
}

void FSOZUNameMapper::add(const char* from, const char* to) {
  if (from == nullptr || to == nullptr || *from == '\0' || *to == '\0') return;
  std::string fromText(from);
  std::string toText(to);
  if (fromText.back() != '/') fromText += '/';
  if (toText.back() != '/') toText += '/';
  if (fromText == toText) return;
  for (const Pair& pair : items)
    if (fromText == pair.first.c_str()) return;
  items.emplace_back(mapperString(fromText.c_str()), mapperString(toText.c_str()));
  std::sort(items.begin(), items.end(), mapCompare);
}

bool FSOZUNameMapper::mapName(const char* path, std::string& out, bool* found) {
  out = path != nullptr ? path : "";
  size_t pathLength = out.size();

  // Every `from` ends in '/', so a byte prefix is a prefix at a component
  // boundary; the path that is `from` without its '/' is covered too. Of the
  // pairs that cover the path, the longest `from` wins. The first in byte
  // order would let the pair of "/" (or of any volume) shadow the pairs of
  // the volumes mounted beneath it: their items would be read from the
  // outer volume's snapshot, where they are missing (passed over as gone,
  // or failed) or where another file stands at their name (wrong data
  // backed up under their names).
  const Pair* best = nullptr;
  size_t bestCompared = 0;
  for (const Pair& pair : items) {
    size_t n = static_cast<size_t>(pair.first.len);
    size_t compared = (pathLength + 1 == n) ? n - 1 : n;
    if (pathLength < compared) continue;
    if (out.compare(0, compared, pair.first.text, compared) != 0) continue;
    if (best == nullptr || compared > bestCompared) {
      best = &pair;
      bestCompared = compared;
    }
  }

  bool matched = best != nullptr;
  if (matched) out = std::string(best->second.c_str()) + out.substr(bestCompared);
  if (found != nullptr) *found = matched;
  return matched;
}

std::string FSOZUNameMapper::mapName(const char* path, bool* found) {
  std::string out;
  // Through the virtual table, so a subclass's prefix rule applies here too.
  OZUNameMapper* self = this;
  self->mapName(path, out, found);
  return out;
}
