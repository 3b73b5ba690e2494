// Stub cache, access lists and cache-database resources.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "kit.h"
#include "qx/acl.h"
#include "qx/cachedb.h"
#include "qx/files.h"
#include "qx/fsread.h"

using qxtest::TempDir;
using qxtest::TempRoot;

// With no platform file the call still succeeds, but it overwrites both outputs, so a caller's old
// values never pass for a configured cache.
TEST(StubCache, RootComesFromThePlatformFileAndNamesFilesByInode) {
  TempRoot root;
  bool enabled = true;
  std::string cacheRoot = "stale";
  ASSERT_EQ(0, getStubCacheInfo("client1", enabled, cacheRoot));
  EXPECT_FALSE(enabled);
  EXPECT_EQ("", cacheRoot);

  root.write("platform.ini", "[Platform]\nStubCacheRoot = /cache/stubs\n");
  ASSERT_EQ(0, getStubCacheInfo("client1", enabled, cacheRoot));
  EXPECT_TRUE(enabled);
  EXPECT_EQ("/cache/stubs", cacheRoot);
  // An empty client name is refused even while the platform file names a root.
  EXPECT_EQ(-1, getStubCacheInfo("", enabled, cacheRoot));

  // The name is the root, a slash, then device and inode joined by an underscore, so 2049 and 77
  // give "2049_77". The path plays no part in it, and a renamed file keeps its cache entry.
  statBuffer_t st;
  memset(&st, 0, sizeof st);
  st.st_dev = 2049;
  st.st_ino = 77;
  EXPECT_EQ("/cache/stubs/2049_77", getCacheFname("/data/a", st, cacheRoot));
  EXPECT_EQ("/cache/stubs/2049_77", getCacheFname("/data/renamed", st, cacheRoot));
  // An empty root or a null path gives an empty name, not a name relative to the working folder.
  EXPECT_EQ("", getCacheFname("/data/a", st, ""));
  EXPECT_EQ("", getCacheFname(nullptr, st, cacheRoot));
}

TEST(AccessLists, TextFollowsModeOrExtendedListAndFailuresKeepErrno) {
  TempRoot root;
  TempDir dir;
  const std::string file = dir.file("f");
  ASSERT_EQ(0, close(creat(file.c_str(), 0640)));
  // The umask filters the mode given to creat, so chmod sets the exact bits the expected text
  // depends on.
  ASSERT_EQ(0, chmod(file.c_str(), 0640));
  QxACL::Helper* helper = QxACL::Helper::getInstance(11);
  ASSERT_NE(nullptr, helper);
  // The argument differs but the pointer is the same: one helper is shared, and the tests don't
  // delete it.
  EXPECT_EQ(helper, QxACL::Helper::getInstance(19));
  EXPECT_TRUE(helper->isACLSupported());

  std::string text = "stale";
  ASSERT_TRUE(helper->getACL(file, false, 0, 0, text));
  EXPECT_EQ("user::rw-,group::r--,other::---", text);

  // An extended list: version 2, then {tag, perm, id} entries, little-endian.
  const unsigned char acl[] = {2, 0, 0, 0,                                 //
                               0x01, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,      // user::rw-
                               0x02, 0, 4, 0, 0xe8, 0x03, 0, 0,            // user:1000:r--
                               0x04, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,      // group::r--
                               0x10, 0, 5, 0, 0xff, 0xff, 0xff, 0xff,      // mask::r-x
                               0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};     // other::---
  // Some file systems refuse this attribute, so the extended case runs only where it can be set.
  // The named user's id is stored low byte first: 0xe8, 0x03 is 0x03e8, which prints as 1000.
  if (setxattr(file.c_str(), "system.posix_acl_access", acl, sizeof acl, 0) == 0) {
    ASSERT_TRUE(helper->getACL(file, false, 0, 0, text));
    EXPECT_EQ("user::rw-,user:1000:r--,group::r--,mask::r-x,other::---", text);
  }

  // The second argument says that the caller saw a symbolic link. That is a success with the text
  // emptied, unlike a failure, which leaves the text alone.
  ASSERT_TRUE(helper->getACL(file, true, 0, 0, text));
  EXPECT_EQ("", text) << "a symbolic link carries no access list";

  text = "kept";
  EXPECT_FALSE(helper->getACL(dir.file("missing"), false, 0, 0, text));
  EXPECT_EQ(ENOENT, helper->getLastErrno());
  EXPECT_EQ("kept", text);

  // The knob forces a failure on a file that was readable a moment ago, and it shows up as EIO.
  root.setKnobs("QxACL.getACL = refuse\n");
  EXPECT_FALSE(helper->getACL(file, false, 0, 0, text));
  EXPECT_EQ(EIO, helper->getLastErrno());
}

TEST(AccessLists, ReadThroughOneDescriptorOfTheNamedItemNeverThroughALinkAtTheName) {
  TempRoot root;
  TempDir dir;
  const std::string file = dir.file("f"), folder = dir.file("d"), link = dir.file("l");
  ASSERT_EQ(0, close(creat(file.c_str(), 0640)));
  ASSERT_EQ(0, chmod(file.c_str(), 0640));
  ASSERT_EQ(0, mkdir(folder.c_str(), 0750));
  ASSERT_EQ(0, chmod(folder.c_str(), 0750));
  ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
  // A file beneath folders whose path is longer than the system's limit.
  const std::string component(200, 'd');
  std::string deep = dir.path();
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Each pass adds 201 bytes, a slash and 200 letters. The folders are made relative to a
  // descriptor because a path beyond PATH_MAX can't be passed to the kernel whole.
  while (deep.size() <= PATH_MAX + 100) {
    ASSERT_EQ(0, mkdirat(fd, component.c_str(), 0755));
    const int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The parent is closed before the check on the child, so a failed check doesn't leak it.
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    deep += "/" + component;
  }
  const int deepFile = openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0604);
  ASSERT_GE(deepFile, 0);
  // The mode is set through the descriptor, since chmod by this path would fail for its length.
  ASSERT_EQ(0, fchmod(deepFile, 0604));
  close(deepFile);
  close(fd);
  deep += "/f";

  const struct {
    const char* what;
    std::string path;
    bool read;
    std::string text;  // when read
    int error;         // when not
  } cases[] = {
      {"a file", file, true, "user::rw-,group::r--,other::---", 0},
      {"a folder", folder, true, "user::rwx,group::r-x,other::---", 0},
      {"a name longer than the system's limit", deep, true, "user::rw-,group::---,other::r--", 0},
      {"a link where the caller saw no link", link, false, "", ELOOP},
  };
  QxACL::Helper* helper = QxACL::Helper::getInstance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "kept";
    EXPECT_EQ(c.read, helper->getACL(c.path, false, 0, 0, text));
    if (c.read) {
      EXPECT_EQ(c.text, text);
    } else {
      EXPECT_EQ(c.error, helper->getLastErrno());
      EXPECT_EQ("kept", text);
    }
  }

  // An O_PATH descriptor of a folder reads the folder's own list.
  const int held = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // fgetxattr refuses an O_PATH descriptor with EBADF, so the overload that takes a descriptor
  // needs another way to the list.
  ASSERT_GE(held, 0);
  std::string text;
  EXPECT_TRUE(helper->getACL(held, false, 0, 0, text));
  EXPECT_EQ("user::rwx,group::r-x,other::---", text);
  close(held);

  // Leave a tree TempDir can remove with plain calls.
  EXPECT_FALSE(FXFile::RemoveFolder(dir.file(component), 0).IsError());
}

TEST(CacheDatabase, LongestMappedDirectoryGivesTheLogicalPath) {
  TempDir dir;
  const std::string resources = dir.file("resources");
  {
    FILE* f = fopen(resources.c_str(), "w");
    ASSERT_NE(nullptr, f);
    // The text mixes in a comment, a blank line, outer spaces and a trailing slash on a source
    // folder, and the reader must accept them all.
    fputs("# cache database\n/db = /logical/db\n\n  /db/wal/ = /logical/wal  \n", f);
    fclose(f);
  }
  CacheDBMgr manager;
  ASSERT_FALSE(manager.ReadCacheDBResourceFile(resources).IsError());

  struct Case {
    const char* source;
    const char* logical;  // null: no mapping
  } cases[] = {
      {"/db/tables/t1", "/logical/db/tables/t1"},
      {"/db//wal/000001", "/logical/wal/000001"},
      {"/db/wal", "/logical/wal"},
      {"/dbx/file", nullptr},
      {"/other", nullptr},
  };
  // "/db//wal/000001" lies under both "/db" and "/db/wal". The longer one wins and the rest,
  // "/000001", is put after "/logical/wal". "/dbx/file" has no mapping because "/db" must match a
  // whole component. A path without a mapping is an error and leaves the output as it was.
  for (const Case& c : cases) {
    std::string logical = "untouched";
    CWuError error = manager.MakeLogicalPathFromSourcePath(c.source, logical);
    EXPECT_EQ(c.logical == nullptr, error.IsError()) << c.source;
    EXPECT_EQ(c.logical != nullptr ? c.logical : "untouched", logical) << c.source;
  }

  const std::string bad = dir.file("bad");
  {
    FILE* f = fopen(bad.c_str(), "w");
    ASSERT_NE(nullptr, f);
    // The first line is a valid mapping, so the error has to come from the second, and its text
    // must say so.
    fputs("/a = /b\nnot a mapping\n", f);
    fclose(f);
  }
  CWuError error = manager.ReadCacheDBResourceFile(bad);
  ASSERT_TRUE(error.IsError());
  EXPECT_NE(std::string::npos, error.AsString().find("line 2 of")) << error.AsString();
  EXPECT_TRUE(manager.ReadCacheDBResourceFile(dir.file("missing")).IsError());
  std::string logical;
  EXPECT_FALSE(manager.MakeLogicalPathFromSourcePath("/db/x", logical).IsError())
      << "a failed read keeps the mappings held";
}
