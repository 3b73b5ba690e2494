// The mount-table snapshot: entries as the reader returned them, which
// mount point holds a path, and a reader that fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "kit.h"
#include "mappers/FLRConsistencyPtMapper.h"
#include "mappers/KXHSMMntTab.h"
#include "qx/error.h"

namespace {

// A fixed mount table under the root: "/data" and "/data/" are the same
// mount point written two ways, "rel" a relative one.
void writeTable(const qxtest::TempRoot& root) {
  root.write("mounts",
             "dev1 / ext4 rw 0 0\n"
             "dev2 /data xfs rw 0 0\n"
             "dev3 /data/ xfs ro 0 0\n"
             "dev4 /mnt ext4 rw 0 0\n"
             "dev5 /mnt/snap ext4 rw 0 0\n"
             "filer:/x /net nfs4 rw,hard 0 0\n"
             "dev6 rel ext4 rw 0 0\n");
}

std::string thrownMessage(const KXHSMMntTab& table, const char* path) {
  try {
    table.find(path);
  } catch (const QxException& e) {
    return e.getMessage();
  }
  return "(nothing thrown)";
}

}  // namespace

TEST(KXHSMMntTab, LongestMountPointHoldsAPathAtComponentBoundaries) {
  qxtest::TempRoot root;
  writeTable(root);
  KXHSMMntTab table;

  const struct {
    const char* path;
    const char* device;
  } holders[] = {
      {"/data/x", "dev2"},  // "/data" and "/data/" tie: the earlier entry
      {"/data", "dev2"},    {"/datafile", "dev1"}, {"/", "dev1"},   {"/mnt/snap/x", "dev5"},
      {"/mnt", "dev4"},     {"/mnt/snapshot", "dev4"}, {"/net/a", "filer:/x"}, {"rel", "dev6"},
  };
  for (const auto& c : holders) EXPECT_EQ(c.device, table.find(c.path).device) << c.path;

  EXPECT_EQ("Failed to find mount point containing file relx", thrownMessage(table, "relx"));
  EXPECT_EQ("Internal error: fname==NULL", thrownMessage(table, ""));
  EXPECT_EQ("Internal error: fname==NULL", thrownMessage(table, nullptr));

  const std::list<KXHSMMntTab::Entry> all = table.getAll();
  ASSERT_EQ(7u, all.size());
  auto nfs = std::next(all.begin(), 5);
  EXPECT_EQ("/net", nfs->mountPoint);
  EXPECT_TRUE(nfs->flag);
  EXPECT_EQ("nfs4", nfs->text3);
  EXPECT_EQ("rw,hard", nfs->text4);
  EXPECT_FALSE(all.front().flag);

  const KXHSMMntTab::Entry* byKey = table.find("/data/", "ro");
  ASSERT_NE(nullptr, byKey);
  EXPECT_EQ("dev3", byKey->device);
  EXPECT_EQ(nullptr, table.find("/data", "ro"));
  EXPECT_EQ(nullptr, table.find(nullptr, "rw"));
  EXPECT_EQ(nullptr, table.find("/data", nullptr));

  // The consistency-point mapper's lookup applies the same rule and names
  // the mount point without its trailing '/'.
  EXPECT_EQ("/mnt/snap", getMountPoint("/mnt/snap/x"));
  EXPECT_EQ("/mnt", getMountPoint("/mnt"));
  EXPECT_EQ("/data", getMountPoint("/data/y"));
}

// Without a table under the root the kernel's is read, one entry a line,
// whatever the host mounts (in a chroot "/" may be no mount point at all).
TEST(KXHSMMntTab, WithoutATableUnderTheRootTheKernelsIsRead) {
  qxtest::TempRoot root;
  ASSERT_EQ(0, ::unlink(root.file("mounts").c_str()));
  std::vector<std::string> kernel;
  for (const std::string& line : qxtest::lines(qxtest::readText("/proc/self/mounts"))) {
    std::istringstream fields(line);
    std::string device, mountPoint;
    if (fields >> device >> mountPoint) kernel.push_back(mountPoint);
  }
  KXHSMMntTab table;
  std::vector<std::string> read;
  for (const KXHSMMntTab::Entry& entry : table.getAll()) read.push_back(entry.mountPoint);
  ASSERT_EQ(kernel.size(), read.size());
  for (size_t i = 0; i < read.size(); ++i) {
    // The kernel writes a blank in a mount point as \040; the table holds the blank.
    std::string escaped;
    for (char c : read[i]) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
    EXPECT_EQ(kernel[i], escaped);
  }
}

TEST(KXHSMMntTab, AReaderFailureThrowsItsText) {
  qxtest::TempRoot root;
  writeTable(root);
  root.setKnobs("qxReadMntTab = refuse\n");
  try {
    KXHSMMntTab table;
    ADD_FAILURE() << "a failed read must throw";
  } catch (const QxException& e) {
    EXPECT_STREQ("mount table read refused", e.getMessage());
    EXPECT_STREQ("KXHSMMntTab", e.getFunction());
  }
  EXPECT_THROW(getMountPoint("/data"), QxException);
}
