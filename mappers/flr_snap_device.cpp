// Snapshot device descriptors and short snapshot names of the
// consistency-point mapper.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "mappers/FLRConsistencyPtMapper.h"
#include "qx/log.h"

namespace FlrSnapOS {

// Parses the text of a snapshot device into a descriptor, compares two descriptors and decodes
// short snapshot names. RDEV::init first resets the object, so nothing survives from an earlier
// text. It then takes either a local path, which it stats, or the "host:/path" form, which it cuts
// from left to right, stopping at the first part that is absent. The equality operator relies on
// the kind, isDevice and rdev set there. parseShortSnapName works without a descriptor and reads
// both of its numbers through readHex.
void RDEV::init(const std::string& text) {
  *this = RDEV();
  if (text.empty()) return;
  special = text;
  empty = false;

  if (text[0] == '/') {
    kind = 0;
    struct stat st;
    if (stat(text.c_str(), &st) != 0) {
      EvDebug().Error("FlrSnapOS::RDEV::init", "Failed to stat %s: %s", text.c_str(), strerror(errno));
      // A failed stat is logged but not fatal: zeroing st makes rdev below 0 instead of an
      // indeterminate value.
      memset(&st, 0, sizeof st);
    } else {
      isDevice = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
    }
    rdev = st.st_rdev;
    snapShortName = text.substr(text.rfind('/') + 1);
    return;
  }

  // For example "filer:/vol/v1/.snapshot/qxm_1a/d/f" gives host "filer", volume "v1",
  // snapShortName "qxm_1a" and pathInVolume "d/f".
  size_t colon = text.find(":/");
  if (colon == std::string::npos) return;
  kind = 1;
  host = text.substr(0, colon);
  remotePath = text.substr(colon + 1);
  static const std::string kVolume = "/vol/";
  if (remotePath.compare(0, kVolume.size(), kVolume) != 0) return;
  std::string rest = remotePath.substr(kVolume.size());
  size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    volume = rest;
    return;
  }
  volume = rest.substr(0, slash);
  rest = rest.substr(slash + 1);
  static const std::string kSnapshotDir = ".snapshot/";
  if (rest.compare(0, kSnapshotDir.size(), kSnapshotDir) != 0) {
    pathInVolume = rest;
    return;
  }
  rest = rest.substr(kSnapshotDir.size());
  slash = rest.find('/');
  if (slash == std::string::npos) {
    snapShortName = rest;
    return;
  }
  snapShortName = rest.substr(0, slash);
  pathInVolume = rest.substr(slash + 1);
}

bool operator==(const RDEV& a, const RDEV& b) {
  if (a.kind != b.kind) return false;
  // Two device nodes are equal by device number even under different names; in the other cases of
  // equal kind the text decides.
  if (a.kind == 0 && a.isDevice && b.isDevice) return a.rdev == b.rdev;
  return a.special == b.special;
}

}  // namespace FlrSnapOS

namespace {

// Reads the hexadecimal digits of `text` from `at` into `value`. Returns the
// position after them; `at` itself when there is none or the value does not
// fit 64 bits (then `ok` is false).
size_t readHex(const std::string& text, size_t at, uint64_t& value, bool& ok) {
  value = 0;
  size_t i = at;
  for (; i < text.size(); ++i) {
    int digit;
    char c = text[i];
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else break;
    // With the top four bits in use another shift would lose them, so sixteen significant digits
    // fit and a seventeenth fails; leading zeros cost nothing.
    if (value >> 60 != 0) {
      ok = false;
      return at;
    }
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  ok = i > at;
  return i;
}

}  // namespace

// "qxr_5f_2" gives SNAP_TYPE_REPLICATION, time 95 and second 2. The outputs are written only once
// the whole name is accepted, and each may be null.
bool FlrSnapMgr::parseShortSnapName(const std::string& name, SNAP_TYPE* type, uint64_t* time, uint64_t* second) {
  static const struct {
    const char* prefix;
    SNAP_TYPE type;
  } kPrefixes[] = {{"qxm_", SNAP_TYPE_MANUAL}, {"qxr_", SNAP_TYPE_REPLICATION}, {"qxc_", SNAP_TYPE_CONSISTENT}};
  const size_t kPrefixLength = 4;
  const SNAP_TYPE* found = nullptr;
  for (const auto& p : kPrefixes)
    if (name.compare(0, kPrefixLength, p.prefix) == 0) found = &p.type;
  if (found == nullptr) return false;

  bool ok = false;
  uint64_t timeValue = 0;
  size_t at = readHex(name, kPrefixLength, timeValue, ok);
  if (!ok) return false;
  uint64_t secondValue = 0;
  if (at < name.size()) {
    if (name[at] != '_') return false;
    uint64_t number = 0;
    at = readHex(name, at + 1, number, ok);
    if (!ok || at != name.size()) return false;
    secondValue = static_cast<uint32_t>(number);
  }
  if (type != nullptr) *type = *found;
  if (time != nullptr) *time = timeValue;
  if (second != nullptr) *second = secondValue;
  return true;
}
