// The values of command-line options (qx/option_values.h).

#include "qx/option_values.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qx {

namespace {

// The white space a number may start with, as C's conversion skips it: blank,
// tab, line feed, vertical tab, form feed and carriage return.
const char kLeadingSpace[] = " \t\n\v\f\r";

// Reads the number `text` starts with as C's decimal conversion does (white
// space, an optional sign, then digits) and sets `end` just past its digits.
// False when no digit follows, or the number is beyond 64 bits: a value
// without digits would be read as 0, a cut one as another number.
bool leadingNumber(const char* text, long long& value, const char*& end) {
  const char* start = text + strspn(text, kLeadingSpace);
  const char* digits = start;
  if (*digits == '+' || *digits == '-') ++digits;
  if (*digits < '0' || *digits > '9') return false;
  char* stop = nullptr;
  errno = 0;
  value = strtoll(start, &stop, 10);
  end = stop;
  return errno != ERANGE;
}

// Reads the id `text` starts with into `id` and sets `end` past its digits:
// a whole number from 1 to 2147483647 (ids are logged and looked up as ints).
bool idOf(const char* text, uint32_t& id, const char*& end) {
  long long value = 0;
  if (!leadingNumber(text, value, end) || value < 1 || value > INT32_MAX) return false;
  id = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

bool wholeNumber(const char* text, int64_t least, int64_t most, int64_t& value) {
  if (text == nullptr) return false;
  long long read = 0;
  const char* end = nullptr;
  if (!leadingNumber(text, read, end) || *end != '\0' || read < least || read > most) return false;
  value = read;
  return true;
}

bool applicationIds(const char* text, uint32_t& hivemarkId, uint32_t& appId) {
  if (text == nullptr) return false;
  uint32_t hivemark = 0, app = 0;
  const char* end = nullptr;
  // The hivemark id up to the first colon; the application id after it, up to
  // the end or the next colon, past which nothing is read.
  if (!idOf(text, hivemark, end) || *end != ':') return false;
  if (!idOf(end + 1, app, end) || (*end != '\0' && *end != ':')) return false;
  hivemarkId = hivemark;
  appId = app;
  return true;
}

}  // namespace qx
