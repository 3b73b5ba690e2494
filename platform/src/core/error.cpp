// Error values: the shared detail record behind CWuError and its texts.

#include "qx/error.h"
#include "qx/platform.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

// Where an error's code came from.
enum EErrorFamily { eFamilyNone = 0, eFamilyErrNo, eFamilyWin32, eFamilyInt };

// One location of an error, with the message given there ("" for none).
struct CWuErrorFrame {
  FXCodeLocation location;
  std::string message;
};

// The detail shared by all copies of one error: the code it was made from,
// the family of that code and the frames, innermost (where it was made) first.
struct CWuErrorDetail {
  // Stays eFamilyNone when Push creates the detail for a value that had none; familyText then adds
  // nothing.
  EErrorFamily family = eFamilyNone;
  // Kept as given, sign included, while the error's own code is made negative by errorCodeFor.
  int sourceCode = 0;
  std::vector<CWuErrorFrame> frames;
};

namespace {


// The code an error value carries for a source code: negative, never 0.
int32_t errorCodeFor(int sourceCode) {
  // An error made from code 0 must still not look like success. Otherwise 2 becomes -2, and -5
  // stays -5.
  if (sourceCode == 0) return -1;
  if (sourceCode < 0) return sourceCode;
  return -sourceCode;
}

std::string familyText(const CWuErrorDetail& detail) {
  char text[128];
  switch (detail.family) {
    case eFamilyErrNo: {
      char buffer[96];
      // GNU strerror_r returns the text (not always in buffer).
      const char* what = strerror_r(detail.sourceCode, buffer, sizeof buffer);
      snprintf(text, sizeof text, "%s (errno %d)", what, detail.sourceCode);
      return text;
    }
    case eFamilyWin32:
      snprintf(text, sizeof text, "system code %d", detail.sourceCode);
      return text;
    case eFamilyInt:
      snprintf(text, sizeof text, "code %d", detail.sourceCode);
      return text;
    case eFamilyNone:
      break;
  }
  return std::string();
}

// Compares the source code, not the negative code the value carries: an error made from errno 2
// matches 2, not -2. An error without detail matches nothing.
bool carries(const CWuError& error, EErrorFamily family, int n) {
  const auto& detail = error.detail();
  return detail && detail->family == family && detail->sourceCode == n;
}

}  // namespace

// Joins the messages from the outermost frame to the innermost, then the text of the code. With
// "open failed" given where the error was made from errno 2 and "load settings" pushed later, the
// result is "load settings: open failed: No such file or directory (errno 2)". The long format
// appends the location of each frame in the same order.
std::string CWuError::AsString(EErrorOutputFormat format) const {
  // Without a detail there are no frames to print, so the bare code is all there is to tell.
  if (!m_detail) {
    if (m_code == 0) return "Success";
    return "error " + std::to_string(m_code);
  }
  std::string text;
  auto add = [&text](const std::string& part) {
    // Frames pushed without a message are skipped here, so they leave no stray ": "; the long
    // format still shows their locations.
    if (part.empty()) return;
    if (!text.empty()) text += ": ";
    text += part;
  };
  for (auto it = m_detail->frames.rbegin(); it != m_detail->frames.rend(); ++it) add(it->message);
  add(familyText(*m_detail));
  // Reached when no frame has a message and the family is eFamilyNone, as after a plain Push on a
  // value that had no detail.
  if (text.empty()) text = "error " + std::to_string(m_code);
  if (format == eErrorFormatLong) {
    for (auto it = m_detail->frames.rbegin(); it != m_detail->frames.rend(); ++it) {
      text += " at ";
      text += it->location.m_file;
      text += ":" + std::to_string(it->location.m_line) + " (" + it->location.m_function + ")";
    }
  }
  return text;
}

// Adds a frame on the outer end and leaves the code alone. As copies share one detail, the frame
// also shows in the other copies of this error; a value without a detail gets a new one of its
// own.
CWuError& CWuError::Push(const FXCodeLocation& location) {
  if (!m_detail) m_detail = std::make_shared<CWuErrorDetail>();
  m_detail->frames.push_back(CWuErrorFrame{location, std::string()});
  return *this;
}

CWuError& CWuError::Push(const FXCodeLocation& location, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = qx::formatv(format, args);
  va_end(args);
  if (!m_detail) m_detail = std::make_shared<CWuErrorDetail>();
  m_detail->frames.push_back(CWuErrorFrame{location, std::move(message)});
  return *this;
}

// The Error functions below all end here. It makes a fresh detail whose first frame is the place
// of origin, which is why AsString can treat the front of the list as innermost.
CWuError FXErrorUtil::Make(int family, const FXCodeLocation& location, int code,
                           std::string message) {
  CWuError error(errorCodeFor(code));
  error.m_detail = std::make_shared<CWuErrorDetail>();
  error.m_detail->family = static_cast<EErrorFamily>(family);
  error.m_detail->sourceCode = code;
  error.m_detail->frames.push_back(CWuErrorFrame{location, std::move(message)});
  return error;
}

// With no message given, the short text is just that of the errno.
CWuError FXErrorUtil::ErrorErrNo(const FXCodeLocation& location, int errnum) {
  return Make(eFamilyErrNo, location, errnum, std::string());
}

CWuError FXErrorUtil::ErrorErrNo(const FXCodeLocation& location, int errnum, const char* format,
                                 ...) {
  va_list args;
  va_start(args, format);
  std::string message = qx::formatv(format, args);
  va_end(args);
  return Make(eFamilyErrNo, location, errnum, std::move(message));
}

CWuError FXErrorUtil::ErrorWin32(const FXCodeLocation& location, int code, const char* format,
                                 ...) {
  va_list args;
  va_start(args, format);
  std::string message = qx::formatv(format, args);
  va_end(args);
  return Make(eFamilyWin32, location, code, std::move(message));
}

CWuError FXErrorUtil::ErrorInt(const FXCodeLocation& location, int code, const char* format,
                               ...) {
  va_list args;
  va_start(args, format);
  std::string message = qx::formatv(format, args);
  va_end(args);
  return Make(eFamilyInt, location, code, std::move(message));
}

// True only for errors made by ErrorErrNo: the same number from ErrorWin32 or ErrorInt belongs to
// another family and does not match.
bool FXErrorUtil::IsErrNo(const CWuError& error, int n) {
  return carries(error, eFamilyErrNo, n);
}

bool FXErrorUtil::IsWin32(const CWuError& error, int n) {
  return carries(error, eFamilyWin32, n);
}

// Null texts become empty ones, since a std::string may not be built from a null pointer.
QxException::QxException(const char* function, const char* message, const char* source, int line,
                         int code)
    : m_function(function ? function : ""),
      m_message(message ? message : ""),
      m_source(source ? source : ""),
      m_line(line),
      m_code(code) {
  // Built once here from the members, for instance "load: bad header (a.cpp:12, code 5)".
  m_formatted = m_function + ": " + m_message + " (" + m_source + ":" + std::to_string(m_line) +
                ", code " + std::to_string(m_code) + ")";
}
