// Wildcard path matcher: the pattern is compiled into a token list and a
// path is matched by running every possible position in the token list at
// once (one pass over the path, no backtracking), so a long path against a
// pattern full of stars costs path length times pattern length at most.

#include "qx/pathmatch.h"

#include <utility>

namespace {

// A byte that is not part of a valid UTF-8 character stands for itself,
// outside the range of real characters so it never equals one.
const uint32_t kRawByteBase = 0x110000;

// Decodes the character at s[i]; returns its length in bytes (at least 1).
size_t decodeChar(const std::string& s, size_t i, uint32_t& cp) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    cp = kRawByteBase + c;
    return 1;
  }
  if (i + n > s.size()) {
    cp = kRawByteBase + c;
    return 1;
  }
  uint32_t value = cp;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      cp = kRawByteBase + c;
      return 1;
    }
    value = (value << 6) | (cc & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    cp = kRawByteBase + c;
    return 1;
  }
  cp = value;
  return n;
}

uint32_t lowerAscii(uint32_t cp) { return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp; }
uint32_t upperAscii(uint32_t cp) { return (cp >= 'a' && cp <= 'z') ? cp - ('a' - 'A') : cp; }

// One pattern character: its value and whether the escape made it literal.
struct PatternChar {
  uint32_t cp;
  bool escaped;
};

}  // namespace

struct TPathMatch::Token {
  enum Kind {
    LITERAL,  // one given character
    ONE,      // '?': one character, not the delimiter
    SET,      // '[...]': one character of the set, not the delimiter
    STAR,     // '*': any run within one component
    ANY_RUN,  // '**' inside a component: any run, delimiters included
    DIRS,     // '**' + delimiter as whole components: nothing, or a run ending in the delimiter
  };
  Kind kind = LITERAL;
  uint32_t cp = 0;  // LITERAL (letter case folded when matching ignores case)
  bool negated = false;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // SET members, inclusive

  bool inSet(uint32_t c, bool caseSensitive) const {
    bool found = false;
    for (const auto& r : ranges) {
      if ((c >= r.first && c <= r.second) ||
          (!caseSensitive && ((lowerAscii(c) >= r.first && lowerAscii(c) <= r.second) ||
                              (upperAscii(c) >= r.first && upperAscii(c) <= r.second)))) {
        found = true;
        break;
      }
    }
    return found != negated;
  }
};

TPathMatch::TPathMatch() {}

TPathMatch::~TPathMatch() {}

int TPathMatch::compile(const std::string& pattern, int /*wholePath*/, int /*reserved*/) {
  m_compiled = false;
  m_pattern.clear();
  m_tokens.clear();
  if (pattern.empty()) return -1;

  const uint32_t escape = static_cast<unsigned char>(m_escape);
  const uint32_t delimiter = static_cast<unsigned char>(m_delimiter);
  std::vector<PatternChar> chars;
  for (size_t i = 0; i < pattern.size();) {
    uint32_t cp;
    i += decodeChar(pattern, i, cp);
    if (cp != escape) {
      chars.push_back({cp, false});
      continue;
    }
    if (i >= pattern.size()) return -1;  // nothing left to escape
    i += decodeChar(pattern, i, cp);
    chars.push_back({cp, true});
  }

  std::vector<Token> tokens;
  const size_t n = chars.size();
  for (size_t i = 0; i < n;) {
    const PatternChar pc = chars[i];
    Token t;
    if (pc.escaped) {
      t.cp = pc.cp;
      ++i;
    } else if (pc.cp == '*') {
      size_t run = 1;
      while (i + run < n && !chars[i + run].escaped && chars[i + run].cp == '*') ++run;
      const bool afterDelimiter = i == 0 || chars[i - 1].cp == delimiter;
      const bool beforeDelimiter = i + run < n && chars[i + run].cp == delimiter;
      if (run == 1) {
        t.kind = Token::STAR;
        i += 1;
      } else if (afterDelimiter && beforeDelimiter) {
        t.kind = Token::DIRS;
        i += run + 1;  // the delimiter after "**" ends the matched run
      } else {
        t.kind = Token::ANY_RUN;
        i += run;
      }
    } else if (pc.cp == '?') {
      t.kind = Token::ONE;
      ++i;
    } else if (pc.cp == '[') {
      t.kind = Token::SET;
      size_t j = i + 1;
      if (j < n && !chars[j].escaped && (chars[j].cp == '!' || chars[j].cp == '^')) {
        t.negated = true;
        ++j;
      }
      bool closed = false;
      bool first = true;
      while (j < n) {
        const PatternChar member = chars[j];
        if (!member.escaped && member.cp == ']' && !first) {
          closed = true;
          ++j;
          break;
        }
        first = false;
        uint32_t low = member.cp, high = member.cp;
        if (j + 2 < n && !chars[j + 1].escaped && chars[j + 1].cp == '-' &&
            !(chars[j + 2].cp == ']' && !chars[j + 2].escaped)) {
          high = chars[j + 2].cp;
          j += 3;
        } else {
          j += 1;
        }
        if (low > high) std::swap(low, high);
        t.ranges.push_back({low, high});
      }
      if (!closed) return -1;
      i = j;
    } else {
      t.cp = pc.cp;
      ++i;
    }
    if (t.kind == Token::LITERAL && !m_caseSensitive) t.cp = lowerAscii(t.cp);
    tokens.push_back(std::move(t));
  }

  m_tokens.swap(tokens);
  m_pattern = pattern;
  m_compiled = true;
  return 0;
}

int TPathMatch::match(const std::string& path) const {
  if (!m_compiled) return 0;
  const size_t n = m_tokens.size();
  const uint32_t delimiter = static_cast<unsigned char>(m_delimiter);
  // live[i]: the path read so far can be followed by token i; live[n]: the
  // whole pattern is covered. inRun[i]: a DIRS token i has begun its run,
  // which may only end just after a delimiter.
  std::vector<char> live(n + 1, 0), next(n + 1, 0), inRun(n, 0), nextInRun(n, 0);
  auto closeOver = [&](std::vector<char>& states) {
    for (size_t i = 0; i < n; ++i) {
      const Token::Kind k = m_tokens[i].kind;
      if (states[i] && (k == Token::STAR || k == Token::ANY_RUN || k == Token::DIRS))
        states[i + 1] = 1;
    }
  };
  live[0] = 1;
  closeOver(live);

  for (size_t pos = 0; pos < path.size();) {
    uint32_t c;
    pos += decodeChar(path, pos, c);
    const uint32_t folded = m_caseSensitive ? c : lowerAscii(c);
    std::fill(next.begin(), next.end(), 0);
    std::fill(nextInRun.begin(), nextInRun.end(), 0);
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      if (!live[i] && !inRun[i]) continue;
      const Token& t = m_tokens[i];
      switch (t.kind) {
        case Token::LITERAL:
          if (folded == t.cp) next[i + 1] = 1, any = true;
          break;
        case Token::ONE:
          if (c != delimiter) next[i + 1] = 1, any = true;
          break;
        case Token::SET:
          if (c != delimiter && t.inSet(c, m_caseSensitive)) next[i + 1] = 1, any = true;
          break;
        case Token::STAR:
          if (c != delimiter) next[i] = 1, any = true;
          break;
        case Token::ANY_RUN:
          next[i] = 1, any = true;
          break;
        case Token::DIRS:
          nextInRun[i] = 1, any = true;
          if (c == delimiter) next[i + 1] = 1;
          break;
      }
    }
    if (!any) return 0;
    closeOver(next);
    live.swap(next);
    inRun.swap(nextInRun);
  }
  return live[n] ? 1 : 0;
}
