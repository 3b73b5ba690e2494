#pragma once
// Utility strings of the platform: the string value `CWuString`, the string
// functions of `FXString` and the tokenizer `Tokenize`.

#include <cstddef>
#include <list>
#include <string>
#include <vector>

// A text value. Empty and "no text" are the same: c_str() is then "".
class CWuString {
 public:
  CWuString() {}
  CWuString(const char* text) : m_text(text ? text : "") {}  // NOLINT: converts like a C string
  CWuString(const std::string& text) : m_text(text) {}       // NOLINT

  // A copy of this string with `text` appended; a null text appends nothing.
  CWuString operator+(const char* text) const {
    CWuString result(*this);
    if (text != nullptr) result.m_text += text;
    return result;
  }

  const char* c_str() const { return m_text.c_str(); }
  operator const char*() const { return m_text.c_str(); }  // NOLINT
  const std::string& str() const { return m_text; }
  size_t length() const { return m_text.size(); }
  bool empty() const { return m_text.empty(); }

  // Splits `text` into fields at `separator`. Outside quotes, an
  // `openQuote` starts a quoted run, in which separators are plain
  // characters, until `closeQuote`; `escape` makes the next character plain
  // (also a quote or the escape itself). Quote and escape characters are
  // dropped from the fields unless `keepQuotes`. Empty fields are kept, so
  // n separators give n + 1 fields; an empty text gives one empty field.
  // `fields` is cleared first. Returns the number of fields.
  static size_t Tokenize(const std::string& text, std::vector<std::string>& fields,
                         char openQuote, char closeQuote, char escape, char separator,
                         bool keepQuotes);

 private:
  std::string m_text;
};

// String functions. The ones taking a `std::string&` change it in place.
class FXString {
 public:
  // Cuts `text` at every `separator` into `parts` (cleared first), keeping
  // empty pieces when `keepEmpty`; an empty text gives no parts. Returns
  // the number of parts.
  static size_t Split(const std::string& text, const std::string& separator,
                      std::vector<std::string>& parts, bool keepEmpty = true);
  static size_t Split(const std::string& text, const std::string& separator,
                      std::list<std::string>& parts, bool keepEmpty = true);

  // Removes blanks and tabs at both ends; carriage returns and newlines stay.
  static void TrimWhiteSpace(std::string& text);
  // Removes every character of `characters` at both ends.
  static void Trim(std::string& text, const char* characters = " \t\r\n");
  // Removes every character of `characters` at the right end.
  static void TrimRight(std::string& text, const char* characters);

  // Removes `prefix` from the front once when the text begins with it.
  static void RemoveLeft(std::string& text, const std::string& prefix);
  // Removes `suffix` from the end once when the text ends with it.
  static void RemoveRight(std::string& text, const std::string& suffix);
  // Replaces every occurrence of `from` (not empty) by `to`, left to right.
  static void ReplaceAll(std::string& text, const std::string& from, const std::string& to);

  // Compares without regard to ASCII letter case: 0 when equal, negative
  // when a sorts first, positive otherwise.
  static int CompareNoCase(const std::string& a, const std::string& b);
  // True when `text` is at least as long as `suffix` and ends with it,
  // letter case ignored.
  static bool MatchRightNoCase(const std::string& text, const std::string& suffix);

  // printf into a string.
  static std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
};

// Splits `text` into the runs of characters between runs of `delimiters`:
// leading, trailing and repeated delimiters give no empty token. `tokens` is
// cleared first. Returns the number of tokens.
size_t Tokenize(const std::string& text, std::vector<std::string>& tokens,
                const std::string& delimiters);

// Writes a path as a collect-file entry: '%', '|', carriage return and line
// feed become "%XX" (the byte in two upper-case hexadecimal digits), every
// other byte is copied, so the entry stays on one line and decoding its
// escapes gives the path back.
std::string encodeEscapeChars(const std::string& path);

// The length of the UTF-8 character at byte `at` of `text` when a terminal
// shows it as one printable character; 0 when the byte there would break a
// line or act on a terminal: a control character or DEL, a C1 control, the
// Unicode line or paragraph separator, or a byte that starts no valid UTF-8
// sequence (a Latin-1 byte, a sequence cut short, an overlong form or a
// surrogate). `at` must be below text.size().
size_t printableCharacterAt(const std::string& text, size_t at);

// Text a person typed, as a message quotes it on one line of a terminal: a
// backslash as "\\", a tab, line feed and carriage return as "\t", "\n" and
// "\r", every other byte printableCharacterAt refuses as "\x" and two
// lower-case hexadecimal digits (an escape character as "\x1b"); the rest as
// it is. Only a backslash begins an escape, so the text can be told back
// exactly.
std::string escapeForTerminal(const std::string& text);

// Converts text from the local multibyte encoding to UTF-8. The local
// encoding of this platform is UTF-8, so the text comes back unchanged (a
// copy, whatever bytes it holds).
std::string mbeToUtf(const std::string& text);
