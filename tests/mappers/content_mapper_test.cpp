// The content-mapper base and the per-process mapper helper.

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "kit.h"
#include "mappers/ContentManagerHelper.h"

namespace {

// Checks path translation by ContentMapper against configuration files in a temporary root, then
// the shared instances handed out by ContentManagerHelper. The mapper tests write the platform and
// application files first, because initialize takes text such as "2:5" and gets its path pairs
// from config/app_5.ini. A mapper left without usable pairs stays disabled and answers lookups
// with -2. The helper tests run without a configuration root and compare instance addresses,
// including those of a class whose first construction throws.
const char kPlatform[] = "[Platform]\nClientName = hostA\nClientId = 3\n";
// Four Path lines give two pairs. The blanks around the bar and the trailing '/' of "/proxy/root/"
// are trimmed, while the line without a bar and the line with an empty client side are dropped.
const char kProxyApp[] =
    "[Application]\nHivemarkId = 2\nAppType = 25\n[Subclient]\nName = proxy\n"
    "[Content]\n"
    "Path = /client|/proxy/root/\n"
    "Path = /client/home | /proxy/home\n"
    "Path = /no/delimiter\n"
    "Path = |/proxy/nothing\n";

}  // namespace

TEST(ContentMapper, NestedContentPairsTranslateThroughTheMostSpecificPair) {
  qxtest::TempRoot root;
  root.write("platform.ini", kPlatform);
  root.write("config/app_5.ini", kProxyApp);
  ContentMapper mapper;
  ASSERT_EQ(1, mapper.initialize("2:5"));
  ASSERT_TRUE(mapper.IsEnabled());

  // "/client/home/u/f" lies under both client paths and the longer one wins, giving
  // "/proxy/home/u/f". Matching stops at component boundaries: "/client/homer" falls back to
  // "/client" and becomes "/proxy/root/homer", and "/clientx/a" matches nothing.
  struct Case {
    const char* collectPath;
    int rc;
    const char* localPath;
  } toLocal[] = {
      {"/client/home/u/f", 0, "/proxy/home/u/f"},
      {"/client/home", 0, "/proxy/home"},
      {"/client/etc/hosts", 0, "/proxy/root/etc/hosts"},
      {"/client/homer", 0, "/proxy/root/homer"},
      {"/clientx/a", -2, ""},
      {"/no/delimiter", -2, ""},
      {"", -2, ""},
  };
  for (const Case& c : toLocal) {
    // The old text makes clearing visible: a lookup that returns -2 must leave an empty string,
    // not the caller's previous value.
    std::string out = "stale";
    EXPECT_EQ(c.rc, mapper.MakeHostPathFromProxyPath(std::string(c.collectPath), out))
        << c.collectPath;
    EXPECT_EQ(c.localPath, out) << c.collectPath;
  }

  // The same struct is read in the other direction here: localPath is the input and collectPath
  // the expected result.
  Case toCollect[] = {
      {"/client/home/u", 0, "/proxy/home/u"},
      {"/client/x", 0, "/proxy/root/x"},
      {"", -2, "/elsewhere/x"},
  };
  for (const Case& c : toCollect) {
    std::string out = "stale";
    EXPECT_EQ(c.rc, mapper.MakeProxyPathFromHostPath(std::string(c.localPath), out)) << c.localPath;
    EXPECT_EQ(c.collectPath, out) << c.localPath;
  }

  std::list<std::string> local;
  ASSERT_EQ(0, mapper.GetHostPathList(&local));
  EXPECT_EQ((std::list<std::string>{"/proxy/root", "/proxy/home"}), local);
}

TEST(ContentMapper, BufferFormsNeverWriteBeyondTheBuffer) {
  qxtest::TempRoot root;
  root.write("platform.ini", kPlatform);
  root.write("config/app_5.ini", kProxyApp);
  ContentMapper mapper;
  ASSERT_EQ(1, mapper.initialize("2:5"));

  char big[64];
  EXPECT_EQ(0, mapper.MakeHostPathFromProxyPath("/client/home/f", big, sizeof big));
  EXPECT_STREQ("/proxy/home/f", big);
  // guard follows small directly in memory, so a write past the eight bytes of small would change
  // its text.
  struct {
    char small[8];
    char guard[8];
  } buffers = {"xxxxxxx", "guard!!"};
  // "/proxy/home/f" needs 14 bytes with its terminator. With room for 8 the call fails and leaves
  // an empty string instead of a cut path.
  EXPECT_EQ(-2, mapper.MakeHostPathFromProxyPath("/client/home/f", buffers.small,
                                                 sizeof buffers.small));
  EXPECT_STREQ("", buffers.small);
  EXPECT_STREQ("guard!!", buffers.guard);
  EXPECT_EQ(-2, mapper.MakeProxyPathFromHostPath(nullptr, big, sizeof big));
}

TEST(ContentMapper, OnlyProxyApplicationsWithPairsEnableMapping) {
  qxtest::TempRoot root;
  root.write("platform.ini", kPlatform);
  root.write("config/app_5.ini", kProxyApp);
  root.write("config/app_6.ini", "[Application]\nHivemarkId = 2\nAppType = 29\n[Subclient]\n"
                                 "Name = fs\n[Content]\nPath = /a|/b\n");
  root.write("config/app_7.ini", "[Application]\nHivemarkId = 2\nAppType = 25\n[Subclient]\n"
                                 "Name = empty\n[Content]\nPath = /a\n");
  // Application 6 has a valid pair but type 29, application 7 has type 25 but no line with a bar,
  // and 99 has no file. Text that is not a pair of numbers, or null, must be refused as well.
  struct Case {
    const char* text;
    int expected;
  } cases[] = {{"2:5", 1}, {"2:6", 0}, {"2:7", 0}, {"2:99", 0}, {"/snap/path", 0}, {nullptr, 0}};
  for (const Case& c : cases) {
    ContentMapper mapper;
    EXPECT_EQ(c.expected, mapper.initialize(c.text)) << (c.text ? c.text : "null");
    EXPECT_EQ(c.expected == 1, mapper.IsEnabled());
    std::string out;
    EXPECT_EQ(c.expected == 1 ? 0 : -2,
              mapper.MakeHostPathFromProxyPath(std::string("/client/f"), out));
  }
}

TEST(ContentManagerHelper, EachMapperClassHasOneInstancePerProcess) {
  ContentMapper* plain = ContentManagerHelper<ContentMapper>::getMapper();
  SnapFSContentMapper* snap = ContentManagerHelper<SnapFSContentMapper>::getMapper();
  DBSnapContentMapper* dbSnap = ContentManagerHelper<DBSnapContentMapper>::getMapper();
  WildCardContentMapper* wildCard = ContentManagerHelper<WildCardContentMapper>::getMapper();
  ASSERT_TRUE(plain && snap && dbSnap && wildCard);
  EXPECT_EQ(plain, ContentManagerHelper<ContentMapper>::getMapper());
  EXPECT_EQ(snap, ContentManagerHelper<SnapFSContentMapper>::getMapper());
  // Both pointers are brought to the common base before comparing, so different addresses prove
  // separate objects for the two classes.
  EXPECT_NE(static_cast<ContentMapper*>(snap), static_cast<ContentMapper*>(dbSnap));
  EXPECT_EQ(wildCard, ContentManagerHelper<WildCardContentMapper>::getMapper());
}

namespace {

// A mapper whose construction fails the first time.
struct Flaky : ContentMapper {
  static int attempts;
  Flaky() {
    // The counter goes up before the throw: the first construction sees 0 and fails, the second
    // sees 1 and succeeds.
    if (attempts++ == 0) throw std::runtime_error("no mapper");
  }
};
int Flaky::attempts = 0;

}  // namespace

TEST(ContentManagerHelper, FailedConstructionGivesNullAndIsTriedAgain) {
  EXPECT_EQ(nullptr, ContentManagerHelper<Flaky>::getMapper());
  Flaky* made = ContentManagerHelper<Flaky>::getMapper();
  ASSERT_NE(nullptr, made);
  EXPECT_EQ(made, ContentManagerHelper<Flaky>::getMapper());
  // Three getMapper calls make two attempts, because the third returns the instance kept from the
  // second.
  EXPECT_EQ(2, Flaky::attempts);
}
