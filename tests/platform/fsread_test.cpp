#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "kit.h"
#include "qx/fsread.h"
#include "qx/guidfactory.h"
#include "qx/platform.h"
#include "qx/stubformat.h"
#include "stub_data.h"

using qxtest::TempDir;
using qxtest::TempRoot;

namespace {

std::string expectedGuid(const char* nameSpace, const std::string& name) {
  boost::uuids::name_generator_sha1 gen(boost::uuids::string_generator()(nameSpace));
  return boost::uuids::to_string(gen(name.data(), name.size()));
}

std::string nul() { return std::string(1, '\0'); }

}  // namespace

TEST(Guids, AreRecomputableFromTheirInputs) {
  TempRoot root;
  std::string guid;
  ASSERT_EQ(0, GetObjectGuid("/data/x", 0, '/', guid));
  EXPECT_EQ(expectedGuid(QX_OBJECT_GUID_NAMESPACE, "0" + nul() + "/" + nul() + "/data/x"), guid);

  ASSERT_EQ(0, GetVersionGuid("/data/x", "seed", 1700000000, 1700000001, 4096, 11, 0, '/', guid, "sfx"));
  std::string name = "/data/x" + nul() + "seed" + nul() + "1700000000" + nul() + "1700000001" + nul() + "4096" +
                     nul() + "11" + nul() + "0" + nul() + "/" + nul() + "sfx";
  EXPECT_EQ(expectedGuid(QX_VERSION_GUID_NAMESPACE, name), guid);
  EXPECT_EQ(36u, guid.size());
}

TEST(Guids, DistinctInputsGiveDistinctGuids) {
  TempRoot root;
  std::set<std::string> seen;
  auto object = [&](const std::string& path, int style, char delimiter) {
    std::string g;
    EXPECT_EQ(0, GetObjectGuid(path, style, delimiter, g));
    return g;
  };
  auto version = [&](uint64_t v1, uint64_t v2, uint64_t v3, uint64_t flags, const char* suffix,
                     const std::string& seed = "seed") {
    std::string g;
    EXPECT_EQ(0, GetVersionGuid("/a/b", seed, v1, v2, v3, flags, 0, '/', g, suffix));
    return g;
  };
  const std::vector<std::string> guids = {
      object("/a/b", 0, '/'), object("/a/b/", 0, '/'), object("/a", 0, '/'), object("/a/b", 1, '\\'),
      object("/a/b", 1, '/'), version(1, 2, 3, 0, nullptr), version(2, 1, 3, 0, nullptr),
      version(1, 2, 3, 8, nullptr), version(1, 2, 3, 0, "x"), version(1, 2, 3, 0, nullptr, "seed2"),
      version(12, 3, 3, 0, nullptr), version(1, 23, 3, 0, nullptr),  // fields cannot run together
  };
  for (const std::string& g : guids) EXPECT_TRUE(seen.insert(g).second) << g;
  EXPECT_EQ(object("/a/b", 0, '/'), object("/a/b", 0, '/'));
  EXPECT_EQ(version(1, 2, 3, 0, nullptr), version(1, 2, 3, 0, ""));
}

// The generators keep the hash of the folders they saw lately: whatever the
// order of the names (a walk down and up a deep tree, the folder of each
// item, siblings, other trees, names of slashes only, long enough to pass
// the number of folders a generator keeps), each GUID is that of its name
// alone.
TEST(Guids, NamesAskedForInAnyOrderGiveTheGuidsOfEachNameAlone) {
  TempRoot root;
  std::vector<std::string> paths;
  std::string deep = "/tree";
  for (int level = 0; level < 300; ++level) {
    paths.push_back(deep + "/f");
    deep += "/level-" + std::to_string(level);
    paths.push_back(deep);
  }
  for (int level = 299; level > 0; level -= 37) paths.push_back("/tree/level-0/level-1/x" + std::to_string(level));
  const std::vector<std::string> others = {"/tree",     "/tre",  "/",    "/other/a/b", "/other/a",   "/tree/f",
                                           "relative", "a/b/c", "/a//b", "/a//b/",     "/tree/level-0/"};
  paths.insert(paths.end(), others.begin(), others.end());
  paths.push_back(std::string(20000, '/') + "end");
  paths.push_back(std::string(20000, '/') + "/x/end");
  paths.push_back(std::string(19990, '/'));
  paths.push_back(deep + "/f");
  CGuidFactory factory;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path.substr(0, 80));
    const std::string parent = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    for (const std::string& item : {path, parent}) {
      std::string guid;
      if (item.empty()) continue;
      ASSERT_EQ(0, GetObjectGuid(item, 0, '/', guid));
      EXPECT_EQ(expectedGuid(QX_OBJECT_GUID_NAMESPACE, "0" + nul() + "/" + nul() + item), guid);
    }
    std::string guid;
    ASSERT_EQ(0, GetVersionGuid(path, "seed", 1, 2, 3, 0, 0, '/', guid, nullptr));
    EXPECT_EQ(expectedGuid(QX_VERSION_GUID_NAMESPACE, path + nul() + "seed" + nul() + "1" + nul() + "2" + nul() +
                                                          "3" + nul() + "0" + nul() + "0" + nul() + "/" + nul()),
              guid);
    EXPECT_EQ(expectedGuid("8e1d24b7-3c5a-4f09-b6d2-71a9e0c43f85", path), factory.get_guid_nosalt(path));
  }
}

TEST(Guids, RefusedOrEmptyInputGivesAnEmptyGuidAndFailure) {
  TempRoot root;
  std::string guid = "left over";
  EXPECT_NE(0, GetObjectGuid("", 0, '/', guid));
  EXPECT_EQ("", guid);

  root.setKnobs("GetObjectGuid.nth = 2\nGetVersionGuid = refuse\n");
  EXPECT_EQ(0, GetObjectGuid("/a", 0, '/', guid));
  guid = "left over";
  EXPECT_NE(0, GetObjectGuid("/a", 0, '/', guid));
  EXPECT_EQ("", guid);
  EXPECT_EQ(0, GetObjectGuid("/a", 0, '/', guid));
  guid = "left over";
  EXPECT_NE(0, GetVersionGuid("/a", "s", 1, 2, 3, 0, 0, '/', guid, nullptr));
  EXPECT_EQ("", guid);
  root.setKnobs("");
}

TEST(ComparePathTest, RelatesPathsByWholeComponents) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"/data", "/data", ComparePath::eSamePath},
      {"/data/", "/data", ComparePath::eSamePath},
      {"/", "/", ComparePath::eSamePath},
      {"/data", "/data/x", ComparePath::eSecondIsBelow},
      {"/", "/data/x", ComparePath::eSecondIsBelow},
      {"//data", "/data//x/", ComparePath::eSecondIsBelow},
      {"/data/x", "/data", ComparePath::eFirstIsBelow},
      {"/data", "/", ComparePath::eFirstIsBelow},
      {"/data", "/database", ComparePath::eUnrelated},
      {"/data/x", "/data/y", ComparePath::eUnrelated},
      {"", "/data", ComparePath::eUnrelated},
      {"data", "/data", ComparePath::eUnrelated},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, ComparePath::Check(c.a, c.b)) << c.a << " vs " << c.b;
}

TEST(MountTable, FixedFileUnderTheRootIsReadInsteadOfTheKernels) {
  TempRoot root;
  root.write("mounts",
             "/dev/sda1 / ext4 rw,relatime 0 0\n"
             "proc /proc proc rw 0 0\n"
             "filer:/export /data nfs4 rw,vers=4.1 0 0\n"
             "/dev/sdb1 /data/local\\040disk xfs rw 0 0\n"
             "//srv/share /mnt/cifs cifs rw 0 0\n");
  QxMntTab::EntryList entries;
  ASSERT_FALSE(QxMntTab::getAll(entries).IsError());
  ASSERT_EQ(5u, entries.size());
  EXPECT_EQ("filer:/export", std::next(entries.begin(), 2)->device);
  EXPECT_EQ("/data/local disk", std::next(entries.begin(), 3)->mountPoint);

  struct FindCase {
    const char* path;
    const char* mountPoint;
  } finds[] = {
      {"/data/x/y", "/data"}, {"/data/local disk/f", "/data/local disk"}, {"/datax", "/"}, {"/", "/"},
      {"/data", "/data"},
  };
  for (const FindCase& c : finds) {
    const QxMntTab::Entry* e = QxMntTab::find(entries, c.path);
    ASSERT_NE(nullptr, e) << c.path;
    EXPECT_EQ(c.mountPoint, e->mountPoint) << c.path;
  }

  std::map<int, mntfs_ent*> details;
  char error[1024] = "";
  ASSERT_EQ(4, GetMountDetailsFS(details, error, QX_MNTDETAILS_LOCAL | QX_MNTDETAILS_NETWORK));
  EXPECT_STREQ("/", details[1]->mnt_dir);
  EXPECT_STREQ("nfs4", details[2]->mnt_type);
  EXPECT_EQ(static_cast<uint64_t>(QX_MNT_REMOTE), details[2]->mnt_flags);
  EXPECT_STREQ("/data/local disk", details[3]->mnt_dir);
  EXPECT_STREQ("//srv/share", details[4]->mnt_fsname);
  ASSERT_EQ(2, GetMountDetailsFS(details, error, QX_MNTDETAILS_LOCAL));
  EXPECT_STREQ("/data/local disk", details[2]->mnt_dir);
  FreeMountDetails(details);
  EXPECT_TRUE(details.empty());

  QxMntEntry* records = qxReadMntTab(error, sizeof error);
  ASSERT_NE(nullptr, records);
  std::vector<std::string> points;
  while (records) {
    points.push_back(records->mountPoint);
    if (points.back() == "/mnt/cifs") {
      EXPECT_EQ(static_cast<uint32_t>(QX_MNT_REMOTE), records->flags);
    }
    QxMntEntry* next = records->next;
    free(records);
    records = next;
  }
  EXPECT_EQ((std::vector<std::string>{"/", "/proc", "/data", "/data/local disk", "/mnt/cifs"}), points);
}

TEST(MountTable, FindTakesTheLongestHoldingMountPointAndTheEarlierOnATie) {
  const QxMntTab::EntryList entries = {
      {"root", "/", "ext4", ""},   {"first", "/data", "xfs", ""}, {"second", "/data/", "xfs", ""},
      {"over", "/data", "xfs", ""}, {"deep", "/data/x", "xfs", ""}, {"files", "/datafile", "ext4", ""},
  };
  const struct {
    const char* path;
    const char* device;  // nullptr: no entry holds it
  } cases[] = {
      {"/data", "first"},         // held by both "/data" entries equally: the earlier wins
      {"/data/y", "first"},       {"/data/x", "deep"},  // "/data/" holds "/data/y" as closely as "/data"     {"/data/x/z", "deep"},
      {"/data/xy", "first"},      {"/datafile", "files"},  {"/datafiles", "root"},
      {"/", "root"},              {"relative", nullptr},
  };
  for (const auto& c : cases) {
    const QxMntTab::Entry* e = QxMntTab::find(entries, c.path);
    if (c.device == nullptr) {
      EXPECT_EQ(nullptr, e) << c.path;
    } else {
      ASSERT_NE(nullptr, e) << c.path;
      EXPECT_EQ(c.device, e->device) << c.path;
    }
  }
  EXPECT_EQ(nullptr, QxMntTab::find({}, "/data"));
}

TEST(MountTable, LongTextsAreCutToTheirFields) {
  TempRoot root;
  const std::string longPoint = "/" + std::string(300, 'm');
  root.write("mounts", "dev " + longPoint + " ext4 rw 0 0\n");
  std::map<int, mntfs_ent*> details;
  ASSERT_EQ(1, GetMountDetailsFS(details, nullptr, QX_MNTDETAILS_LOCAL));
  EXPECT_EQ(longPoint.substr(0, 255), details[1]->mnt_dir);
  FreeMountDetails(details);
}

TEST(MountTable, UnreadableOrRefusedTableIsReported) {
  TempRoot root;
  root.write("mounts", "");
  char error[1024] = "";
  EXPECT_EQ(nullptr, qxReadMntTab(error, sizeof error));
  EXPECT_NE(std::string(), error);
  try {
    KXHSMLowLevelCtx ctx(0);
    ADD_FAILURE() << "an empty mount table must throw";
  } catch (const QxException& e) {
    EXPECT_STREQ(error, e.getMessage());
  }

  root.write("mounts", "/dev/sda1 / ext4 rw 0 0\n");
  root.setKnobs("QxMntTab::getAll = refuse\nGetMountDetailsFS = refuse\n");
  QxMntTab::EntryList entries;
  EXPECT_TRUE(QxMntTab::getAll(entries).IsError());
  EXPECT_TRUE(entries.empty());
  std::map<int, mntfs_ent*> details;
  EXPECT_LT(GetMountDetailsFS(details, error, 5), 0);
  EXPECT_TRUE(details.empty());
  root.setKnobs("");
}

TEST(Hsm, NothingIsManagedAndStubDataComesFromTheReparseText) {
  TempRoot root;
  root.write("mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /data xfs rw 0 0\n");
  EXPECT_FALSE(IsFSTWInstalled());
  EXPECT_FALSE(KXHSMServiceHelper::IsFSFDriverLoaded());

  KXHSMLowLevelCtx ctx(1);
  KXHSMLowLevel* low = ctx.getByFileName("/data/f");
  ASSERT_NE(nullptr, low);
  EXPECT_EQ(low, ctx.getByFileName("/data/g")) << "one object per file system";
  EXPECT_NE(low, ctx.getByFileName("/etc/passwd"));
  EXPECT_EQ(nullptr, ctx.getByFileName(""));
  EXPECT_EQ(0, low->isManaged("/data/f"));
  EXPECT_EQ(0, low->isStub("/data/f"));
  std::vector<char> data;
  EXPECT_NE(0, low->getSnapStubData("/data/f", data));
  KXHSMLowLevelCXFS* cxfs = dynamic_cast<KXHSMLowLevelCXFS*>(low);
  ASSERT_NE(nullptr, cxfs) << "driver mode 1 gives the archiver driver's objects";
  bool isStub = true;
  EXPECT_EQ(0, cxfs->getStubData("/data/f", isStub, data, 10));
  EXPECT_FALSE(isStub);
  EXPECT_EQ(0, low->isWatching("/data"));
  EXPECT_EQ(0, low->StartWatchingDirTree("/data"));
  EXPECT_GT(low->isWatching("/data"), 0);

  std::vector<char> stub(4096, 'x');
  int used = kxhsm_meta2stub("reparse-text", 1234, stub.data(), static_cast<int>(stub.size()));
  EXPECT_EQ(std::string("QXSTUB1\n1234\nreparse-text"), std::string(stub.data()));
  EXPECT_EQ(static_cast<int>(strlen(stub.data())), used);
  EXPECT_EQ('\0', stub[4095]);
  EXPECT_THROW(kxhsm_meta2stub("", 1, stub.data(), 4096), QxException);
  EXPECT_THROW(kxhsm_meta2stub("text", 1, stub.data(), 4), QxException);
  root.setKnobs("kxhsm_meta2stub = refuse\n");
  EXPECT_THROW(kxhsm_meta2stub("text", 1, stub.data(), 4096), QxException);
  root.setKnobs("kxhsm_meta2stub.result = refuse\n");
  EXPECT_EQ(-1, kxhsm_meta2stub("text", 1, stub.data(), 4096));
  EXPECT_EQ(std::string("QXSTUB1\n1234\nreparse-text"), std::string(stub.data())) << "buffer untouched";
  root.setKnobs("");
}

// Items the root lists as migrated are stubs whose stub data records their
// reparse text and current size; everything else is not.
TEST(Hsm, ListedItemsAreStubsWithTheirReparseText) {
  TempRoot root;
  TempDir dir;
  root.write("mounts", "/dev/sda1 / ext4 rw 0 0\n");
  const std::string listed = dir.file("listed"), plain = dir.file("plain"), tabbed = dir.file("with\ttab");
  for (const std::string& path : {listed, plain, tabbed}) qxtest::writeText(path, "0123456789");
  root.write("migrated", qx::escapeField(listed) + "\tguid=G1;appid=5\n" + qx::escapeField(tabbed) + "\n");
  EXPECT_TRUE(KXHSMServiceHelper::IsFSFDriverLoaded());

  KXHSMLowLevelCtx ctx(1);
  KXHSMLowLevel* low = ctx.getByFileName(listed.c_str());
  ASSERT_NE(nullptr, low);
  EXPECT_EQ(1, low->isManaged(plain.c_str()));
  EXPECT_EQ(1, low->isStub(listed.c_str()));
  EXPECT_EQ(1, low->isStub(tabbed.c_str()));
  EXPECT_EQ(0, low->isStub(plain.c_str()));

  struct Case {
    const char* how;
    std::function<int(std::vector<char>&)> read;
    std::string reparse;
  } cases[] = {
      {"backupStub", [&](std::vector<char>& d) { return low->backupStub(listed.c_str(), d); }, "guid=G1;appid=5"},
      {"snapshot read", [&](std::vector<char>& d) { return low->getSnapStubData(listed.c_str(), d); },
       "guid=G1;appid=5"},
      {"archiver driver",
       [&](std::vector<char>& d) {
         bool isStub = false;
         const int r = dynamic_cast<KXHSMLowLevelCXFS&>(*low).getStubData(tabbed.c_str(), isStub, d, 10);
         return isStub ? r : -9;
       },
       "path=" + tabbed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::vector<char> data;
    ASSERT_EQ(0, c.read(data));
    ASSERT_EQ(4096u, data.size());
    const qxtest::StubRecord record = qxtest::decodeStubData(std::string(data.begin(), data.end()));
    EXPECT_TRUE(record.valid);
    EXPECT_EQ(10u, record.size);
    EXPECT_EQ(c.reparse, record.reparse);
  }
  std::vector<char> data = {'k'};
  EXPECT_EQ(-1, low->backupStub(plain.c_str(), data));
  EXPECT_NE(0, low->getSnapStubData(plain.c_str(), data));
  root.setKnobs("kxhsm_meta2stub.result = refuse\n");
  EXPECT_EQ(-1, low->backupStub(listed.c_str(), data));
  root.setKnobs("");
  EXPECT_EQ(std::vector<char>{'k'}, data);
}

TEST(Hsm, StubDataParsesInBothReparseForms) {
  struct Case {
    const char* reparse;
    int kind;
    const char* guid;
    uint32_t appId;
    const char* appGuid;
  } cases[] = {
      {"guid=G1;appid=5;appguid=A1", 2, "G1", 5, "A1"},
      {"path=/x", 1, "", 0, ""},
      {"1:7:s1:s2:s3:2:9:META-GUID:33:APP-1:100|1700000000", 2, "META-GUID", 33, "APP-1"},
      // scan values and GUIDs may hold ':' and even look like the GUID part
      {"1:7:a:2:3:b:c:2:5:GU:ID:33:APP-1:100|1700000000", 2, "GU:ID", 33, "APP-1"},
      {"1:7:s1:s2:s3:2:0::33::100|1", 2, "", 33, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reparse);
    std::vector<char> stub(4096);
    ASSERT_GT(kxhsm_meta2stub(c.reparse, 42, stub.data(), 4096), 0);
    ReparseData parsed;
    ASSERT_NE(0, ParseStubData(stub, parsed));
    EXPECT_EQ(c.kind, parsed.kind);
    EXPECT_EQ(c.guid, parsed.dataGuid);
    EXPECT_EQ(c.appId, parsed.appId);
    EXPECT_EQ(c.appGuid, parsed.appGuid);
    EXPECT_EQ(42u, parsed.archivedSize);
  }
}

TEST(Lvm, PlainFilesAndDevicesAreNoLogicalVolumes) {
  TempRoot root;
  EXPECT_EQ(nullptr, LVM::getByLVDevice(root.path()));
  EXPECT_EQ(nullptr, LVM::getByLVDevice("/dev/null"));
  EXPECT_EQ(nullptr, LVM::getByLVDevice("/no/such/device"));
}

TEST(Lvm, RootDescribesLogicalVolumesByDevicePath) {
  TempRoot root;
  root.write("lvm",
             "# device group physical volumes\n"
             "/dev/zero vg0 /dev/sdb /dev/sdc\n"
             "/dev/full vg0 /dev/sdd\n"
             "/dev/null vg1 /dev/sde\n");
  ASSERT_EQ(0, symlink("/dev/zero", root.file("alias").c_str()));
  EXPECT_EQ(nullptr, LVM::getByLVDevice("/dev/random"));
  EXPECT_EQ(nullptr, LVM::getByLVDevice(root.path()));

  // Another path of the same device is the same logical volume.
  for (const std::string& device : {std::string("/dev/zero"), root.file("alias")}) {
    LVM* lvm = LVM::getByLVDevice(device);
    ASSERT_NE(nullptr, lvm) << device;
    LVM::VG vg = lvm->getVolumeGroup(device);
    lvm->release();
    EXPECT_EQ("vg0", vg.name);
    EXPECT_FALSE(vg.uuid.empty());
    ASSERT_EQ(2u, vg.lvs.size()) << "the volume group's other volume comes too, vg1's does not";
    EXPECT_EQ("/dev/zero", vg.lvs["zero"].device);
    EXPECT_EQ((std::list<std::string>{"sdb", "sdc"}), vg.lvs["zero"].pvNames);
    EXPECT_EQ("/dev/full", vg.lvs["full"].device);
    ASSERT_EQ(3u, vg.pvs.size());
    EXPECT_EQ("/dev/sdc", vg.pvs["sdc"].device);
  }

  LVM* lvm = LVM::getByLVDevice("/dev/null");
  ASSERT_NE(nullptr, lvm);
  EXPECT_THROW(lvm->getVolumeGroup("/dev/random"), QxException);
  root.setKnobs("LVM::getVolumeGroup = refuse\n");
  EXPECT_THROW(lvm->getVolumeGroup("/dev/null"), QxException);
  lvm->release();
  root.setKnobs("LVM::getByLVDevice = refuse\n");
  EXPECT_THROW(LVM::getByLVDevice("/dev/null"), QxException);
  root.setKnobs("");
}

namespace {

// Reads every line through the reader: text, position before it, item name.
struct ReadLine {
  int64_t position;
  std::string text;
  std::string item;
  bool directory, deleted, recursive;
};

std::vector<ReadLine> readAllLines(CCollectFileReader& reader) {
  std::vector<ReadLine> lines;
  while (!reader.IsEndOfFile()) {
    ReadLine l;
    l.position = reader.GetCurrentPosition();
    CWuError e = reader.GetNextLine(l.text);
    if (e.IsError()) break;
    l.item = reader.GetCurrentItemName();
    l.directory = reader.IsDirectory();
    l.deleted = reader.IsDeletedItem();
    l.recursive = reader.IsRecursiveDeletedItem();
    lines.push_back(l);
  }
  return lines;
}

}  // namespace

TEST(CollectReader, ReadsLinesWithTheirPositionsAndRepositions) {
  TempRoot root;
  root.write("collect1.qxf", "?\?\?/a/file\nD?\?/a/dir\n\n??d/a/gone\n??D/a/gonedir\n?\?\?/last");
  CCollectFileReader reader(root.file("collect1.qxf"));
  reader.SetHasStartCharacters(true);
  ASSERT_FALSE(reader.OpenCollectFile().IsError());

  std::vector<ReadLine> lines = readAllLines(reader);
  struct Expected {
    int64_t position;
    const char* item;
    bool directory, deleted, recursive;
  } expected[] = {
      {0, "/a/file", false, false, false},  {11, "/a/dir", true, false, false},
      {21, "", false, false, false},        {22, "/a/gone", false, true, false},
      {33, "/a/gonedir", false, false, true}, {47, "/last", false, false, false},
  };
  ASSERT_EQ(sizeof expected / sizeof expected[0], lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(expected[i].position, lines[i].position) << i;
    EXPECT_EQ(expected[i].item, lines[i].item) << i;
    EXPECT_EQ(expected[i].directory, lines[i].directory) << i;
    EXPECT_EQ(expected[i].deleted, lines[i].deleted) << i;
    EXPECT_EQ(expected[i].recursive, lines[i].recursive) << i;
  }
  EXPECT_EQ(55, reader.GetCurrentPosition());
  std::string line;
  EXPECT_TRUE(FXErrorUtil::IsWin32(reader.GetNextLine(line), 259));

  // Back to a recorded position: the same line again, and the positions on.
  ASSERT_FALSE(reader.MoveToPosition(22).IsError());
  ASSERT_FALSE(reader.GetNextLine(line).IsError());
  EXPECT_EQ("??d/a/gone", line);
  EXPECT_EQ(33, reader.GetCurrentPosition());
  EXPECT_TRUE(reader.MoveToPosition(56).IsError());
  EXPECT_TRUE(reader.MoveToPosition(-1).IsError());
  EXPECT_EQ(33, reader.GetCurrentPosition());
  ASSERT_FALSE(reader.MoveToPosition(55).IsError());
  EXPECT_TRUE(reader.IsEndOfFile());
}

TEST(CollectReader, WithoutStartCharactersTheLineIsThePath) {
  TempRoot root;
  root.write("c.qxf", "/a/dir/\n/a/file\n");
  CCollectFileReader reader(root.file("c.qxf"));
  ASSERT_FALSE(reader.OpenCollectFile().IsError());
  std::vector<ReadLine> lines = readAllLines(reader);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("/a/dir/", lines[0].item);
  EXPECT_TRUE(lines[0].directory);
  EXPECT_EQ("/a/file", lines[1].item);
  EXPECT_FALSE(lines[1].directory);
}

TEST(CollectReader, OpenAndReadFailuresAreReported) {
  TempRoot root;
  CCollectFileReader missing(root.file("none.qxf"));
  EXPECT_TRUE(FXErrorUtil::IsErrNo(missing.OpenCollectFile(), ENOENT));
  EXPECT_TRUE(missing.IsEndOfFile());

  root.write("c.qxf", "/a\n/b\n");
  root.setKnobs("CCollectFileReader::GetNextLine.nth = 2\n");
  CCollectFileReader reader(root.file("c.qxf"));
  ASSERT_FALSE(reader.OpenCollectFile().IsError());
  std::string line;
  ASSERT_FALSE(reader.GetNextLine(line).IsError());
  CWuError failed = reader.GetNextLine(line);
  EXPECT_TRUE(FXErrorUtil::IsErrNo(failed, EIO));
  EXPECT_TRUE(FXErrorUtil::IsErrNo(reader.GetFileReadError(), EIO));
  EXPECT_EQ(3, reader.GetCurrentPosition()) << "a failed read leaves the position";
  ASSERT_FALSE(reader.GetNextLine(line).IsError());
  EXPECT_EQ("/b", line);
  root.setKnobs("");
}
