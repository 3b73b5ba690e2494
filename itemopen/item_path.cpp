// The reusable name buffer, the long-path test and the native-snapshot path
// conversion.

#include "ItemPath.h"

#include <cstring>
#include <new>

#include "mappers/ContentMapper.h"
#include "qx/error.h"
#include "qx/log.h"

namespace {

// Longest directory name, and longest parent of any other item, that the
// fixed name fields hold.
const size_t kMaxDirectoryName = 959;
// Paths this long or longer do not fit the fixed path fields.
const size_t kLongPathLength = 1024;
const size_t kNameBufferSlack = 128;
const size_t kMinNameBuffer = 1024;

}  // namespace

char* CopyIntoNameBuffer(const char* name, char*& nameBuffer, int32_t& nameBufferSize) {
  if (name == nullptr) name = "";
  size_t length = strlen(name);
  if (nameBufferSize > 0 && length >= static_cast<size_t>(nameBufferSize)) {
    delete[] nameBuffer;
    nameBuffer = nullptr;
    nameBufferSize = 0;
  }
  if (nameBufferSize == 0) {
    size_t size = length + kNameBufferSlack;
    if (size < kMinNameBuffer) size = kMinNameBuffer;
    nameBuffer = new (std::nothrow) char[size];
    if (nameBuffer == nullptr)
      throw QxException("escapeFileName", "Not enough memory to allocate file name buffer",
                        __FILE__, __LINE__);
    nameBufferSize = static_cast<int32_t>(size);
  }
  memcpy(nameBuffer, name, length + 1);
  return nameBuffer;
}

std::string EscapeListName(const std::string& name, bool escapePercent) {
  static const char kHexDigits[] = "0123456789ABCDEF";
  size_t trailing = name.size();
  while (trailing > 0 && (name[trailing - 1] == ' ' || name[trailing - 1] == '\t')) --trailing;
  std::string line;
  line.reserve(name.size() + 8);
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if ((c == '%' && escapePercent) || c == '\n' || c == '\r' || i >= trailing) {
      line += '%';
      line += kHexDigits[c >> 4];
      line += kHexDigits[c & 0x0F];
    } else {
      line += static_cast<char>(c);
    }
  }
  return line;
}

bool IsLongItemPath(const std::string& mappedName, bool isDirectory) {
  if (isDirectory && mappedName.size() > kMaxDirectoryName) {
    QX_LOG(4, 0, "Directory name long");
    return true;
  }
  if (mappedName.size() >= kLongPathLength) {
    QX_LOG(4, 0, "Filepath long");
    return true;
  }
  // The parent is the part before the last '/', none without one; below
  // kLongPathLength, so its length fits the precision of a conversion.
  const void* slash = memrchr(mappedName.data(), '/', mappedName.size());
  const size_t parentLength = slash == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(slash) - mappedName.data());
  if (parentLength > kMaxDirectoryName) {
    QX_LOG(4, 0, "Parentdir long");
    return true;
  }
  QX_LOG(4, 0, "Parentdir (%.*s)(%s) not long", static_cast<int>(parentLength), mappedName.c_str(),
         mappedName.c_str());
  return false;
}

void ConvertToHostPath(std::string& path, ContentMapper* mapper, bool useNativeSnap) {
  if (!useNativeSnap || mapper == nullptr) return;
  std::string converted;
  if (mapper->MakeProxyPathFromHostPath(path, converted) == 0 && !converted.empty())
    path = converted;
}
