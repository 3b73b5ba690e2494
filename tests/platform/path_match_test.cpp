// Wildcard path matcher: both path styles against a table of patterns and
// paths; patterns that cannot compile; a long path stays cheap.
#include <gtest/gtest.h>

#include <string>

#include "qx/pathmatch.h"

namespace {

struct MatchCase {
  const char* pattern;
  const char* path;
  bool matches;
};

void expectTable(TPathMatch& matcher, const MatchCase* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const MatchCase& c = cases[i];
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    ASSERT_EQ(0, matcher.compile(c.pattern, 1, 0));
    EXPECT_EQ(c.matches ? 1 : 0, matcher.match(c.path));
  }
}

TEST(PathMatch, UnixStyleTable) {
  const MatchCase cases[] = {
      // "**" as whole components: zero or more directories
      {"/**/*.tmp", "/x.tmp", true},
      {"/**/*.tmp", "/a/b/x.tmp", true},
      {"/**/*.tmp", "/a/b/x.tmpx", false},
      {"/**/*.tmp", "/a/b.tmp/c", false},
      {"/a/**/c", "/a/c", true},
      {"/a/**/c", "/a/b/x/c", true},
      {"/a/**/c", "/a/b/x/cc", false},
      {"/**/x", "/a/bx", false},
      // "**" elsewhere: any run, delimiters included
      {"/data/**", "/data/a/b", true},
      {"/a**", "/a/b/c", true},
      // "*" stays within one component
      {"/data/*", "/data/a", true},
      {"/data/*", "/data/a/b", false},
      {"/a/*/c", "/a/b/x/c", false},
      {"/a/*x*y", "/a/_x_y", true},
      // no wildcard: the whole path, exactly
      {"core", "core", true},
      {"core", "/x/core", false},
      {"/a/b", "/a/b/", false},
      // "?" is one character, never the delimiter; one UTF-8 character
      {"/a/?.c", "/a/b.c", true},
      {"/a/?.c", "/a/bb.c", false},
      {"/a?b", "/a/b", false},
      {"/caf?", "/caf\xC3\xA9", true},
      {"/caf??", "/caf\xC3\xA9", false},
      // sets
      {"/a/[bc]*", "/a/cat", true},
      {"/a/[bc]*", "/a/dog", false},
      {"/a/[!bc]*", "/a/dog", true},
      {"/a/[^bc]*", "/a/cat", false},
      {"/a/[a-c]x", "/a/bx", true},
      {"/a/[a-c]x", "/a/dx", false},
      {"/a/[]]x", "/a/]x", true},
      {"/a/[x-]", "/a/-", true},
      {"/a[!x]b", "/a/b", false},
      // escapes make wildcards literal
      {"/a/\\*", "/a/*", true},
      {"/a/\\*", "/a/b", false},
      {"/a/\\[x]", "/a/[x]", true},
      {"/a/\\?", "/a/q", false},
      // letter case counts
      {"/Data/*.TMP", "/data/x.tmp", false},
      {"/Data/*.TMP", "/Data/x.TMP", true},
  };
  TPathMatch matcher;
  expectTable(matcher, cases, sizeof cases / sizeof cases[0]);
}

TEST(PathMatch, WindowsStyleTable) {
  const MatchCase cases[] = {
      {"*\\**\\*.tmp", "C:\\x.tmp", true},
      {"*\\**\\*.tmp", "C:\\dir\\sub\\X.TMP", true},
      {"*\\**\\*.tmp", "C:\\dir\\x.tm", false},
      {"C:\\Data\\*", "c:\\DATA\\file", true},
      {"C:\\Data\\*", "c:\\data\\a\\b", false},
      {"C:\\a\\/*", "C:\\a\\*", true},  // '/' escapes
      {"C:\\a\\/*", "C:\\a\\b", false},
      {"[a-c]:\\x", "B:\\x", true},
      {"[a-c]:\\x", "D:\\x", false},
      {"C:/dir", "C:/dir", false},  // "/d" is an escaped 'd': the pattern is "C:dir"
  };
  TPathMatch matcher;
  matcher.setDelimiter('\\');
  matcher.setEscape('/');
  matcher.caseInsensitive();
  expectTable(matcher, cases, sizeof cases / sizeof cases[0]);
}

TEST(PathMatch, BadPatternLeavesNothingCompiled) {
  const char* const bad[] = {"", "/a/[bc", "/a/[]", "/a\\"};
  TPathMatch matcher;
  for (const char* pattern : bad) {
    SCOPED_TRACE(pattern);
    ASSERT_EQ(0, matcher.compile("/a/*", 1, 0));
    EXPECT_EQ(-1, matcher.compile(pattern, 1, 0));
    EXPECT_EQ(0, matcher.match("/a/b")) << "the earlier pattern must not linger";
    EXPECT_EQ("", matcher.pattern());
  }
  TPathMatch fresh;
  EXPECT_EQ(0, fresh.match("/a/b"));  // nothing compiled yet
}

TEST(PathMatch, LongPathAgainstManyStarsStaysCheap) {
  // A backtracking matcher takes exponential time on this; one pass does not.
  std::string path = "/";
  for (int i = 0; i < 200; ++i) path += "aaaaaaaaaa/";
  path += std::string(3000, 'a');
  TPathMatch matcher;
  ASSERT_EQ(0, matcher.compile("/**/*a*a*a*a*a*a*a*a*a*b", 1, 0));
  EXPECT_EQ(0, matcher.match(path));
  ASSERT_EQ(0, matcher.compile("/**/**/**/*a*a*a*a", 1, 0));
  EXPECT_EQ(1, matcher.match(path));
}

}  // namespace
