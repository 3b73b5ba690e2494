#pragma once
// The values of command-line options, read alike by every program of the
// system that takes them (the host program and the platform's tools): whole
// numbers and the application's "-a HIVEMARK:APP".

#include <cstdint>

namespace qx {

// Reads `text` as a whole number from `least` to `most`: decimal digits,
// with an optional sign before them and, before that, any white space
// (blanks, tabs, line feeds, vertical tabs, form feeds, carriage returns),
// and nothing after them, not even a blank. True with the number in
// `value`; false, `value` left alone, for anything else: a null or empty
// text, no digit at all, text after the digits ("1e3", "7 "), a number out
// of range or beyond 64 bits.
bool wholeNumber(const char* text, int64_t least, int64_t most, int64_t& value);

// Reads the value of "-a": two whole numbers from 1 to 2147483647 (each
// written as wholeNumber takes one) joined by one colon, followed by nothing
// or by a second colon and any text, which is not read ("2:33:7" is 2 and
// 33; "2:33x" is refused). True with the numbers in `hivemarkId` and
// `appId`; false, both left alone, otherwise.
bool applicationIds(const char* text, uint32_t& hivemarkId, uint32_t& appId);

}  // namespace qx
