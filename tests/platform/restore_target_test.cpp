// The restore's target folder: a file given up leaves a name another copy
// took to that copy; a folder made on the way keeps its set-id bits.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kit.h"
#include "qx/restore_target.h"

namespace {

std::string contentsOf(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(missing)";
  char buffer[64];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

TEST(RestoreTarget, AFileGivenUpLeavesItsNameToTheCopyThatTookIt) {
  qxtest::TempDir work;
  const mode_t umask = ::umask(022);
  qx::RestoreTarget target;
  bool made = false;
  ASSERT_EQ(0, target.hold(work.file("into"), made));
  struct Case {
    const char* name;
    bool taken;  // another copy was put at the name while the file was written
    int holds;   // what holdsFile answers then
    const char* left;
  } cases[] = {
      {"d/given-up", false, 0, "(missing)"},
      {"d/taken", true, -ESTALE, "theirs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = -1;
    ASSERT_EQ(0, target.createFile(c.name, 0644, fd));
    ASSERT_EQ(0, qx::RestoreTarget::writeAt(fd, 0, "mine", 4));
    if (c.taken) {
      const std::string aside = std::string(c.name) + ".aside";
      int other = -1;
      ASSERT_EQ(0, target.createFile(aside, 0644, other));
      ASSERT_EQ(0, qx::RestoreTarget::writeAt(other, 0, "theirs", 6));
      ASSERT_EQ(0, qx::RestoreTarget::finishFile(other, 6, 6, qx::RestoredAttributes()));
      ASSERT_EQ(0, target.renameEntry(aside, c.name));
    }
    EXPECT_EQ(c.holds, target.holdsFile(c.name, fd));
    EXPECT_EQ(c.holds, target.removeFile(c.name, fd));
    EXPECT_EQ(c.left, contentsOf(work.file("into/") + c.name));
  }
  ::umask(umask);
}

// Names deeper than the folders the target keeps open, and names that go
// back and forth between branches: each is made where it belongs, and a
// link planted on the way deep down is replaced, never followed.
TEST(RestoreTarget, DeepNamesAndBranchesAreMadeWhereTheyBelong) {
  qxtest::TempDir work;
  const mode_t umask = ::umask(022);
  ASSERT_EQ(0, ::mkdir(work.file("outside").c_str(), 0700));
  qx::RestoreTarget target;
  bool made = false;
  ASSERT_EQ(0, target.hold(work.file("into"), made));
  std::string deep;
  for (int i = 0; i < 24; ++i) deep += "d" + std::to_string(i) + "/";
  const std::string names[] = {deep + "x/f1", "a/f2", deep + "y/f3", deep + "x/f4", deep.substr(0, 30) + "f5", "f6"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // A link where the last folder of a deep name goes, planted between calls.
    const std::string folder = work.file("into/") + name.substr(0, name.rfind('/') + 1);
    if (name.compare(0, deep.size(), deep) == 0 && name[deep.size()] == 'y') {
      ASSERT_EQ(0, ::symlink(work.file("outside").c_str(), (folder.substr(0, folder.size() - 1)).c_str()));
    }
    int fd = -1;
    ASSERT_EQ(0, target.createFile(name, 0644, fd));
    ASSERT_EQ(0, qx::RestoreTarget::writeAt(fd, 0, name.data(), name.size()));
    ASSERT_EQ(0, qx::RestoreTarget::finishFile(fd, name.size(), name.size(), qx::RestoredAttributes()));
  }
  for (const std::string& name : names) EXPECT_EQ(name, contentsOf(work.file("into/") + name)) << name;
  EXPECT_EQ("(missing)", contentsOf(work.file("outside/f3")));
  ::umask(umask);
}

// A folder made on the way to a name that came before the folder's own
// item is one the restore made: it gets its set-id bits as one made by its
// item does; a folder found there, which the restore did not make, does not.
TEST(RestoreTarget, AFolderMadeOnTheWayGetsItsSetIdBits) {
  qxtest::TempDir work;
  const mode_t umask = ::umask(022);
  qx::RestoreTarget target;
  bool made = false;
  ASSERT_EQ(0, target.hold(work.file("into"), made));
  ASSERT_EQ(0, ::mkdir(work.file("into/found").c_str(), 0755));
  struct Case {
    const char* folder;
    bool made;
  } cases[] = {{"on-the-way", true}, {"found", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    int fd = -1;
    ASSERT_EQ(0, target.createFile(std::string(c.folder) + "/f", 0644, fd));
    ASSERT_EQ(0, qx::RestoreTarget::finishFile(fd, 0, 0, qx::RestoredAttributes()));
    qx::RestoredIdentity id;
    bool folderMade = !c.made;
    ASSERT_EQ(0, target.makeFolder(c.folder, id, folderMade));
    EXPECT_EQ(c.made, folderMade);
    qx::RestoredAttributes attributes;
    attributes.mode = 02755;
    ASSERT_EQ(0, target.finishFolder(c.folder, id, folderMade, attributes));
    struct stat st;
    ASSERT_EQ(0, ::stat(work.file("into/").append(c.folder).c_str(), &st));
    EXPECT_EQ(c.made ? 02755u : 0755u, st.st_mode & 07777u);
  }
  ::umask(umask);
}

// Under a low open-file limit the target keeps fewer folders open: a name
// deeper than it could hold them all is still made, none given up.
TEST(RestoreTarget, DeepNamesAreMadeUnderALowOpenFileLimit) {
  qxtest::TempDir work;
  const std::string into = work.file("into");
  std::string deep;
  for (int i = 0; i < 24; ++i) deep += "d" + std::to_string(i) + "/";
  const qxtest::ChildResult child = qxtest::runInChild([&] {
    // Room for ten descriptors more than are open now, below the limit.
    rlim_t open = 0;
    for (int fd = 0; fd < 64; ++fd) open += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
    limit.rlim_cur = open + 10;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 11;
    qx::RestoreTarget target;
    bool made = false;
    if (target.hold(into, made) != 0) return 12;
    int fd = -1;
    const std::string name = deep + "f";
    if (target.createFile(name, 0644, fd) != 0) return 13;
    if (qx::RestoreTarget::writeAt(fd, 0, name.data(), name.size()) != 0) return 14;
    return qx::RestoreTarget::finishFile(fd, name.size(), name.size(), qx::RestoredAttributes()) == 0 ? 0 : 15;
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(0, child.status);
  EXPECT_EQ(deep + "f", contentsOf(into + "/" + deep + "f"));
}

}  // namespace
