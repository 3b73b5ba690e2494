// The wildcard proxy mapper on a real tree: content pairs expanded by the
// last component's pattern, the output lines, rejected pairs, and
// translation through the first covering pair in key order both ways.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "kit.h"
#include "mappers/WildCardContentMapper.h"
#include "qx/platform.h"

namespace {

// A proxy tree <tmp>/p/dir holding a1 (a directory), a2 and b1, and the
// application 2:7 of `appType` whose content lines are `lines`.
class WildCardTree : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_ = tree_.file("p");
    ASSERT_EQ(0, qx::makeDirs(proxy_ + "/dir/a1"));
    ASSERT_EQ(0, qx::replaceFile(proxy_ + "/dir/a2", "x"));
    ASSERT_EQ(0, qx::replaceFile(proxy_ + "/dir/b1", "x"));
  }

  void application(int appType, const std::vector<std::string>& lines) const {
    std::string text = "[Application]\nHivemarkId = 2\nAppType = " + std::to_string(appType) +
                       "\n[Subclient]\nName = proxy\n[Content]\n";
    for (const std::string& line : lines) text += "Path = " + line + "\n";
    root_.write("config/app_7.ini", text);
  }

  qxtest::TempRoot root_;
  qxtest::TempDir tree_;
  std::string proxy_;
};

// Collects what a mapper writes to its output stream.
struct Output {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  ~Output() {
    if (stream != nullptr) fclose(stream);
    free(text);
  }
  std::string contents() {
    fflush(stream);
    return std::string(text, size);
  }
};

}  // namespace

TEST_F(WildCardTree, LastComponentPatternExpandsOverTheProxyDirectory) {
  application(25, {
                      "/h/dir/a*|" + proxy_ + "/dir/a*",
                      "/plain/x\\y/|/local/x/",            // no wildcard: kept as given
                      "/h/other/x*|" + proxy_ + "/dir/y*",  // patterns disagree
                      "/h/*/z|" + proxy_ + "/*/z",          // wildcard before the last component
                      "///|" + proxy_ + "/dir",             // nothing left of the first part
                      "no delimiter here",
                  });
  Output out;
  WildCardContentMapper mapper(out.stream);
  ASSERT_EQ(1, mapper.initialize("2:7"));

  EXPECT_EQ((std::map<std::string, std::string>{{"/h/dir", proxy_ + "/dir"},
                                                {"/h/dir/a1", proxy_ + "/dir/a1"},
                                                {"/h/dir/a2", proxy_ + "/dir/a2"},
                                                {"/plain/x\\y", "/local/x"}}),
            mapper.GetSourceToLocalMap());
  EXPECT_EQ("/h/dir/a1\x15" + proxy_ + "/dir/a1\n/h/dir/a2\x15" + proxy_ + "/dir/a2\n/plain/x\\y\x15/local/x\n",
            out.contents())
      << "one line per expanded entry, none for the parent pair";

  const struct {
    std::string local;
    std::string collect;
  } toCollect[] = {
      {proxy_ + "/dir/a1/f", "/h/dir/a1/f"},
      {proxy_ + "/dir/a2", "/h/dir/a2"},
      {proxy_ + "/dir/b1", "/h/dir/b1"},
      {proxy_ + "/dir", "/h/dir"},
      {"/local/x/y", "/plain/x\\y/y"},
  };
  for (const auto& c : toCollect) {
    std::string collect;
    EXPECT_EQ(0, mapper.MakeProxyPathFromHostPath(c.local, collect)) << c.local;
    EXPECT_EQ(c.collect, collect);
    char buffer[1024];
    EXPECT_EQ(0, mapper.MakeProxyPathFromHostPath(c.local.c_str(), buffer, sizeof buffer)) << c.local;
    EXPECT_EQ(c.collect, buffer);
    std::string local;
    EXPECT_EQ(0, mapper.MakeHostPathFromProxyPath(c.collect, local)) << c.collect;
    EXPECT_EQ(c.local, local);
  }
}

// Overlapping pairs translate through the first in key order that covers
// the path, not through the one that covers most of it.
TEST_F(WildCardTree, OverlappingPairsMapThroughTheFirstInKeyOrder) {
  application(40, {"/h|" + proxy_, "/h/sub|" + proxy_ + "/dir/a1", "/a|" + proxy_ + "/dir", "/b|" + proxy_});
  WildCardContentMapper mapper;
  ASSERT_EQ(1, mapper.initialize("2:7"));
  const struct {
    bool toCollect;  // MakeProxyPathFromHostPath, else MakeHostPathFromProxyPath
    std::string in, out;
  } cases[] = {
      // "/a" comes before "/b" and "/h", though "/b" and "/h" cover less.
      {true, proxy_ + "/dir/a1/f", "/a/a1/f"},
      {true, proxy_ + "/other", "/b/other"},
      // "/h" comes before "/h/sub": the longer key is never reached.
      {false, "/h/sub/f", proxy_ + "/sub/f"},
      {false, "/h/subway", proxy_ + "/subway"},
      {false, "/a/a1/f", proxy_ + "/dir/a1/f"},
  };
  for (const auto& c : cases) {
    std::string out;
    if (c.toCollect)
      EXPECT_EQ(0, mapper.MakeProxyPathFromHostPath(c.in, out)) << c.in;
    else
      EXPECT_EQ(0, mapper.MakeHostPathFromProxyPath(c.in, out)) << c.in;
    EXPECT_EQ(c.out, out) << c.in;
  }
}

// Patterns in the first component leave both parents empty: no pair of
// them is added, which would cover every path first in key order and leave
// every path untranslated, nor an empty path to the path lists.
TEST_F(WildCardTree, PatternsInTheFirstComponentAddNoPairOfEmptyParents) {
  application(25, {"/qxwc_none*|/qxwc_none*", "/h/dir|" + proxy_ + "/dir"});
  WildCardContentMapper mapper;
  ASSERT_EQ(1, mapper.initialize("2:7"));
  EXPECT_EQ((std::map<std::string, std::string>{{"/h/dir", proxy_ + "/dir"}}), mapper.GetSourceToLocalMap());
  std::string collect;
  EXPECT_EQ(0, mapper.MakeProxyPathFromHostPath(proxy_ + "/dir/f", collect));
  EXPECT_EQ("/h/dir/f", collect);
  std::list<std::string> paths;
  ASSERT_EQ(0, mapper.GetProxyPathList(&paths));
  EXPECT_EQ(std::list<std::string>{"/h/dir"}, paths);
}

TEST_F(WildCardTree, FailedTranslationsAnswerTheInputAndSayWhy) {
  application(87, {"/h/dir|" + proxy_ + "/dir"});
  WildCardContentMapper mapper;
  ASSERT_EQ(1, mapper.initialize("2:7"));

  const struct {
    bool toCollect;  // MakeProxyPathFromHostPath, else MakeHostPathFromProxyPath
    std::string in;
    const char* why;
  } cases[] = {
      {false, "/h/dir/[ab]", "Failed to look up host/proxy base"},  // a pattern is never a collect path
      {false, "/h/directory", "Failed to look up host/proxy base"},
      {true, proxy_ + "/dir2/f", "Failed to look up host/proxy base"},
      {true, "", "Mapping not enabled or bad input parameter"},
      {false, "", "Mapping not enabled or Bad Parameter"},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(-2, c.toCollect ? mapper.MakeProxyPathFromHostPath(c.in, out) : mapper.MakeHostPathFromProxyPath(c.in, out))
        << c.in;
    EXPECT_EQ(c.in, out);
    EXPECT_EQ(c.why, mapper.lastError()) << c.in;
    char buffer[1024] = "stale";
    EXPECT_EQ(-2, c.toCollect ? mapper.MakeProxyPathFromHostPath(c.in.c_str(), buffer, sizeof buffer)
                              : mapper.MakeHostPathFromProxyPath(c.in.c_str(), buffer, sizeof buffer))
        << c.in;
    EXPECT_EQ(c.in, buffer);
  }

  // A buffer too small for the answer is never written past its size.
  char small[12];
  memset(small, 'X', sizeof small);
  EXPECT_EQ(-2, mapper.MakeHostPathFromProxyPath("/h/dir/some/file", small, 8));
  EXPECT_EQ("Translated path does not fit the output buffer", mapper.lastError());
  EXPECT_STREQ("/h/dir/", small);
  EXPECT_EQ('X', small[8]);
  const std::string local = proxy_ + "/dir/f";
  EXPECT_EQ(-2, mapper.MakeProxyPathFromHostPath(local.c_str(), small, 8));
  EXPECT_EQ(local.substr(0, 7), small);
  EXPECT_EQ('X', small[8]);
}

TEST_F(WildCardTree, OtherApplicationsLeaveTheMapperDisabled) {
  const struct {
    const char* text;
    int appType;
    std::vector<std::string> lines;
  } cases[] = {
      {"2:7", 29, {"/h/dir|/p/dir"}},   // not a proxy type
      {"2:7", 25, {"no delimiter"}},    // no pair at all
      {"2:99", 25, {"/h/dir|/p/dir"}},  // no such application
      {nullptr, 25, {"/h/dir|/p/dir"}},
  };
  for (const auto& c : cases) {
    application(c.appType, c.lines);
    WildCardContentMapper mapper;
    EXPECT_EQ(0, mapper.initialize(c.text)) << c.appType;
    std::string out;
    EXPECT_EQ(-2, mapper.MakeHostPathFromProxyPath(std::string("/h/dir/f"), out));
    EXPECT_EQ(-2, mapper.MakeProxyPathFromHostPath(std::string("/p/dir/f"), out));
    char buffer[32] = "untouched";
    EXPECT_EQ(-2, mapper.MakeHostPathFromProxyPath("/h/dir/f", buffer, sizeof buffer));
    EXPECT_STREQ("untouched", buffer) << "a disabled mapper leaves the buffer as it was";
  }
}
