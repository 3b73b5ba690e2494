// Debug lines of objects that carry their own prefix.

#include <cstdarg>

#include "qx/debuggable.h"
#include "qx/log.h"
#include "qx/platform.h"

// The level is tested before formatting, so a line that won't be written costs little. The
// finished message goes through "%s" so that percent signs in it are not read as a format again.
void TDebuggable::debug(int level, const char* format, ...) {
  CLogWriterInterface* writer = g_ptrLogWriter.get();
  if (writer == nullptr || writer->getLevel() < level) return;
  va_list args;
  va_start(args, format);
  const std::string message = qx::formatv(format, args);
  va_end(args);
  if (m_debugPrefix.empty())
    writer->write(level, __PRETTY_FUNCTION__, __LINE__, 0, 0, "%s", message.c_str());
  else
    writer->write(level, __PRETTY_FUNCTION__, __LINE__, 0, 0, "%s: %s", m_debugPrefix.c_str(), message.c_str());
}
