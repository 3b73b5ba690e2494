/*
 * Exercises the automounter and the stale-mount check against a temporary root, where a text file
 * named mounts plays the mount table and a knob text makes chosen calls fail. A test creates its
 * TempRoot and writes that table before it mounts anything. What was mounted is then looked up by
 * source or read through the mount point, and taken down again by name prefix.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "kit.h"
#include "qx/automount.h"
#include "qx/fsread.h"

using qxtest::TempRoot;

TEST(AutoMount, MountsShowInTheFakedTableAndUnmountByPrefix) {
  TempRoot root;
  root.write("mounts", "/dev/sda1 / ext4 rw 0 0\nfiler:/other /elsewhere nfs rw 0 0\n");
  const std::string folder = FileShareAutoMount::getMountFolder();
  // The trailing underscore belongs to the prefix: without it, unmounting 2_7_33 would also match
  // a name such as 2_7_331_901_g.
  const std::string prefix = FileShareAutoMount::getMountFilenamePrefix(2, 7, 33);
  const std::string name = FileShareAutoMount::getMountFilename(2, 7, 33, 901, "g-u-i-d");
  EXPECT_EQ("2_7_33_", prefix);
  EXPECT_EQ("2_7_33_901_g-u-i-d", name);

  std::string source, type;
  bool isNfs = false;
  ASSERT_FALSE(FileShareAutoMount::convertScanToMountFormat("filer:/export", source, type, isNfs).IsError());
  EXPECT_EQ("filer:/export", source);
  EXPECT_TRUE(isNfs);
  ASSERT_FALSE(FileShareAutoMount::convertScanToMountFormat("//srv/share", source, type, isNfs).IsError());
  EXPECT_EQ("cifs", type);

  const std::string target = folder + "/" + name;
  ASSERT_FALSE(FileShareAutoMount::mount("filer:/export", target, "nfs", "vers=3", true, 1).IsError());
  std::string mountPoint;
  ASSERT_FALSE(FileShareAutoMount::getMountDetail("filer:/export", "", &mountPoint, nullptr, nullptr).IsError());
  EXPECT_EQ(target, mountPoint);
  // filer:/other is in the table, but at /elsewhere, so a lookup limited to the automount folder
  // must not find it.
  EXPECT_TRUE(FileShareAutoMount::getMountDetail("filer:/other", folder, &mountPoint, nullptr, nullptr).IsError());

  ASSERT_FALSE(FileShareAutoMount::unmountAllWithPrefix(folder, prefix).IsError());
  // All three outputs may be null, which turns the call into a plain test for a mounted source.
  EXPECT_TRUE(FileShareAutoMount::getMountDetail("filer:/export", "", nullptr, nullptr, nullptr).IsError());
  QxMntTab::EntryList entries;
  ASSERT_FALSE(QxMntTab::getAll(entries).IsError());
  EXPECT_EQ(2u, entries.size()) << "other mounts stay";

  root.setKnobs("FileShareAutoMount::mount = refuse\n");
  EXPECT_TRUE(FileShareAutoMount::mount("filer:/export", target, "nfs", "", true, 1).IsError());
  root.setKnobs("");
}

TEST(AutoMount, FakedMountShowsTheSharesLocalDirectoryAtTheMountPoint) {
  TempRoot root;
  root.write("mounts", "/dev/sda1 / ext4 rw 0 0\n");
  // A share's content lies under shares/ followed by the source as written, so filer:/export is
  // backed by shares/filer:/export.
  root.write("shares/filer:/export/dir/f", "content");
  const std::string folder = FileShareAutoMount::getMountFolder();
  const std::string target = folder + "/" + FileShareAutoMount::getMountFilename(2, 7, 33, 901, "g");

  ASSERT_FALSE(FileShareAutoMount::mount("filer:/export", target, "nfs", "", true, 1).IsError());
  EXPECT_EQ("content", qxtest::readText(target + "/dir/f"));
  // A share without local content mounts empty.
  const std::string empty = folder + "/" + FileShareAutoMount::getMountFilename(2, 7, 33, 901, "h");
  ASSERT_FALSE(FileShareAutoMount::mount("filer:/nothing", empty, "nfs", "", true, 1).IsError());
  struct stat st;
  EXPECT_EQ(0, stat(empty.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A source that would leave the shares folder is refused.
  EXPECT_TRUE(FileShareAutoMount::mount("../../etc", folder + "/x", "nfs", "", true, 1).IsError());

  ASSERT_FALSE(FileShareAutoMount::unmountAllWithPrefix(folder, "2_7_33_").IsError());
  // Unmounting removes the view and not the data: the file stays in the share while the path below
  // the mount point reads as empty.
  EXPECT_EQ("content", qxtest::readText(root.file("shares/filer:/export/dir/f")));
  EXPECT_EQ("", qxtest::readText(target + "/dir/f"));
}

TEST(StaleMounts, StatOfThePathDecidesAndAKnobMakesAMountStale) {
  TempRoot root;
  root.write("mounts", "/dev/sda1 / ext4 rw 0 0\n");
  std::string type;
  // The temporary directory has no table entry of its own, so its type comes from the entry for /.
  EXPECT_FALSE(CStaleFilesystemCheck::IsStaleFS(root.path(), type).IsError());
  EXPECT_EQ("ext4", type);
  // A missing path keeps its own ENOENT, so callers can tell it from a stale mount, which gives
  // ESTALE.
  EXPECT_TRUE(FXErrorUtil::IsErrNo(CStaleFilesystemCheck::IsStaleFS(root.file("gone"), type), ENOENT));
  root.setKnobs("CStaleFilesystemCheck::IsStaleFS = refuse\n");
  EXPECT_TRUE(FXErrorUtil::IsErrNo(CStaleFilesystemCheck::IsStaleFS(root.path(), type), ESTALE));
  root.setKnobs("");
}
