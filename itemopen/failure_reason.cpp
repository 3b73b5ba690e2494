// The per-item failure reason: the code and text a failed-item record
// carries for the item being backed up.

#include <cstdarg>
#include <cstdio>

#include "MerrowFile.h"

void MerrowFile::setFailureReason(int code, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  mFailureText = text;
  mFailureCode = static_cast<uint32_t>(code);
}
