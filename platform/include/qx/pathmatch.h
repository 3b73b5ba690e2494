#pragma once
// Wildcard path matcher `TPathMatch`: a pattern is compiled once and then
// matched against whole paths.
//
// Pattern syntax (the delimiter is '/' unless set otherwise):
//   *        any run of characters, possibly empty, within one component
//            (never the delimiter)
//   ?        exactly one character other than the delimiter
//   [...]    one character of the set, never the delimiter: single
//            characters and ranges "a-z"; "!" or "^" first negates the set;
//            a "]" first (after any negation) is a member; the escape
//            character makes the next character a member
//   **       at the start of the pattern or after a delimiter, and followed
//            by a delimiter: zero or more whole components with their
//            delimiters, so "/**/x" matches "/x" and "/a/b/x"; anywhere else
//            (for example "/data/**"): any run of characters, delimiters
//            included; more than two '*' in a row count as two
//   escape   the escape character (default '\\') makes the next pattern
//            character literal, wildcard or delimiter alike
// Every other character matches itself. A pattern matches a path only when
// it covers the whole path. Characters are UTF-8 sequences: "?" and a set
// take one whole character; bytes that are not valid UTF-8 count one each.
// Letter case is compared for ASCII letters only when matching is
// case-insensitive.
//
// Usage: set the delimiter, escape and case options, then compile, then
// match any number of paths. Changing an option after compile takes effect at
// the next compile. A matcher is not shared between threads while compiling;
// match only reads it.

#include <cstdint>
#include <string>
#include <vector>

class TPathMatch {
 public:
  // Delimiter '/', escape '\\', case-sensitive; nothing compiled.
  TPathMatch();
  virtual ~TPathMatch();
  TPathMatch(const TPathMatch&) = delete;
  TPathMatch& operator=(const TPathMatch&) = delete;

  // Component delimiter of patterns and paths.
  void setDelimiter(char delimiter) { m_delimiter = delimiter; }
  // Character that makes the next pattern character literal.
  void setEscape(char escape) { m_escape = escape; }
  void caseSensitive() { m_caseSensitive = true; }
  void caseInsensitive() { m_caseSensitive = false; }

  char delimiter() const { return m_delimiter; }
  char escape() const { return m_escape; }
  bool isCaseSensitive() const { return m_caseSensitive; }

  // Compiles `pattern` with the current options. Returns 0 on success; -1
  // for an empty pattern, a pattern ending in the escape character, or a
  // "[" set without its closing "]". After a failure nothing is compiled and
  // match answers 0 until a later compile succeeds. The two numbers are the
  // platform's compile options (callers pass 1 and 0); every pattern here is
  // matched against whole paths whatever they say.
  virtual int compile(const std::string& pattern, int wholePath = 1, int reserved = 0);

  // 1 when `path` as a whole matches the compiled pattern; 0 when it does
  // not or when nothing is compiled.
  virtual int match(const std::string& path) const;

  // The pattern last compiled successfully ("" when none).
  const std::string& pattern() const { return m_pattern; }

  struct Token;  // one compiled pattern element (path_match.cpp)

 private:
  char m_delimiter = '/';
  char m_escape = '\\';
  bool m_caseSensitive = true;
  bool m_compiled = false;
  std::string m_pattern;
  std::vector<Token> m_tokens;
};
