// QXPassword: the stored form of passwords.

#include <cctype>
#include <cstring>
#include <string>

#include "qx/postgres.h"

namespace {

// Turns passwords into a printable form and back: a prefix, then two hex digits for each byte
// after XOR with a repeating key. Both directions share the key and prefix, so changing either
// makes texts stored earlier unreadable.
const unsigned char kPasswordKey[16] = {0x5a, 0x3c, 0x96, 0x0f, 0xe1, 0x72, 0x4b, 0xd8,
                                        0x27, 0xb4, 0x6d, 0x19, 0xc3, 0x8e, 0x31, 0xa5};
const char kPasswordPrefix[] = "qx1:";

}  // namespace

int QXPassword::decrypt(const char* enciphered, char* buffer, int length) const {
  if (!enciphered || !buffer || length < 1) return 0;
  const size_t prefix = sizeof kPasswordPrefix - 1;
  std::string text = enciphered;
  if (text.empty()) {
    buffer[0] = '\0';
    return 1;
  }
  // A text shorter than the prefix fails the first test, so the unsigned subtraction after it
  // cannot wrap.
  if (text.compare(0, prefix, kPasswordPrefix) != 0 || (text.size() - prefix) % 2 != 0) return 0;
  const size_t bytes = (text.size() - prefix) / 2;
  // One byte is kept for the terminator: a three-character password, stored as 10 characters,
  // needs a length of at least 4.
  if (bytes >= static_cast<size_t>(length)) return 0;
  std::string plain;
  for (size_t i = 0; i < bytes; ++i) {
    unsigned value = 0;
    for (size_t k = 0; k < 2; ++k) {
      char c = static_cast<char>(tolower(static_cast<unsigned char>(text[prefix + 2 * i + k])));
      int digit = isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (digit < 0) return 0;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    char decoded = static_cast<char>(value ^ kPasswordKey[i % sizeof kPasswordKey]);
    // A zero byte would end the caller's C string early.
    if (decoded == '\0') return 0;
    plain += decoded;
  }
  memcpy(buffer, plain.data(), plain.size());
  buffer[plain.size()] = '\0';
  return 1;
}

std::string QXPassword::encrypt(const std::string& plain) const {
  static const char hex[] = "0123456789abcdef";
  std::string out = kPasswordPrefix;
  for (size_t i = 0; i < plain.size(); ++i) {
    unsigned char v = static_cast<unsigned char>(plain[i]) ^ kPasswordKey[i % sizeof kPasswordKey];
    out += hex[v >> 4];
    out += hex[v & 15];
  }
  return out;
}
