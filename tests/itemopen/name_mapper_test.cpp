// The prefix name mapper.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "OZUNameMapper.h"
#include "item_opening_fixture.h"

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

// The snapshot of a volume mounted beneath another is mapped by its own
// pair, never through the outer volume's pair that sorts first: /home/u/f
// read as /snap/root/home/u/f would be the root snapshot's folder under the
// mount point, which does not hold the volume's items.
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

// An item of a volume mounted beneath another is opened in its own
// volume's snapshot, not in the outer snapshot's folder under the mount
// point, where a stale file of the same name stands.
TEST(NameMapper, ItemOfANestedVolumeIsReadFromItsOwnSnapshot) {
  qxtest::ItemOpeningRoot t;
  for (const char* dir : {"client", "client/vol", "snapRoot", "snapRoot/vol", "snapVol"})
    ASSERT_EQ(0, mkdir(t.path(dir).c_str(), 0755)) << dir;
  t.file("snapVol/f", "right");
  t.file("snapRoot/vol/f", "stale");
  FSOZUNameMapper mapper;
  mapper.add(t.path("client").c_str(), t.path("snapRoot").c_str());
  mapper.add(t.path("client/vol").c_str(), t.path("snapVol").c_str());
  auto file = t.makeFile(true);
  file->setFNameMapper(&mapper);
  const std::vector<qxtest::OpenedItem> items = t.openAll(*file, {t.path("client/vol/f")});
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ(0, items[0].result);
  EXPECT_EQ(t.path("client/vol/f"), items[0].name);
  EXPECT_EQ(t.path("snapVol/f"), items[0].mapped);
  EXPECT_TRUE(items[0].open);
}
