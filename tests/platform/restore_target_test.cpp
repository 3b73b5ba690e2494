// The restore's target folder: a file given up leaves a name another copy
// took to that copy.

#include <fcntl.h>
#include <gtest/gtest.h>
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

}  // namespace
