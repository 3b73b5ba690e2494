#pragma once
// Error values of the platform: `CWuError` (a 32-bit code plus a detail record
// shared by every copy), the source location it carries, the builders of
// `FXErrorUtil`, and `QxException`, thrown by the path and mount-table
// routines.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

// Where an error was made or passed on. The texts are not copied: give it
// texts that live as long as the program (the macro below does).
struct FXCodeLocation {
  FXCodeLocation(const char* sourceFile, const char* functionSignature, int sourceLine)
      : m_file(sourceFile ? sourceFile : ""),
        m_function(functionSignature ? functionSignature : ""),
        m_line(sourceLine) {}
  ~FXCodeLocation() {}

  const char* m_file;
  const char* m_function;
  int m_line;
};

// The location of the code that names it.
#define QX_CODE_LOCATION FXCodeLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)

// Output forms of CWuError::AsString.
enum EErrorOutputFormat {
  eErrorFormatShort = 0,  // the messages and the system text, outermost context first
  eErrorFormatLong = 1,   // as short, then " at file:line (function)" for every location
};

struct CWuErrorDetail;

// An error value: a 32-bit code (0 = success, negative = error) and a detail
// record (messages, locations, the system code it came from). Copies share
// the detail, so context pushed through one copy shows in all of them.
class CWuError {
 public:
  // Success: code 0, no detail.
  CWuError() : m_code(0) {}
  // A bare code without detail.
  explicit CWuError(int32_t code) : m_code(code) {}

  static CWuError Success() { return CWuError(); }

  bool IsError() const { return m_code < 0; }
  int32_t GetErrorCode() const { return m_code; }

  // The text callers log or keep as a failure reason: the pushed contexts,
  // outermost first, then the message the error was made with and the
  // system's text for its code, joined by ": ". "Success" for a success
  // value; "error <code>" for a bare code.
  std::string AsString() const { return AsString(eErrorFormatShort); }
  std::string AsString(EErrorOutputFormat format) const;

  // Adds a location, and optionally a printf message, as outer context.
  // Returns this same error (whose copies see the context as well).
  CWuError& Push(const FXCodeLocation& location);
  CWuError& Push(const FXCodeLocation& location, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  // The detail record; null for success values and bare codes.
  const std::shared_ptr<CWuErrorDetail>& detail() const { return m_detail; }

 private:
  friend class FXErrorUtil;
  int32_t m_code;
  std::shared_ptr<CWuErrorDetail> m_detail;
};

// Builders of error values. Each returns an error with IsError() true whose
// code is the given code negated (a given negative code is kept; 0 becomes
// -1) and whose detail carries the given code, its family and the message.
class FXErrorUtil {
 public:
  // An error from a system errno value; the message defaults to the
  // system's text for it.
  static CWuError ErrorErrNo(const FXCodeLocation& location, int errnum);
  static CWuError ErrorErrNo(const FXCodeLocation& location, int errnum, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  // An error from a platform (Win32-style) code such as 259 (no more
  // entries), 774, 1627 or 1630.
  static CWuError ErrorWin32(const FXCodeLocation& location, int code, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  // An error from a plain integer code.
  static CWuError ErrorInt(const FXCodeLocation& location, int code, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  // True when the error was made by ErrorErrNo with errno n.
  static bool IsErrNo(const CWuError& error, int n);
  // True when the error was made by ErrorWin32 with code n.
  static bool IsWin32(const CWuError& error, int n);

 private:
  static CWuError Make(int family, const FXCodeLocation& location, int code, std::string message);
};

// Thrown by the path and mount-table routines. what() is formatError().
class QxException : public std::exception {
 public:
  QxException(const char* function, const char* message, const char* source = "", int line = 0,
              int code = -1);

  // The message text.
  const char* getMessage() const { return m_message.c_str(); }
  // "<function>: <message> (<source>:<line>, code <code>)".
  const char* formatError() const { return m_formatted.c_str(); }
  const char* what() const noexcept override { return m_formatted.c_str(); }
  const char* getFunction() const { return m_function.c_str(); }
  int getCode() const { return m_code; }

 private:
  std::string m_function;
  std::string m_message;
  std::string m_source;
  int m_line;
  int m_code;
  std::string m_formatted;
};
