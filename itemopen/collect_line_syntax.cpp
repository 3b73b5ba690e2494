// The syntax of a collect line: escapes, kind prefixes, special lines.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CollectLine.h"
#include "qx/strings.h"

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int decodeHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Callers test with isEscapeAt first, so they do not reach this 0 for a character that is no hex
  // digit.
  return 0;
}

char decodeHexNum(const char* digits) {
  // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
  return static_cast<char>(decodeHexDigit(digits[0]) * 16 + decodeHexDigit(digits[1]));
}

bool isEscapeAt(const char* text) {
  // The tests run left to right and stop at a terminating NUL, which is no hex digit, so "%" or
  // "%4" at the end of a string is not read past its end.
  return text[0] == '%' && isHexDigit(text[1]) && isHexDigit(text[2]);
}

bool beginsWith(const std::string& text, const char* prefix) {
  const size_t length = strlen(prefix);
  return text.size() >= length && memcmp(text.data(), prefix, length) == 0;
}

const char kDBLogMetadataTag[] = "%DBLOGBKPMETADATAFILE%";
const char kCacheDBEntry[] = "?f?/%CACHEDB%";

// Tags of job-result items: the rest of the line is an item.
const char* const kItemTags[] = {"%SCFILES%", "%SFJOBRESULTSFILE%"};

// Tags of application lines, whose rest their handlers take apart.
const char* const kApplicationTags[] = {
    "%??HBASESNAP%", "%??HBASESNAPINCR%", "%SALESFORCERELATIONSHIPTAG%", "%GPDB%",
    "%TblViewFile%", "%SFMETADATAFILE%", "%FileView%", "%TblView%"};

// Tags that may follow the kind prefix of a deleted Salesforce object.
const char* const kDeletedObjectTags[] = {"%TblView%", "%TblViewFile%", "%FileView%",
                                          "%SFMETADATAFILE%"};

// Application type whose kind-prefixed lines are deleted Salesforce objects.
const unsigned long kSalesforceAppType = 134;
// Application type whose collect files begin with a storage-area name.
const unsigned long kDocumentumAppType = 128;

// Where the sub-store suffix of `text` begins: a '|' followed by nothing but
// a decimal number (one that fits a sub-store id) up to the end of the line.
// npos when the line has no such suffix; `id` then stays as it was.
size_t subStoreSuffix(const std::string& text, int32_t& id) {
  // "/a|b|12" yields id 12 and the position of the second bar, while "/a|" and "/a|1x" have no
  // suffix and stay whole.
  const size_t bar = text.rfind('|');
  if (bar == std::string::npos || bar + 1 == text.size()) return std::string::npos;
  int64_t value = 0;
  for (size_t i = bar + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::string::npos;
    value = value * 10 + (text[i] - '0');
    // Tested after every digit, so value cannot overflow its 64 bits however long the number is.
    // 2147483647 is accepted and 2147483648 is not.
    if (value > INT32_MAX) return std::string::npos;
  }
  id = static_cast<int32_t>(value);
  return bar;
}

}  // namespace

std::string MalformedNulLineError(const std::string& line) {
  // c_str() ends the quoted text at the first NUL, so the message shows only what stands before
  // it.
  return "Malformed collect line '" + std::string(line.c_str()) + "...': it holds a NUL byte";
}

bool decodeEscapeChars(char* text) {
  // Every escape begins with '%': a line without one is as it reads.
  if (text == nullptr || std::strchr(text, '%') == nullptr) return true;
  // This first pass only looks for an escape that decodes to NUL, so a refused text is left
  // unchanged.
  for (const char* read = text; *read != '\0'; ++read) {
    if (isEscapeAt(read)) {
      if (decodeHexNum(read + 1) == '\0') return false;
      read += 2;
    }
  }
  // Decodes in place: an escape shrinks from three bytes to one, so write never overtakes read.
  // Decoded bytes are not looked at again, so "%2541" becomes "%41" and not "A".
  char* write = text;
  for (const char* read = text; *read != '\0';) {
    if (isEscapeAt(read)) {
      *write++ = decodeHexNum(read + 1);
      read += 3;
    } else {
      *write++ = *read++;
    }
  }
  *write = '\0';
  return true;
}

bool decodeEscapeChars(std::string& text) {
  if (text.find('%') == std::string::npos) return true;
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t read = 0; read < text.size();) {
    // The bound keeps the test inside the text; a '%' with fewer than two characters after it is
    // copied as it is.
    if (read + 2 < text.size() && isEscapeAt(text.c_str() + read)) {
      char byte = decodeHexNum(text.c_str() + read + 1);
      if (byte == '\0') return false;
      decoded += byte;
      read += 3;
    } else {
      decoded += text[read++];
    }
  }
  // The caller's string changes only here, after the whole text has decoded.
  text.swap(decoded);
  return true;
}

// Strips a three-character kind prefix and returns the kind. Deleted and marked kinds also add a
// file-type bit to mode; the other kinds leave mode alone.
int ClassifyCollectEntry(std::string& entry, mode_t& mode) {
  if (entry.size() < 3 || entry[0] == '/') return kEntryPlain;
  if (entry.compare(0, 3, "???") == 0) {
    entry.erase(0, 3);
    return kEntryPlain;
  }
  int kind = -1;
  mode_t bit = 0;
  if (entry[0] == '?' && entry[1] == '?') {
    switch (entry[2]) {
      case 'd': kind = kEntryDeletedFile; bit = S_IFREG; break;
      case 'D': kind = kEntryDeletedDir; bit = S_IFDIR; break;
      case 'R': kind = kEntryMarked; bit = S_IFDIR; break;
      default: break;
    }
  } else if (entry[0] == '?' && entry[2] == '?') {
    switch (entry[1]) {
      case 'b': kind = kEntryBackupCopyOnly; break;
      case 's': kind = kEntrySnapOnly; break;
      case 'f': kind = kEntryPseudo; break;
      case 'F': kind = kEntryPseudoMountPoint; break;
      default: break;
    }
  }
  // An unknown letter, as in "?x?", leaves the entry whole, prefix included.
  if (kind < 0) return kEntryPlain;
  entry.erase(0, 3);
  mode |= bit;
  return kind;
}

// Returns 0 with out filled, or -1 with error set. The order of the steps carries meaning, because
// each one works on what the earlier ones left of the text.
int DecodeCollectLine(const std::string& line, const CollectLineOptions& options,
                      DecodedCollectLine& out, std::string& error) {
  out = DecodedCollectLine();
  error.clear();
  std::string text = line;

  // Done before the escapes are decoded, so an escaped bar stays in the name: "/a%7C5" becomes the
  // path "/a|5" without a sub-store.
  if (options.subStoreMode) {
    int32_t id = 0;
    const size_t bar = subStoreSuffix(text, id);
    if (bar != std::string::npos) {
      out.hasSubStore = true;
      out.subStoreId = id;
      text.erase(bar);
    }
  }

  // Leaves before the NUL check and the decoding, so the entry keeps its tag and its escapes as
  // written.
  if (options.dbLogBackupSweep && beginsWith(text, kDBLogMetadataTag)) {
    out.form = kLineDBLogMetadata;
    out.entry = text;
    return 0;
  }

  if (text.find('\0') != std::string::npos) {
    error = MalformedNulLineError(line);
    return -1;
  }
  if (!decodeEscapeChars(text)) {
    error = "Malformed collect line '" + line + "': an escape decodes to a NUL byte";
    return -1;
  }

  if (!text.empty() && text[0] == '#') {
    out.form = kLineHardLink;
    out.entry = text;
    return 0;
  }

  // The size test keeps a lone "/". A line "//" is trimmed to nothing and becomes "/" again
  // further down.
  if (text.size() >= 2 && text.back() == '/') {
    out.trailingSlash = true;
    FXString::TrimRight(text, "/");
  }

  for (const char* tag : kItemTags) {
    if (beginsWith(text, tag)) {
      out.tag = tag;
      text.erase(0, strlen(tag));
      break;
    }
  }
  // Every tag ends in '%', so "%TblView%" cannot match a "%TblViewFile%" line and the order of the
  // table does not matter.
  if (out.tag.empty()) {
    for (const char* tag : kApplicationTags) {
      if (beginsWith(text, tag)) {
        out.form = kLineApplicationTag;
        out.tag = tag;
        out.entry = text.substr(strlen(tag));
        return 0;
      }
    }
    if (options.appType == kSalesforceAppType) {
      std::string prefixed = text;
      mode_t bits = 0;
      int kind = ClassifyCollectEntry(prefixed, bits);
      if (kind != kEntryPlain) {
        std::string rest = text.substr(3);
        for (const char* tag : kDeletedObjectTags) {
          if (beginsWith(rest, tag)) {
            out.form = kLineApplicationTag;
            out.tag = tag;
            out.kind = kind;
            out.modeBits = bits;
            out.entry = rest.substr(strlen(tag));
            return 0;
          }
        }
        error = "Unknown prefix with Salesforce deleted item from collect file:'" + line + "'";
        return -1;
      }
    }
  }

  if (!text.empty() && text[0] == '-') {
    text.erase(0, 1);
    out.dashLine = true;
  }

  if (beginsWith(text, "??OD")) {
    text.erase(0, 4);
    out.adHoc = true;
  } else if (beginsWith(text, "??MA")) {
    text.erase(0, 4);
    out.migrationAssistant = true;
  } else if (beginsWith(text, "??CD")) {
    text = kCacheDBEntry;
    out.cacheDB = true;
  }

  out.kind = ClassifyCollectEntry(text, out.modeBits);
  if (text.empty()) text = "/";
  out.entry = std::move(text);
  const std::string& entry = out.entry;

  // A '?' can still lead here only when no kind prefix was recognised, so "?SA1" on the first line
  // gives the name "SA1".
  if (options.appType == kDocumentumAppType && options.collectOffset == 0 && entry[0] == '?') {
    out.form = kLineStorageAreaName;
    out.entry = entry.substr(1);
    return 0;
  }
  // Comes before the absolute-path check, so a view member's name need not begin with '/'.
  if (options.inApplicationView && out.tag.empty()) {
    out.form = kLineViewMember;
    return 0;
  }
  if (entry[0] != '/' && !options.earlyStubLines) {
    error = "Malformed collect line '" + line + "': the item '" + entry +
            "' is not an absolute path";
    return -1;
  }
  out.form = kLineItem;
  return 0;
}
