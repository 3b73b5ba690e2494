// The file reader and its context: serving an item's bytes, failed reads,
// opening for another owner, the lock probe, stubs served from memory, the
// job-wide settings and the time preservers.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <ctime>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "CFileReader.h"
#include "CFileReaderContext.h"
#include "itemstream/InodePropPreserver.h"
#include "kit.h"
#include "lock_fault.h"
#include "private_tmp.h"
#include "qx/fsread.h"
#include "qx/log.h"
#include "stream_fixture.h"

using streamtest::readFile;
using streamtest::writePattern;

namespace {

class Reader : public ::testing::Test {
 protected:
  Reader() : context(new CFileReaderContext()) { reader = CFileReaderFactory::CreateFileReader(FILE_READER_DEFAULT, context); }

  int open(const std::string& path) {
    EXPECT_EQ(0, ::lstat(path.c_str(), &st));
    return reader->initialize(path.c_str(), &st, false, false);
  }
  // Reads the item to its end in pieces of `piece` bytes.
  std::string readAll(size_t piece) {
    std::string bytes;
    std::vector<char> buffer(piece);
    int n;
    while ((n = reader->read(buffer.data(), piece)) > 0) bytes.append(buffer.data(), static_cast<size_t>(n));
    EXPECT_EQ(0, n);
    return bytes;
  }

  qxtest::TempRoot root;
  qxtest::TempDir dir;
  boost::shared_ptr<CFileReaderContext> context;
  boost::shared_ptr<CFileReader> reader;
  struct stat st;
};

}  // namespace

TEST_F(Reader, ServesTheItemInPiecesThenEnds) {
  const std::string path = dir.file("f");
  writePattern(path, 10000);
  ASSERT_EQ(0, open(path));
  EXPECT_TRUE(reader->IsOpen());
  EXPECT_EQ(10000u, reader->getTotalSize());
  EXPECT_EQ(readFile(path), readAll(3000));
  reader->closeFile();
  EXPECT_FALSE(reader->IsOpen());
  EXPECT_EQ(0, reader->getProgress());
}

// Whether a file changed over its read is told from its descriptor once
// its data has ended, against the file as it was opened (the stat record
// the reader was given). A change in between counts, also one made before
// the first read and one whose times are put back at once; the only change
// time that does not is the one the reader's own put-back of the access
// time gives the file (the item opener puts it back after the open).
TEST_F(Reader, ChangeOverTheReadIsToldFromTheDescriptor) {
  using Change = void (*)(CFileReader& reader, const std::string& path);
  const Change none = [](CFileReader&, const std::string&) {};
  // The access time moves (as a read may move it), and the reader puts it
  // back.
  const Change readThenPutBack = [](CFileReader& reader, const std::string& path) {
    const struct timespec read[2] = {{1500000000, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), read, 0));
    EXPECT_EQ(1, reader.restoreAccessTime(path.c_str(), 1000000000));
  };
  const Change timesPutBackByAnother = [](CFileReader&, const std::string& path) {
    struct stat now;
    ASSERT_EQ(0, ::lstat(path.c_str(), &now));
    struct utimbuf times = {now.st_atime, now.st_mtime};
    ASSERT_EQ(0, ::utime(path.c_str(), &times));
  };
  const Change rewrittenTimesPutBack = [](CFileReader&, const std::string& path) {
    struct stat before;
    ASSERT_EQ(0, ::lstat(path.c_str(), &before));
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_EQ(1000, ::pwrite(fd, std::string(1000, 'x').data(), 1000, 0));
    ::close(fd);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
  };
  const Change grown = [](CFileReader&, const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(1, ::write(fd, "x", 1));
    ::close(fd);
  };
  const struct {
    const char* what;
    bool preserveATime;
    Change beforeTheFirstRead;
    Change betweenReads;
    bool changed;
  } cases[] = {
      {"unchanged", false, none, none, false},
      {"unchanged, times preserved", true, none, none, false},
      {"access time put back by the reader before the first read, times preserved", true, readThenPutBack, none,
       false},
      {"times put back by another before the first read", true, timesPutBackByAnother, none, true},
      {"rewritten before the first read", false, rewrittenTimesPutBack, none, true},
      {"rewritten before the first read, times preserved", true, rewrittenTimesPutBack, none, true},
      {"rewritten between reads, times put back", false, none, rewrittenTimesPutBack, true},
      {"rewritten between reads, times put back, times preserved", true, none, rewrittenTimesPutBack, true},
      {"grown between reads, times preserved", true, none, grown, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("f");
    writePattern(path, 5000);
    const struct utimbuf old = {1000000000, 1000000000};
    ASSERT_EQ(0, ::utime(path.c_str(), &old));
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    ASSERT_EQ(0, reader->initialize(path.c_str(), &st, false, c.preserveATime));
    EXPECT_FALSE(reader->changedWhileRead());
    qxtest::waitUntilTheClockPasses(st.st_ctim);
    c.beforeTheFirstRead(*reader, path);
    struct stat start;
    ASSERT_EQ(0, ::lstat(path.c_str(), &start));
    qxtest::waitUntilTheClockPasses(start.st_ctim);
    std::vector<char> buffer(1000);
    ASSERT_EQ(1000, reader->read(buffer.data(), 1000));
    c.betweenReads(*reader, path);
    readAll(1000);
    reader->closeFile();
    EXPECT_EQ(c.changed, reader->changedWhileRead());
  }
  // The next item starts unchanged.
  ASSERT_EQ(0, open(dir.file("f")));
  EXPECT_FALSE(reader->changedWhileRead());
}

// The verdict compares the size, the modification time and the change time,
// each to the nanosecond, of the item as it was opened with the item at the
// end of its data: here the record the reader is given differs from the
// file in one of them. Pipes and devices are streams, meant to change while
// they are read, and a job may expect every item to change (a database
// server's data directory in backup mode): neither is judged.
TEST_F(Reader, ChangeVerdictComparesSizeAndBothTimesOfFilesOnly) {
  using Alter = void (*)(struct stat& st);
  const Alter none = [](struct stat&) {};
  const Alter size = [](struct stat& st) { st.st_size -= 1; };
  const Alter mtimeSecond = [](struct stat& st) { st.st_mtim.tv_sec -= 1; };
  const Alter mtimeNanosecond = [](struct stat& st) { st.st_mtim.tv_nsec ^= 1; };
  const Alter ctimeSecond = [](struct stat& st) { st.st_ctim.tv_sec -= 1; };
  const Alter ctimeNanosecond = [](struct stat& st) { st.st_ctim.tv_nsec ^= 1; };
  enum Item { kFile, kPipe, kDevice };
  const struct {
    const char* what;
    Item item;
    Alter recorded;
    bool changesExpected;
    bool changed;
  } cases[] = {
      {"file as opened", kFile, none, false, false},
      {"file, another size", kFile, size, false, true},
      {"file, another modification second", kFile, mtimeSecond, false, true},
      {"file, another modification nanosecond", kFile, mtimeNanosecond, false, true},
      {"file, another change second", kFile, ctimeSecond, false, true},
      {"file, another change nanosecond", kFile, ctimeNanosecond, false, true},
      {"file, another modification time, changes expected", kFile, mtimeSecond, true, false},
      {"pipe written while it is read", kPipe, none, false, false},
      {"pipe, another modification time", kPipe, mtimeSecond, false, false},
      {"device, another modification time", kDevice, mtimeSecond, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::shared_ptr<CFileReaderContext> itsContext(new CFileReaderContext());
    itsContext->SetChangesWhileReadExpected(c.changesExpected);
    if (c.item == kPipe) itsContext->SetAllowFifoFileBackup();
    boost::shared_ptr<CFileReader> itsReader = CFileReaderFactory::CreateFileReader(FILE_READER_DEFAULT, itsContext);
    const std::string path = c.item == kDevice ? std::string("/dev/null") : dir.file(c.item == kPipe ? "pipe" : "f");
    if (c.item == kFile) writePattern(path, 3000);
    if (c.item == kPipe) {
      ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
    }
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    c.recorded(st);
    ASSERT_EQ(0, itsReader->initialize(path.c_str(), &st, false, false));
    if (c.item == kPipe) {
      // Written after it was opened: its times move as it is read.
      qxtest::waitUntilTheClockPasses(st.st_ctim);
      const int writer = ::open(path.c_str(), O_WRONLY);
      ASSERT_GE(writer, 0);
      ASSERT_EQ(3, ::write(writer, "abc", 3));
      ::close(writer);
    }
    std::vector<char> buffer(1000);
    while (itsReader->read(buffer.data(), buffer.size()) > 0) {
    }
    itsReader->closeFile();
    EXPECT_EQ(c.changed, itsReader->changedWhileRead());
    if (c.item == kPipe) ::unlink(path.c_str());
  }
}

// A change shortly before the read started may be followed, after the
// read, by a rewrite that leaves the item's size and times as they are: a
// modification or change time no further from the read's start, before or
// after it, than the stamps' resolution makes the item recent; one further
// ahead of the clock does not. The resolution is the
// clock's tick, or two seconds for a time without nanoseconds (file systems
// and servers that keep seconds only, and those of the FAT family, which
// step modification times by two seconds).
TEST_F(Reader, ChangeWithinTheStampsResolutionBeforeTheReadMakesTheItemRecent) {
  struct timespec tick;
  ASSERT_EQ(0, clock_getres(CLOCK_REALTIME_COARSE, &tick));
  const long long tickNs = static_cast<long long>(tick.tv_sec) * 1000000000 + tick.tv_nsec;
  // Early in a second, so that it still runs when the read starts.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_nsec > 800000000) qxtest::waitUntilTheClockPasses({now.tv_sec, 999999999});
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const time_t second = now.tv_sec;
  const struct {
    const char* what;
    struct timespec mtime;
    bool preserveATime;
    bool recent;
    long readFrom = 0;  // the read starts once the clock passes this nanosecond of the second
  } cases[] = {
      {"whole second, a second and a half before", {second - 1, 0}, false, true, 500000000},
      {"whole second, this second", {second, 0}, false, true},
      {"whole second, this second, times preserved", {second, 0}, true, true},
      {"this second with nanoseconds, two ticks before", {second, 1}, false, false},
      {"whole second, two seconds before", {second - 2, 0}, false, false},
      // A change during the read would stamp the present: only a stamp
      // within the resolution after the read's start could hide one.
      {"whole second, the next second", {second + 1, 0}, false, true},
      {"whole second, an hour ahead", {second + 3600, 0}, false, false},
      {"with nanoseconds, an hour ahead", {second + 3600, 1}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("f");
    writePattern(path, 3000);
    const struct timespec times[2] = {{0, UTIME_OMIT}, c.mtime};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    // The change time, and the modification time with nanoseconds, are two
    // ticks old when the read starts.
    struct timespec old = st.st_ctim;
    old.tv_nsec += static_cast<long>(2 * tickNs);
    old.tv_sec += old.tv_nsec / 1000000000;
    old.tv_nsec %= 1000000000;
    qxtest::waitUntilTheClockPasses(old);
    qxtest::waitUntilTheClockPasses({second, c.readFrom});
    ASSERT_EQ(0, reader->initialize(path.c_str(), &st, false, c.preserveATime));
    readAll(1000);
    EXPECT_FALSE(reader->recentlyChanged()) << "before the read ended";
    reader->closeFile();
    EXPECT_FALSE(reader->changedWhileRead());
    struct timespec end;
    clock_gettime(CLOCK_REALTIME_COARSE, &end);
    if (end.tv_sec > second + 1 || (c.recent && end.tv_sec > second)) continue;  // too slow to tell
    EXPECT_EQ(c.recent, reader->recentlyChanged());
  }
}

// The time preservers put an item's access time back through the
// descriptor that read it: a name that leads to another file by the time
// the item is closed leaves that file alone.
TEST_F(Reader, AccessTimeGoesBackThroughTheDescriptorNotThePath) {
  const std::string path = dir.file("f"), other = dir.file("other");
  writePattern(path, 2000);
  writePattern(other, 10);
  const struct utimbuf old = {1000000000, 1000000000};
  ASSERT_EQ(0, ::utime(path.c_str(), &old));
  const struct utimbuf others = {1200000000, 1200000000};
  ASSERT_EQ(0, ::utime(other.c_str(), &others));
  ASSERT_EQ(0, ::lstat(path.c_str(), &st));
  ASSERT_EQ(0, reader->initialize(path.c_str(), &st, false, true));
  readAll(1000);
  const int item = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(item, 0);
  const struct timespec read[2] = {{1500000000, 0}, {0, UTIME_OMIT}};  // as the read left it
  ASSERT_EQ(0, ::futimens(item, read));
  ASSERT_EQ(0, ::rename(other.c_str(), path.c_str()));
  reader->closeFile();
  struct stat itemNow, otherNow;
  ASSERT_EQ(0, ::fstat(item, &itemNow));
  ::close(item);
  ASSERT_EQ(0, ::lstat(path.c_str(), &otherNow));
  EXPECT_EQ(1000000000, itemNow.st_atime);
  EXPECT_EQ(1000000000, itemNow.st_mtime);
  EXPECT_EQ(1200000000, otherNow.st_atime);
}

// An item the reader holds no descriptor of (a folder) gets its access time
// back beneath its folder, under the link rule of the reader's folders: a
// folder on its path swapped meanwhile for another user's link to a folder
// of root leaves what lies behind the link alone.
TEST_F(Reader, AccessTimeOfAnItemWithoutADescriptorGoesBackBeneathItsFolderOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  const std::string user = dir.file("user"), secret = dir.file("secret");
  for (const std::string& folder : {user, user + "/sub", secret, secret + "/sub"})
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700)) << folder;
  const struct utimbuf items = {1000000000, 1000000000}, secrets = {1200000000, 1200000000};
  ASSERT_EQ(0, ::utime((user + "/sub").c_str(), &items));
  ASSERT_EQ(0, ::utime((secret + "/sub").c_str(), &secrets));
  ASSERT_EQ(0, ::lstat((user + "/sub").c_str(), &st));
  ASSERT_EQ(0, reader->initialize((user + "/sub").c_str(), &st, false, true));
  ASSERT_FALSE(reader->IsOpen());

  ASSERT_EQ(0, ::rename(user.c_str(), (user + ".old").c_str()));
  ASSERT_EQ(0, ::symlink(secret.c_str(), user.c_str()));
  ASSERT_EQ(0, ::lchown(user.c_str(), 65534, 65534));
  reader->closeFile();
  struct stat now;
  ASSERT_EQ(0, ::lstat((secret + "/sub").c_str(), &now));
  EXPECT_EQ(1200000000, now.st_atime);
  EXPECT_EQ(1200000000, now.st_mtime);
}

// Putting the access time back leaves the modification time as the item
// has it, and the reader's last look at the item takes the change time the
// put-back gave it (the item stays open until it is closed).
TEST_F(Reader, PutBackLeavesTheModificationTimeAndTheLastLookTakesItsChangeTime) {
  const std::string path = dir.file("f");
  writePattern(path, 2000);
  const struct utimbuf old = {1000000000, 1100000000};
  ASSERT_EQ(0, ::utime(path.c_str(), &old));
  const struct timespec read[2] = {{1500000000, 0}, {0, UTIME_OMIT}};  // as a read may leave it
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), read, 0));
  ASSERT_EQ(0, ::lstat(path.c_str(), &st));
  st.st_atim = {1000000000, 0};  // as the item was found, before that read
  ASSERT_EQ(0, reader->initialize(path.c_str(), &st, false, true));
  qxtest::waitUntilTheClockPasses(st.st_ctim);
  readAll(1000);
  struct stat seen;
  EXPECT_FALSE(reader->lastLook(seen)) << "before the read ended";
  ASSERT_EQ(0, reader->putBackAccessTime(1000000000));
  EXPECT_TRUE(reader->IsOpen());
  struct stat now;
  ASSERT_EQ(0, ::lstat(path.c_str(), &now));
  EXPECT_EQ(1000000000, now.st_atime);
  EXPECT_EQ(1100000000, now.st_mtime);
  ASSERT_TRUE(reader->lastLook(seen));
  EXPECT_EQ(1100000000, seen.st_mtime);
  EXPECT_EQ(now.st_ctim.tv_sec, seen.st_ctim.tv_sec);
  EXPECT_EQ(now.st_ctim.tv_nsec, seen.st_ctim.tv_nsec);
  EXPECT_FALSE(reader->changedWhileRead());
  reader->closeFile();
  ASSERT_EQ(0, ::lstat(path.c_str(), &now));
  EXPECT_EQ(1000000000, now.st_atime);
}

// A failed read moves the progress by its result: a failure at the start of
// an item ends it (every later read serves nothing), as does a failed seek.
TEST_F(Reader, FailedReadOrSeekMovesTheProgressByItsResult) {
  const std::string path = dir.file("f");
  writePattern(path, 5000);
  std::vector<char> buffer(1000);

  root.setKnobs("DlpBackupReader::read.nth = 2\n");
  ASSERT_EQ(0, open(path));
  ASSERT_EQ(1000, reader->read(buffer.data(), 1000));
  EXPECT_EQ(-1, reader->read(buffer.data(), 1000));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(999, reader->getProgress());

  root.setKnobs("DlpBackupReader::read.nth = 1\n");
  ASSERT_EQ(0, open(path));
  EXPECT_EQ(-1, reader->read(buffer.data(), 1000));
  EXPECT_EQ(-1, reader->getProgress());
  root.setKnobs("");
  EXPECT_EQ(0, reader->read(buffer.data(), 1000));

  ASSERT_EQ(0, open(path));
  ASSERT_EQ(1000, reader->read(buffer.data(), 1000));
  EXPECT_EQ(-1, reader->seek(-2000, SEEK_CUR));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, reader->getProgress());
  EXPECT_EQ(0, reader->read(buffer.data(), 1000));
}

// Only its owner may open a file without updating its access time: for
// anyone else that open is refused, and the item fails; it is not opened
// the ordinary way instead.
TEST_F(Reader, OpenRefusedForTheNoAccessTimeFlagFailsTheItem) {
  ASSERT_TRUE(context->IsNoATimeUpdate());
  const std::string path = dir.file("f");
  writePattern(path, 100);
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
  const qxtest::ChildResult child = qxtest::runInChild([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    if (::open(path.c_str(), O_RDONLY | O_NOATIME) >= 0 || errno != EPERM) return 11;
    if (open(path) != -1) return 12;
    if (errno != EPERM) return 13;
    return reader->IsOpen() ? 14 : 0;
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(0, child.status);
}

TEST_F(Reader, LockProbeReportsOnlyMandatoryWriteLocks) {
  for (mode_t mode : {02644, 0644}) {
    const std::string path = dir.file("locked" + std::to_string(mode));
    writePattern(path, 100);
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
    int ready[2], release[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(release));
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      const int fd = ::open(path.c_str(), O_RDWR);
      struct flock lock;
      std::memset(&lock, 0, sizeof lock);
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      char c = fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1 || ::read(release[0], &c, 1) < 0) _exit(1);
      _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    ASSERT_EQ('y', c);
    ASSERT_EQ(0, open(path));
    EXPECT_EQ(mode == 02644 ? 1 : 0, reader->isLocked()) << std::oct << mode;
    ASSERT_EQ(1, ::write(release[1], "x", 1));
    int status = 0;
    ::waitpid(holder, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    reader->closeFile();
  }
  EXPECT_EQ(-1, reader->isLocked());  // nothing open
}

// Both lock probes run for every item, whatever its mode: when neither can
// be made, the item is not taken as unlocked, and a vanished file is told
// from other failures.
TEST_F(Reader, LockProbeThatCannotBeMadeIsAnErrorWhateverTheMode) {
  const struct {
    int error;
    int result;
  } failures[] = {{EIO, -1}, {ENOLCK, -1}, {ENOENT, -2}};
  for (mode_t mode : {0644, 0600, 02644}) {
    const std::string path = dir.file("probed" + std::to_string(mode));
    writePattern(path, 100);
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
    for (const auto& f : failures) {
      char octal[8];
      snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
      SCOPED_TRACE(std::string(octal) + " " + strerror(f.error));
      ASSERT_EQ(0, open(path));
      {
        qxtest::LockFault fault(path, f.error);
        errno = 0;
        EXPECT_EQ(f.result, reader->isLocked());
        EXPECT_EQ(f.error, errno);
        EXPECT_EQ(1, fault.lockTests());
        EXPECT_EQ(1, fault.lockQueries());
      }
      EXPECT_EQ(0, reader->isLocked());  // the probes work again
      reader->closeFile();
    }
  }
}

// The item is opened only as what it was looked at as (the stat record
// initialize is given): whatever stands at its name by the open is opened
// without waiting on it (a named pipe no one writes to) and without
// following a link, and refused, with what it became, unless it is that
// very item; the item itself is read through a blocking descriptor.
TEST_F(Reader, OpensOnlyTheItemItLookedAtWithoutWaitingOnIt) {
  enum Swap { kNone, kNamedPipe, kOtherFile, kLink, kFolder, kSocket };
  const struct {
    const char* what;
    Swap swap;
    const char* changed;  // "" when the item is opened
  } cases[] = {
      {"the file itself", kNone, ""},
      {"a named pipe no one writes to", kNamedPipe, "changed into a named pipe while it was opened"},
      {"another file", kOtherFile, "was replaced by another file while it was opened"},
      {"a link to the file", kLink, "changed into a symbolic link while it was opened"},
      {"a folder", kFolder, "changed into a folder while it was opened"},
      {"a socket", kSocket, "changed into a socket while it was opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file(std::string("item") + std::to_string(c.swap));
    const std::string moved = path + ".moved";
    writePattern(path, 3000);
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    if (c.swap != kNone) {
      ASSERT_EQ(0, ::rename(path.c_str(), moved.c_str()));
    }
    int bound = -1;
    switch (c.swap) {
      case kNone:
        break;
      case kNamedPipe:
        ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
        break;
      case kOtherFile:
        writePattern(path, 3000);
        break;
      case kLink:
        ASSERT_EQ(0, ::symlink(moved.c_str(), path.c_str()));
        break;
      case kFolder:
        ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
        break;
      case kSocket: {
        struct sockaddr_un address;
        std::memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof(address.sun_path));
        std::memcpy(address.sun_path, path.c_str(), path.size());
        bound = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(bound, 0);
        ASSERT_EQ(0, ::bind(bound, reinterpret_cast<struct sockaddr*>(&address), sizeof address));
        break;
      }
    }
    // An open that waits on the pipe for good is cut short, and fails.
    struct sigaction wake, before;
    std::memset(&wake, 0, sizeof wake);
    wake.sa_handler = [](int) {};
    ASSERT_EQ(0, ::sigaction(SIGALRM, &wake, &before));
    ::alarm(60);
    errno = 0;
    const int result = reader->initialize(path.c_str(), &st, false, false);
    const int error = errno;
    ::alarm(0);
    ::sigaction(SIGALRM, &before, nullptr);
    if (bound >= 0) ::close(bound);
    EXPECT_EQ(c.changed, reader->changedAtOpen());
    if (*c.changed != '\0') {
      EXPECT_EQ(-1, result);
      EXPECT_EQ(ESTALE, error);
      EXPECT_FALSE(reader->IsOpen());
      continue;
    }
    ASSERT_EQ(0, result);
    EXPECT_EQ(readFile(path), readAll(1000));
    reader->closeFile();
  }
}

// An item is read blocking wherever its kind reads by O_NONBLOCK: a file of
// no size (as the kernel's pseudo files, whose reads wait, show themselves)
// is made blocking, while a regular file that holds data keeps the flag its
// reads ignore, and costs no call to change it.
TEST_F(Reader, ItemIsMadeBlockingOnlyWhereItsKindReadsByIt) {
  const struct {
    const char* what;
    size_t size;
    bool blocking;
  } cases[] = {
      {"a file of no size", 0, true},
      {"a file that holds data", 3000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("sized" + std::to_string(c.size));
    writePattern(path, c.size);
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    ASSERT_EQ(0, reader->initialize(path.c_str(), &st, false, false));
    EXPECT_EQ(c.blocking, (::fcntl(reader->getFileHandle(), F_GETFL) & O_NONBLOCK) == 0);
    EXPECT_EQ(readFile(path), readAll(1000));
    reader->closeFile();
  }
}

// Another process's write lease on the file (a file server's) holds its
// open up only until the lease's holder gives it up, as a blocking open
// would wait.
TEST_F(Reader, OpenWaitsWhileAnotherProcessGivesUpItsWriteLease) {
  const std::string path = dir.file("leased");
  writePattern(path, 3000);
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Gives the lease up when the system asks for it (SIGIO), then ends.
    static int leased = -1;
    static volatile sig_atomic_t asked = 0;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = [](int) {
      asked = 1;
      ::fcntl(leased, F_SETLEASE, F_UNLCK);
    };
    ::sigaction(SIGIO, &action, nullptr);
    leased = ::open(path.c_str(), O_RDWR);
    const char c = leased >= 0 && ::fcntl(leased, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1 || c != 'y') _exit(1);
    for (int waited = 0; waited < 3000 && asked == 0; ++waited) ::usleep(10000);
    _exit(asked != 0 ? 0 : 2);
  }
  char c = 0;
  ASSERT_EQ(1, ::read(ready[0], &c, 1));
  ::close(ready[0]);
  ::close(ready[1]);
  if (c != 'y') {
    ::waitpid(holder, nullptr, 0);
    GTEST_SKIP() << "the file system takes no lease";
  }
  EXPECT_EQ(0, open(path));
  int status = 0;
  ASSERT_EQ(holder, ::waitpid(holder, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lease was never asked for";
  EXPECT_EQ(readFile(path), readAll(1000));
}

TEST_F(Reader, DirectoryIsNeitherOpenedNorRead) {
  ASSERT_EQ(0, open(dir.path()));
  EXPECT_FALSE(reader->IsOpen());
  char buffer[16];
  EXPECT_EQ(-1, reader->read(buffer, sizeof buffer));
}

// An early-stub item of an archive-and-delete job is served from the stub
// data its collect line carried; the file is never opened.
TEST_F(Reader, StubIsServedFromItsStubDataWithoutOpeningTheFile) {
  char stub[128];
  const int length = kxhsm_meta2stub("guid=data-guid-1;appid=7;appguid=app-1", 12345, stub, sizeof stub);
  const std::vector<char> data(stub, stub + length);
  context->SetTurboMode(true);
  context->SetArchiveAndDelete(true);
  context->InitHSM();
  context->SetEarlyStubBackup(true);
  context->SetStubData(data);
  ASSERT_TRUE(context->IsKXHSMInstalled());

  const std::string path = dir.file("archived");
  writePattern(path, 10);
  ASSERT_EQ(0, open(path));
  EXPECT_FALSE(reader->IsOpen());
  EXPECT_TRUE(reader->isStub());
  EXPECT_EQ(12345u, reader->getTotalSize());
  EXPECT_EQ("data-guid-1", reader->GetGUID());
  EXPECT_EQ(7u, reader->getAppIdFromStub());
  EXPECT_EQ(std::string(data.begin(), data.end()), readAll(10));
  EXPECT_EQ(-1, reader->seek(0, SEEK_SET));
}

// A file the archiving layer has migrated is served from its stub data by
// the archiver driver's branch, never opened; other files are read.
TEST(MigratedItems, ListedFileIsServedFromItsStubData) {
  qxtest::TempRoot root;
  qxtest::TempDir dir;
  const std::string migrated = dir.file("migrated"), plain = dir.file("plain");
  writePattern(migrated, 10000);
  writePattern(plain, 100);
  root.write("mounts", "/dev/sda1 / ext4 rw 0 0\n");
  root.write("migrated", migrated + "\tguid=G1;appid=5\n");
  boost::shared_ptr<CFileReaderContext> context(new CFileReaderContext());
  context->InitHSM();
  ASSERT_TRUE(context->IsKXHSMInstalled());
  ASSERT_EQ(ARCHIVER_DRIVER, context->GetUseDriver());
  boost::shared_ptr<CFileReader> reader = CFileReaderFactory::CreateFileReader(FILE_READER_DEFAULT, context);

  struct stat st;
  ASSERT_EQ(0, ::lstat(migrated.c_str(), &st));
  ASSERT_EQ(0, reader->initialize(migrated.c_str(), &st, false, false));
  EXPECT_TRUE(reader->isStub());
  EXPECT_FALSE(reader->IsOpen());
  std::string bytes;
  char buffer[1000];
  int n;
  while ((n = reader->read(buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(4096u, bytes.size());
  EXPECT_EQ(0u, bytes.find("QXSTUB1\n10000\nguid=G1;appid=5"));

  ASSERT_EQ(0, ::lstat(plain.c_str(), &st));
  ASSERT_EQ(0, reader->initialize(plain.c_str(), &st, false, false));
  EXPECT_FALSE(reader->isStub());
  EXPECT_TRUE(reader->IsOpen());
  reader->closeFile();
}

TEST(ReaderContext, NoAccessTimeFlagNeedsKernelTwoSixEight) {
  struct Case {
    const char* release;
    bool supported;
  } cases[] = {{"2.6.7", false}, {"2.6.8", true}, {"2.7.0", true}, {"3.10.0-1160.el7.x86_64", true},
               {"4.18", false}, {"1.9.9", false}};
  for (const Case& c : cases) EXPECT_EQ(c.supported, CFileReaderContext::ReleaseSupportsNoATime(c.release)) << c.release;
}

TEST(ReaderContext, DirectIOAndAlignmentComeFromTheRegistry) {
  struct Case {
    const char* registry;
    bool direct;
    int alignment;
  } cases[] = {
      {"", false, 1024},
      {"[FileSystemAgent]\nnUseDirectIO = 0\n", false, 1024},
      {"[FileSystemAgent]\nnUseDirectIO = 1\n", true, 4096},
      {"[FileSystemAgent]\nnUseDirectIO = 1\nnBufferAlignSize = 0\n", true, 4096},
      {"[FileSystemAgent]\nnUseDirectIO = 1\nnBufferAlignSize = 8192\n", true, 8192},
  };
  for (const Case& c : cases) {
    qxtest::TempRoot root;
    root.write("registry.ini", c.registry);
    CFileReaderContext context;
    EXPECT_EQ(c.direct, context.ShouldUseDirectIO()) << c.registry;
    EXPECT_EQ(c.alignment, context.GetBufAlignSize()) << c.registry;
  }
}

// Any whole number of sectors the alignment field holds is taken; a value
// that is not (every direct read would fail) or that the field cannot hold
// is refused with an error line and the default kept; 0 is the default.
TEST(ReaderContext, UnusableBufferAlignmentIsRefusedWithALogLine) {
  struct Case {
    const char* value;
    bool refused;
    int alignment;
  } cases[] = {
      {"-1", true, 4096},
      // 0 asks for the default, silently.
      {"0", false, 4096},
      {"3", true, 4096},
      {"256", true, 4096},
      {"1000", true, 4096},
      {"2147483648", true, 4096},
      {"4294967296", true, 4096},
      {"512", false, 512},
      {"1536", false, 1536},
      {"4096", false, 4096},
      {"6144", false, 6144},
      {"2097152", false, 2097152},
      {"2147483136", false, 2147483136},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    qxtest::TempRoot root;
    root.write("registry.ini", std::string("[FileSystemAgent]\nnUseDirectIO = 1\nnBufferAlignSize = ") + c.value + "\n");
    CFileReaderContext context;
    EXPECT_TRUE(context.ShouldUseDirectIO());
    EXPECT_EQ(c.alignment, context.GetBufAlignSize());
    std::vector<qx::LogRecord> records;
    qx::readLog(records);
    int refusals = 0;
    for (const qx::LogRecord& record : records)
      refusals += record.level == -1 && record.message.find("'nBufferAlignSize'") != std::string::npos &&
                  record.message.find("not a multiple of 512 bytes up to 2147483647") != std::string::npos;
    EXPECT_EQ(c.refused ? 1 : 0, refusals);
  }
}

TEST(ReaderContext, DriverModeIsDecidedOncePerJob) {
  struct Case {
    const char* what;
    const char* registry;
    bool snap, turbo, archiveAndDelete, lustre;
    int cluster;
    int mode;
    bool installed;
  } cases[] = {
      {"plain", "", false, false, false, false, 0, ARCHIVER_DRIVER, false},
      {"turbo", "", false, true, false, false, 0, DRIVER_LESS, true},
      {"snapshot", "", true, true, true, false, 11, DRIVER_LESS, false},
      {"archive and delete", "", false, false, true, false, 0, DRIVER_LESS, true},
      {"archive and delete without archiver", "[FileSystemAgent]\nDoNotUseArchiverDriver = 1\n", false, false, true,
       false, 0, ARCHIVE_DELETE, true},
      {"lustre copy tool", "[FileSystemAgent]\nbEnableLustreCopyTool = 1\n", false, false, false, true, 0,
       LUSTRE_DRIVER, false},
      {"cluster 11 over lustre", "[FileSystemAgent]\nbEnableLustreCopyTool = 1\n", false, false, false, true, 11,
       HADOOP_DRIVER, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qxtest::TempRoot root;
    root.write("registry.ini", c.registry);
    CFileReaderContext context;
    if (c.snap) context.SetSnapMode(true);
    context.SetTurboMode(c.turbo);
    context.SetArchiveAndDelete(c.archiveAndDelete);
    context.SetLustreBackup(c.lustre);
    context.SetDistributedAppsClusterType(c.cluster);
    context.InitHSM();
    EXPECT_EQ(c.mode, context.GetUseDriver());
    EXPECT_EQ(c.installed, context.IsKXHSMInstalled());
    context.SetArchiveAndDelete(!c.archiveAndDelete);
    context.InitHSM();
    EXPECT_EQ(c.mode, context.GetUseDriver());
  }
}

TEST(ReaderContext, FifoBackupTurnsCacheAdviceOff) {
  qxtest::TempRoot root;
  CFileReaderContext context;
  context.SetAllowFifoFileBackup();
  EXPECT_FALSE(context.UsingCacheAdvise());
  EXPECT_EQ(nullptr, context.GetCacheAdvise());
  EXPECT_TRUE(context.IsFIFOBackupAllowed());
}

TEST(ReaderContext, NoFadviseMarkerTurnsCacheAdviceOff) {
  QX_REQUIRE_PRIVATE_TMP();
  qxtest::TempRoot root;
  {
    CFileReaderContext context;
    EXPECT_TRUE(context.UsingCacheAdvise());
    EXPECT_NE(nullptr, context.GetCacheAdvise());
  }
  std::FILE* marker = std::fopen("/tmp/nofadvise", "w");
  ASSERT_NE(nullptr, marker);
  std::fclose(marker);
  CFileReaderContext context;
  ::unlink("/tmp/nofadvise");
  EXPECT_FALSE(context.UsingCacheAdvise());
  EXPECT_EQ(nullptr, context.GetCacheAdvise());
}

TEST(TimePreserver, AccessTimeGoesBackAndAModificationStays) {
  qxtest::TempRoot root;
  qxtest::TempDir dir;
  const std::string path = dir.file("f");
  writePattern(path, 10);
  struct utimbuf old = {1000000000, 1000000000};
  ASSERT_EQ(0, ::utime(path.c_str(), &old));
  struct stat before;
  ASSERT_EQ(0, ::lstat(path.c_str(), &before));
  AMTimePreserver preserver(new CoreInodePropPreserver<struct stat>(path, before));
  EXPECT_EQ(0, preserver.getstatresult());

  struct utimbuf later = {1500000000, 1600000000};  // read and then written
  ASSERT_EQ(0, ::utime(path.c_str(), &later));
  EXPECT_EQ(1000000000, preserver.getatime());
  preserver.reset();
  struct stat after;
  ASSERT_EQ(0, ::lstat(path.c_str(), &after));
  EXPECT_EQ(1000000000, after.st_atime);
  EXPECT_EQ(1600000000, after.st_mtime);

  const std::string link = dir.file("l");
  ASSERT_EQ(0, ::symlink("f", link.c_str()));
  struct stat linkStat;
  ASSERT_EQ(0, ::lstat(link.c_str(), &linkStat));
  EXPECT_EQ(1, CoreInodePropPreserver<struct stat>(link, linkStat).getstatresult());
}

// The preserver interface is shared with code built apart from the engine:
// its slots stay where they are (the two destructors, then reset to
// getmode), all pure, the engine's own additions after them.
template <typename Member>
size_t vtableSlot(Member member) {
  // A pointer to a virtual member holds 1 + the slot's offset in the table.
  struct Raw {
    ptrdiff_t ptr, adj;
  } raw;
  static_assert(sizeof(Member) == sizeof(Raw), "a pointer to member is two words");
  memcpy(&raw, &member, sizeof raw);
  return static_cast<size_t>(raw.ptr - 1) / sizeof(void*);
}

TEST(TimePreserver, InterfaceSlotsKeepTheirOrder) {
  using P = InodePropPreserverImpl;
  static_assert(std::is_abstract<P>::value && sizeof(P) == sizeof(void*), "an interface with no data");
  const std::pair<const char*, size_t> slots[] = {
      {"reset", vtableSlot(&P::reset)},
      {"getname", vtableSlot(&P::getname)},
      {"getstatresult", vtableSlot(&P::getstatresult)},
      {"getatime", vtableSlot(&P::getatime)},
      {"getmtime", vtableSlot(&P::getmtime)},
      {"getinodeuid", vtableSlot(&P::getinodeuid)},
      {"getmode", vtableSlot(&P::getmode)},
      {"resetThrough", vtableSlot(&P::resetThrough)},
      {"resetBeneath", vtableSlot(&P::resetBeneath)},
  };
  for (size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i)
    EXPECT_EQ(i + 2, slots[i].second) << slots[i].first;
}
