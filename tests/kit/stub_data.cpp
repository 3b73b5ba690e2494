/*
 * Reads the record from front to back and returns at the first mismatch. The size and text are
 * stored only after every check, while length is set even for an invalid record.
 */
#include "stub_data.h"

namespace qxtest {

StubRecord decodeStubData(const std::string& bytes) {
  StubRecord record;
  record.length = bytes.size();
  static const std::string kMagic = "QXSTUB1\n";
  if (bytes.compare(0, kMagic.size(), kMagic) != 0) return record;
  const std::string::size_type newline = bytes.find('\n', kMagic.size());
  if (newline == std::string::npos || newline == kMagic.size()) return record;
  uint64_t size = 0;
  for (std::string::size_type i = kMagic.size(); i < newline; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return record;
    size = size * 10 + static_cast<uint64_t>(bytes[i] - '0');
  }
  // With "QXSTUB1\n12\nab" and two NUL bytes the text ends at index 13, so size is 12, reparse
  // "ab" and length 15.
  std::string::size_type end = bytes.find('\0', newline + 1);
  if (end == std::string::npos) end = bytes.size();
  if (bytes.find_first_not_of('\0', end) != std::string::npos) return record;
  record.size = size;
  record.reparse = bytes.substr(newline + 1, end - newline - 1);
  record.valid = true;
  return record;
}

}  // namespace qxtest
