// The prefix name mapper.

#include <gtest/gtest.h>

#include "OZUNameMapper.h"

namespace {

struct MapCase {
  const char* path;
  const char* expected;
  bool found;
};

void expectMaps(FSOZUNameMapper& mapper, const MapCase* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    std::string out;
    bool found = !cases[i].found;
    EXPECT_EQ(cases[i].found, mapper.mapName(cases[i].path, out, &found)) << cases[i].path;
    EXPECT_EQ(cases[i].found, found) << cases[i].path;
    EXPECT_EQ(cases[i].expected, out) << cases[i].path;
    // The one-argument form gives the same answer.
    EXPECT_EQ(cases[i].expected, mapper.mapName(cases[i].path, nullptr)) << cases[i].path;
  }
}

}  // namespace

TEST(NameMapper, NestedMappingsTranslateThroughTheMostSpecificPrefix) {
  FSOZUNameMapper mapper;
  mapper.add("/", "/snap/root");
  mapper.add("/home", "/snap/home");
  mapper.add("/a", "/x");
  mapper.add("/a/b", "/y");

  const MapCase cases[] = {
      {"/home/u/f", "/snap/home/u/f", true},
      {"/home", "/snap/home/", true},
      {"/homer/f", "/snap/root/homer/f", true},
      {"/etc/passwd", "/snap/root/etc/passwd", true},
      {"/a/b/c", "/y/c", true},
      {"/a/bc", "/x/bc", true},
      {"/a", "/x/", true},
      {"/ab", "/snap/root/ab", true},
  };
  expectMaps(mapper, cases, sizeof cases / sizeof cases[0]);
}

TEST(NameMapper, PairsAreStoredWithSlashesSortedAndWithoutDuplicates) {
  FSOZUNameMapper mapper;
  mapper.add("/a/b", "/y");
  mapper.add("/a", "/x");
  mapper.add("/a", "/other");  // same source: the first target stays
  mapper.add("/m", "/m/");     // equal once both end in '/'
  mapper.add("", "/z");
  mapper.add("/n", nullptr);

  ASSERT_EQ(2u, mapper.pairs().size());
  EXPECT_STREQ("/a/", mapper.pairs()[0].first.c_str());
  EXPECT_STREQ("/x/", mapper.pairs()[0].second.c_str());
  EXPECT_STREQ("/a/b/", mapper.pairs()[1].first.c_str());
  EXPECT_STREQ("/y/", mapper.pairs()[1].second.c_str());

  const MapCase cases[] = {
      {"/ab", "/ab", false},
      {"/m/f", "/m/f", false},
  };
  expectMaps(mapper, cases, sizeof cases / sizeof cases[0]);

  mapper.clear();
  const MapCase cleared[] = {{"/a/b/c", "/a/b/c", false}};
  expectMaps(mapper, cleared, 1);
}
