// Small file-scope routines shared by the item openers and the senders:
// cluster type names, error texts, digit parsing, length ordering and a C
// string copy.

#include <cstdlib>
#include <cstring>
#include <string>

#include "MerrowFile.h"

// fsType is cleared first, so only types 3, 4, 11 and 13 leave a value in it. Type 5 returns
// "winfs" as the name with fsType empty, and unlisted numbers such as 10 give "Unknown".
std::string DistributedAppsClusterTypeName(int type, std::string& fsType) {
  fsType.clear();
  switch (type) {
    case 1: return "Greenplum";
    case 2: return "Hadoop";
    case 3: fsType = "gpfs"; return "GPFS";
    case 4: fsType = "nfs"; return "UXFS";
    case 5: return "winfs";
    case 6:
    case 7: return "solr";
    case 8: return "MongoDB";
    case 9: return "Cassandra";
    case 11: fsType = "fuse.glusterfs"; return "GLUSTERFS";
    case 13: fsType = "lustre"; return "LUSTREFS";
    default: return "Unknown";
  }
}

const char* myStrError(int errnum) {
  const char* text = std::strerror(errnum);
  return text != nullptr ? text : "unknown error";
}

// Parsing stops at the first character that is not a digit: "12ab" gives 12, while "-5" and " 7"
// give 0. Too large a number wraps modulo 2^64 without any sign.
uint64_t my_atoull(const char* text) {
  uint64_t value = 0;
  if (text == nullptr) return 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<uint64_t>(*text - '0');
  return value;
}

// Only lengths count, and the longer string goes first: "/a/b" sorts before "/a". Equal lengths
// compare false both ways, as std::sort requires.
bool less_than_str(std::string a, std::string b) { return a.size() > b.size(); }

// Exactly length bytes are copied, even past a zero byte, so source must hold that many. *out
// becomes null when memory runs out; otherwise the caller owns the copy and releases it with free.
void AllocAndSet(char** out, char* source, size_t length) {
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy != nullptr) {
    std::memcpy(copy, source, length);
    copy[length] = '\0';
  }
  *out = copy;
}
