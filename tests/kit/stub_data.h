#pragma once
// Test kit: reads the stub data the platform's stub builder writes for a
// migrated item ("QXSTUB1\n", the size in decimal, "\n", the reparse text,
// NUL-padded), independently of the engine's own parser.

#include <cstdint>
#include <string>

namespace qxtest {

struct StubRecord {
  bool valid = false;   // the bytes are a stub record
  uint64_t size = 0;    // the size the builder was given
  std::string reparse;  // the reparse text
  size_t length = 0;    // bytes of stub data, padding included
};

// Decodes stub data; `valid` is false when the bytes are not a stub record
// or the padding holds anything but NUL bytes.
StubRecord decodeStubData(const std::string& bytes);

}  // namespace qxtest
