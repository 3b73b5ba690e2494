// Utility strings: tokenizers and in-place string functions.

#include "qx/strings.h"

#include <cstdarg>
#include <cstdio>

#include <boost/algorithm/string/predicate.hpp>

// Splits, trims, replaces, compares, formats and escapes byte strings, keeping no state between
// calls. The editing functions change the caller's string in place, while the splitters clear the
// caller's container first and return its final size. The quote-aware splitter cuts at one
// character and keeps empty fields, splitInto cuts at a whole separator string for both Split
// overloads, and the free Tokenize cuts at runs of delimiter characters. escapeForTerminal asks
// printableCharacterAt how many bytes may pass unchanged at each position.
size_t CWuString::Tokenize(const std::string& text, std::vector<std::string>& fields,
                           char openQuote, char closeQuote, char escape, char separator,
                           bool keepQuotes) {
  fields.clear();
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Tested first, so an escaped quote or separator is plain text inside and outside quotes: with
    // a backslash escape and a comma separator, a\,b is the single field a,b. An escape that ends
    // the text has nothing to protect and falls through to the tests below.
    if (c == escape && i + 1 < text.size()) {
      if (keepQuotes) field += c;
      field += text[++i];
    } else if (quoted && c == closeQuote) {
      // Closing is tested before opening, so one character can serve as both quotes.
      quoted = false;
      if (keepQuotes) field += c;
    } else if (!quoted && c == openQuote) {
      quoted = true;
      if (keepQuotes) field += c;
    } else if (!quoted && c == separator) {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // Pushed even when empty: "a," gives two fields and empty text gives one. An unclosed quote runs
  // to the end of the text.
  fields.push_back(field);
  return fields.size();
}

namespace {

template <class Container>
size_t splitInto(const std::string& text, const std::string& separator, Container& parts,
                 bool keepEmpty) {
  parts.clear();
  if (text.empty()) return 0;
  // An empty separator would match at start without moving it, and the loop would never end.
  if (separator.empty()) {
    parts.push_back(text);
    return parts.size();
  }
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    // "a,,b" gives "a", "", "b" with keepEmpty, and "a", "b" without it.
    std::string piece = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (keepEmpty || !piece.empty()) parts.push_back(piece);
    if (at == std::string::npos) break;
    start = at + separator.size();
  }
  return parts.size();
}

}  // namespace

size_t FXString::Split(const std::string& text, const std::string& separator,
                       std::vector<std::string>& parts, bool keepEmpty) {
  return splitInto(text, separator, parts, keepEmpty);
}

size_t FXString::Split(const std::string& text, const std::string& separator,
                       std::list<std::string>& parts, bool keepEmpty) {
  return splitInto(text, separator, parts, keepEmpty);
}

void FXString::TrimWhiteSpace(std::string& text) { Trim(text, " \t"); }

void FXString::Trim(std::string& text, const char* characters) {
  if (characters == nullptr) return;
  size_t first = text.find_first_not_of(characters);
  // Nothing survives the trim; substr would throw on npos.
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  size_t last = text.find_last_not_of(characters);
  text = text.substr(first, last - first + 1);
}

void FXString::TrimRight(std::string& text, const char* characters) {
  if (characters == nullptr) return;
  size_t last = text.find_last_not_of(characters);
  text.erase(last == std::string::npos ? 0 : last + 1);
}

void FXString::RemoveLeft(std::string& text, const std::string& prefix) {
  if (!prefix.empty() && text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
}

void FXString::RemoveRight(std::string& text, const std::string& suffix) {
  if (!suffix.empty() && boost::algorithm::ends_with(text, suffix))
    text.erase(text.size() - suffix.size());
}

void FXString::ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Resumes after the inserted text, so replacing "a" with "aa" ends instead of matching its own
    // output.
    at += to.size();
  }
}

int FXString::CompareNoCase(const std::string& a, const std::string& b) {
  if (boost::algorithm::iequals(a, b)) return 0;
  return boost::algorithm::ilexicographical_compare(a, b) ? -1 : 1;
}

bool FXString::MatchRightNoCase(const std::string& text, const std::string& suffix) {
  return boost::algorithm::iends_with(text, suffix);
}

std::string FXString::Format(const char* format, ...) {
  if (format == nullptr) return std::string();
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass uses up its argument list, so it gets the copy and args stays fresh for the
  // writing pass.
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    // One extra byte holds the terminator, then is dropped: for "42", n is 2 and the buffer 3. A
    // negative n, meaning a format error, leaves text empty.
    text.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&text[0], text.size(), format, args);
    text.resize(n);
  }
  va_end(args);
  return text;
}

size_t Tokenize(const std::string& text, std::vector<std::string>& tokens,
                const std::string& delimiters) {
  tokens.clear();
  size_t start = text.find_first_not_of(delimiters);
  while (start != std::string::npos) {
    size_t end = text.find_first_of(delimiters, start);
    tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    // Skips the whole run of delimiters, so no token is empty.
    start = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
  }
  return tokens.size();
}

std::string encodeEscapeChars(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string entry;
  entry.reserve(path.size());
  for (char c : path) {
    // The percent sign is escaped too, so a literal "%7C" becomes "%257C" and stays distinct from
    // an escaped "|".
    if (c == '%' || c == '|' || c == '\r' || c == '\n') {
      const unsigned char byte = static_cast<unsigned char>(c);
      entry += '%';
      entry += kHex[byte >> 4];
      entry += kHex[byte & 0xF];
    } else {
      entry += c;
    }
  }
  return entry;
}

// Returns the byte length of the printable UTF-8 character at `at`, or 0 for a control, a
// malformed or cut-off sequence. `at` must not exceed text.size().
size_t printableCharacterAt(const std::string& text, size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c < 0x20 || c == 0x7F) return 0;
  if (c < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // The narrowed second-byte bounds reject overlong forms after E0 and F0, and code points above
    // U+10FFFF after F4.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[at + i]);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
  }
  // The length check above has already shown that the following bytes exist.
  if (c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) return 0;  // C1 controls
  if (c == 0xE2 && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
      (static_cast<unsigned char>(text[at + 2]) == 0xA8 || static_cast<unsigned char>(text[at + 2]) == 0xA9))
    return 0;  // line and paragraph separators
  return length;
}

std::string escapeForTerminal(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t length = printableCharacterAt(text, at);
    // A backslash is printable but still escaped, so a literal backslash followed by n differs
    // from an escaped newline.
    if (length != 0 && text[at] != '\\') {
      shown.append(text, at, length);
      at += length;
      continue;
    }
    // Consumes one byte only, so decoding resumes at the very next one: C2 85 is shown as
    // \xc2\x85, and valid text after a bad byte survives.
    const unsigned char byte = static_cast<unsigned char>(text[at++]);
    shown += '\\';
    switch (byte) {
      case '\\': shown += '\\'; break;
      case '\t': shown += 't'; break;
      case '\n': shown += 'n'; break;
      case '\r': shown += 'r'; break;
      default:
        shown += 'x';
        shown += kHex[byte >> 4];
        shown += kHex[byte & 0xF];
    }
  }
  return shown;
}

std::string mbeToUtf(const std::string& text) { return text; }
