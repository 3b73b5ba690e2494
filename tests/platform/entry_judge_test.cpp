// One judge answers whether an entry may be used, for every use: the same
// status gets the same answer wherever it is asked (the store's door, the
// settings reader, the run locks, the pipes, qxdump, scripts/run).

#include "qx/entry_judge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

struct stat entry(mode_t kind, bool ours, mode_t mode, nlink_t links) {
  struct stat st = {};
  st.st_mode = kind | mode;
  st.st_uid = ours ? geteuid() : geteuid() + 1;
  st.st_nlink = links;
  return st;
}

}  // namespace

TEST(EntryJudge, OneRuleForEveryUse) {
  using U = qx::EntryUse;
  const struct {
    const char* what;
    mode_t kind;
    bool ours;
    mode_t mode;
    nlink_t links;
    U use;
    int verdict;
  } cases[] = {
      // A file's mode is not judged: a 0666 catalog and a 0644 lock alike.
      {"a file 0666", S_IFREG, true, 0666, 1, U::kRead, 0},
      {"a file 0666", S_IFREG, true, 0666, 1, U::kWrite, 0},
      {"a file 0644", S_IFREG, true, 0644, 1, U::kWrite, 0},
      {"a file 0600", S_IFREG, true, 0600, 1, U::kRemove, 0},
      // Another account's entry, for any use, removing it too.
      {"their file", S_IFREG, false, 0600, 1, U::kRead, -EPERM},
      {"their file", S_IFREG, false, 0600, 1, U::kWrite, -EPERM},
      {"their file", S_IFREG, false, 0600, 1, U::kRemove, -EPERM},
      {"their FIFO", S_IFIFO, false, 0600, 1, U::kRemove, -EPERM},
      {"their FIFO", S_IFIFO, false, 0600, 1, U::kPipe, -EPERM},
      {"their folder", S_IFDIR, false, 0700, 2, U::kReadThrough, -EPERM},
      {"their folder", S_IFDIR, false, 0700, 2, U::kRemove, -EPERM},
      // A second name: read or written, never; removed, it may be.
      {"a file with 2 names", S_IFREG, true, 0600, 2, U::kRead, -EMLINK},
      {"a file with 2 names", S_IFREG, true, 0600, 2, U::kWrite, -EMLINK},
      {"a file with 2 names", S_IFREG, true, 0600, 2, U::kRemove, 0},
      {"a FIFO with 2 names", S_IFIFO, true, 0600, 2, U::kPipe, -EMLINK},
      // Opened, then its name replaced by a writer beside: read as opened,
      // but written never (what is written would reach no name).
      {"a file with no name left", S_IFREG, true, 0600, 0, U::kRead, 0},
      {"a file with no name left", S_IFREG, true, 0600, 0, U::kWrite, -EMLINK},
      // Links are never used, devices and sockets neither; a name of ours
      // may be removed whatever it is.
      {"our link", S_IFLNK, true, 0777, 1, U::kRead, -ELOOP},
      {"our link", S_IFLNK, true, 0777, 1, U::kHoldFolder, -ELOOP},
      {"our link", S_IFLNK, true, 0777, 1, U::kRemove, 0},
      {"their link", S_IFLNK, false, 0777, 1, U::kRemove, -EPERM},
      {"our socket", S_IFSOCK, true, 0600, 1, U::kWrite, -EINVAL},
      {"our socket", S_IFSOCK, true, 0600, 1, U::kRemove, 0},
      {"our device", S_IFCHR, true, 0600, 1, U::kRead, -EINVAL},
      {"our FIFO", S_IFIFO, true, 0600, 1, U::kRead, -EINVAL},
      {"our FIFO", S_IFIFO, true, 0600, 1, U::kPipe, 0},
      // The kind asked for.
      {"our folder", S_IFDIR, true, 0700, 2, U::kRead, -EISDIR},
      {"our file", S_IFREG, true, 0600, 1, U::kHoldFolder, -ENOTDIR},
      {"our file", S_IFREG, true, 0600, 1, U::kPipe, -EINVAL},
      // A folder others may write is held by no one, but read through.
      {"our folder 0700", S_IFDIR, true, 0700, 2, U::kHoldFolder, 0},
      {"our folder 0755", S_IFDIR, true, 0755, 2, U::kHoldFolder, 0},
      {"our folder 0775", S_IFDIR, true, 0775, 2, U::kHoldFolder, -EACCES},
      {"our folder 1777", S_IFDIR, true, 01777, 2, U::kHoldFolder, -EACCES},
      {"our folder 0777", S_IFDIR, true, 0777, 2, U::kReadThrough, 0},
      {"our folder 0777", S_IFDIR, true, 0777, 2, U::kRemove, -EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " for use " + std::to_string(static_cast<int>(c.use)));
    EXPECT_EQ(c.verdict, qx::judgeEntry(entry(c.kind, c.ours, c.mode, c.links), c.use));
  }
  EXPECT_EQ("a file with 2 names", qx::entryDescribed(entry(S_IFREG, true, 0600, 2)));
  EXPECT_EQ("a folder its group or others may write (mode 0775)", qx::entryDescribed(entry(S_IFDIR, true, 0775, 2)));
}
