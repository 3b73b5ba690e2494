// Parsing the stub data of archived items.

#include <cstdlib>
#include <cstring>
#include <string>

#include "qx/stubformat.h"

namespace {

const char kStubMagic[] = "QXSTUB1\n";

bool parseDecimal(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

void readField(ReparseData& out, const std::string& field) {
  const std::string::size_type equals = field.find('=');
  if (equals == std::string::npos) return;
  const std::string key = field.substr(0, equals);
  const std::string value = field.substr(equals + 1);
  uint64_t number = 0;
  if (key == "guid") {
    out.dataGuid = value;
    out.kind = value.empty() ? 1 : 2;
  } else if (key == "appid" && parseDecimal(value, number)) {
    out.appId = static_cast<uint32_t>(number);
  } else if (key == "appguid") {
    out.appGuid = value;
  }
}

// Digits only, at least one, as a number into `value`.
bool parseNumberAt(const std::string& text, std::string::size_type& at, char end, uint64_t& value) {
  const std::string::size_type stop = text.find(end, at);
  if (stop == std::string::npos || !parseDecimal(text.substr(at, stop - at), value)) return false;
  at = stop + 1;
  return true;
}

// The early-stub reparse text: "1:<hivemark>:" then three opaque scan
// values (which may hold ':') before ":2:<length>:<GUID>:<app id>:<app
// GUID>:<size>|<time>". Every ":2:" after the hivemark is tried as the start
// of the GUID part, so a scan value that looks like it cannot mislead.
bool readEarlyStubText(const std::string& text, ReparseData& out) {
  if (text.compare(0, 2, "1:") != 0) return false;
  std::string::size_type at = 2;
  uint64_t hivemark = 0;
  if (!parseNumberAt(text, at, ':', hivemark)) return false;
  for (std::string::size_type mark = text.find(":2:", at); mark != std::string::npos;
       mark = text.find(":2:", mark + 1)) {
    std::string::size_type pos = mark + 3;
    uint64_t length = 0, appId = 0;
    if (!parseNumberAt(text, pos, ':', length) || pos + length >= text.size() || text[pos + length] != ':') continue;
    const std::string guid = text.substr(pos, length);
    pos += length + 1;
    if (!parseNumberAt(text, pos, ':', appId)) continue;
    const std::string::size_type bar = text.rfind('|');
    const std::string::size_type appGuidEnd = text.find(':', pos);
    uint64_t stubTime = 0;
    if (bar == std::string::npos || appGuidEnd == std::string::npos || appGuidEnd > bar ||
        !parseDecimal(text.substr(bar + 1), stubTime))
      continue;
    out.kind = 2;
    out.dataGuid = guid;
    out.appId = static_cast<uint32_t>(appId);
    out.appGuid = text.substr(pos, appGuidEnd - pos);
    return true;
  }
  return false;
}

}  // namespace

int ParseStubData(const std::vector<char>& data, ReparseData& out) {
  out = ReparseData();
  const size_t magicLength = sizeof(kStubMagic) - 1;
  if (data.size() < magicLength || std::memcmp(data.data(), kStubMagic, magicLength) != 0) return 0;
  // The text ends at the first NUL (the padding) or with the data.
  std::string text(data.data() + magicLength, data.size() - magicLength);
  const std::string::size_type nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  const std::string::size_type newline = text.find('\n');
  if (newline == std::string::npos) return 0;
  ReparseData parsed;
  if (!parseDecimal(text.substr(0, newline), parsed.archivedSize)) return 0;
  const std::string reparse = text.substr(newline + 1);
  if (readEarlyStubText(reparse, parsed)) {
    out = parsed;
    return 1;
  }
  std::string::size_type start = 0;
  while (start <= reparse.size()) {
    std::string::size_type end = reparse.find(';', start);
    if (end == std::string::npos) end = reparse.size();
    readField(parsed, reparse.substr(start, end - start));
    start = end + 1;
  }
  out = parsed;
  return 1;
}

std::string StubPrime_Fields::ToString() const {
  return "kind=" + std::to_string(kind) + ";first=" + std::to_string(first) + ";size=" + std::to_string(size);
}
