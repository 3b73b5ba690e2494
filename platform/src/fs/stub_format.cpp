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

// The early-stub reparse text, read from its end, since the three scan
// values after "1:<hivemark>:" may hold anything: "...:2:<length>:<GUID>:
// <app id>:<app GUID>:<size>|<time>". The application GUID and the size hold
// no ':'; the GUID is exactly <length> bytes long, so it may.
bool readEarlyStubText(const std::string& text, ReparseData& out) {
  if (text.compare(0, 2, "1:") != 0) return false;
  const std::string::size_type bar = text.rfind('|');
  uint64_t number = 0;
  if (bar == std::string::npos || !parseDecimal(text.substr(bar + 1), number)) return false;
  const std::string::size_type sizeColon = text.rfind(':', bar);
  if (sizeColon == std::string::npos || sizeColon == 0) return false;
  const std::string::size_type appGuidColon = text.rfind(':', sizeColon - 1);
  if (appGuidColon == std::string::npos || appGuidColon == 0) return false;
  const std::string::size_type appIdColon = text.rfind(':', appGuidColon - 1);
  uint64_t appId = 0;
  if (appIdColon == std::string::npos ||
      !parseDecimal(text.substr(appIdColon + 1, appGuidColon - appIdColon - 1), appId))
    return false;
  // Going back from the application id, try each ":2:<length>:" whose
  // length ends the GUID exactly there.
  for (std::string::size_type mark = text.rfind(":2:", appIdColon); mark != std::string::npos && mark > 0;
       mark = text.rfind(":2:", mark - 1)) {
    const std::string::size_type lengthStart = mark + 3;
    const std::string::size_type lengthEnd = text.find(':', lengthStart);
    uint64_t length = 0;
    if (lengthEnd == std::string::npos || lengthEnd > appIdColon ||
        !parseDecimal(text.substr(lengthStart, lengthEnd - lengthStart), length) ||
        lengthEnd + 1 + length != appIdColon)
      continue;
    out.kind = 2;
    out.dataGuid = text.substr(lengthEnd + 1, static_cast<std::string::size_type>(length));
    out.appId = static_cast<uint32_t>(appId);
    out.appGuid = text.substr(appGuidColon + 1, sizeColon - appGuidColon - 1);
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
