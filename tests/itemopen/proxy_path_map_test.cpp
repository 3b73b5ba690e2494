// Proxy path lists, the collect-path map and the set-up of the content
// mapper for proxy, snapshot and consistency-point backups.

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "itemopen/ProxyHostSetup.h"
#include "itemopen/ProxyPathMap.h"
#include "kit.h"
#include "mappers/ContentManagerHelper.h"

namespace {

// A mapper enabled on a given map, standing in for one set up by a job.
class FixedMapper : public ContentMapper {
 public:
  explicit FixedMapper(const std::map<std::string, std::string>& map) {
    SetSourceToLocalMap(map);
    mEnabled = true;
  }
};

}  // namespace

// A folder mapped beneath another mapped folder is translated by its own
// key, never through the outer key that sorts first: /vol/a/f under
// /mnt/root/vol/a/f would be looked for where the folder's items are not.
TEST(CollectPathMap, MostSpecificKeyTranslatesAtComponentBoundaries) {
  const std::map<std::string, std::string> map = {
      {"/", "/mnt/root"}, {"/vol", "/mnt/vol"}, {"/data/", "/mnt/data"}};
  struct Case {
    const char* path;
    bool orSame;
    const char* expected;
  } cases[] = {
      {"/vol/a/f", false, "/mnt/vol/a/f"},
      {"/volume/f", false, "/mnt/root/volume/f"},
      {"/etc/hosts", false, "/mnt/root/etc/hosts"},
      {"/data/x", false, "/mnt/data/x"},  // a key with its trailing '/'
      {"/vol", false, "/mnt/root/vol"},   // the key itself is no descendant
      {"/vol", true, "/mnt/vol"},
      {"/", false, "/"},
      {"/", true, "/mnt/root"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, MapCollectPathToLocalPath(map, c.path, c.orSame)) << c.path;

  bool mapped = true;
  EXPECT_EQ("/a/b", MapCollectPathToLocalPath({}, "/a/b", true, &mapped));
  EXPECT_FALSE(mapped);
}

TEST(ProxyPathList, EachProxyPathComesWithItsParentsAndTheListEndsWithRoot) {
  FixedMapper mapper({{"/p/a/b", "/local/x"}, {"/q", "/local/q"}});
  std::list<std::string> out;
  BuildProxyPathList(&mapper, out);
  EXPECT_EQ((std::list<std::string>{"/p/a/b", "/p/a", "/p", "/q", "/"}), out);

  std::list<std::string> alone;
  BuildProxyPathList(nullptr, alone);
  EXPECT_EQ((std::list<std::string>{"/"}), alone);
}

TEST(ProxyHostSetup, ProxyJobsUseTheMapperOwnInitialisation) {
  qxtest::TempRoot root;
  root.write("platform.ini", "[Platform]\nClientName = hostA\nClientId = 3\n");
  root.write("config/app_5.ini",
             "[Application]\nHivemarkId = 2\nAppType = 25\n[Subclient]\nName = proxy\n"
             "[Content]\nPath = /client/home|/proxy/home\n");
  root.write("config/app_6.ini", "[Application]\nHivemarkId = 2\nAppType = 29\n[Subclient]\n"
                                 "Name = plain\n[Content]\nPath = /home\n");
  const unsigned long zero = 0;
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {{"2:5", true}, {"2:6", false}, {"not an id", false}};
  for (const Case& c : cases) {
    ContentMapper mapper;
    std::string text = c.text;
    EXPECT_EQ(c.expected, SetupProxyContentMapper(&mapper, &text[0], 0, false, "", zero, zero,
                                                  nullptr))
        << c.text;
  }
  std::string text = "2:5";
  EXPECT_FALSE(SetupProxyContentMapper(nullptr, &text[0], 0, false, "", zero, zero, nullptr));
}

TEST(ProxyHostSetup, SnapshotJobsNeedASnapshotMapper) {
  qxtest::TempRoot root;
  root.write("platform.ini", "[Platform]\nClientName = hostA\nClientId = 3\n");
  root.write("config/app_7.ini",
             "[Application]\nHivemarkId = 2\nAppType = 29\n[Subclient]\nName = snap\n");
  root.write("config/app_8.ini",
             "[Application]\nHivemarkId = 2\nAppType = 125\n[Subclient]\nName = pg\n");
  const unsigned long hivemark = 2;
  struct Case {
    unsigned long appId;
    ContentMapper* mapper;
  } cases[] = {
      {7, ContentManagerHelper<ContentMapper>::getMapper()},  // wrong class: refused, no call
      {7, ContentManagerHelper<SnapFSContentMapper>::getMapper()},
      {8, ContentManagerHelper<SnapFSContentMapper>::getMapper()},  // database type, wrong class
      {8, ContentManagerHelper<DBSnapContentMapper>::getMapper()},
  };
  for (const Case& c : cases) {
    ASSERT_NE(nullptr, c.mapper);
    std::string jobText = "1234";
    // No snapshot set is recorded for the job: set-up fails.
    EXPECT_FALSE(SetupProxyContentMapper(c.mapper, &jobText[0], 3, false, "", hivemark, c.appId,
                                         nullptr))
        << c.appId;
    EXPECT_FALSE(c.mapper->IsEnabled());
  }
}

TEST(ProxyHostSetup, ConsistencyPointMapperReplacesTheMapper) {
  ContentMapper* mapper = ContentManagerHelper<ContentMapper>::getMapper();
  ContentMapper* original = mapper;
  std::string hostPath = "5678";
  EXPECT_FALSE(InitConsistencyPointMapper(&hostPath[0], mapper));
  EXPECT_NE(original, mapper);
  EXPECT_NE(nullptr, dynamic_cast<FLRConsistencyPtMapper*>(mapper));
}
