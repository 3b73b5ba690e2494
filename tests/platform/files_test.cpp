/*
 * Exercises the file layer against the real kernel: record transfers over sockets and pipes, path
 * text and path identity, file and folder operations, a time-limited lstat, paths beyond PATH_MAX,
 * and line sorting. Most tests build what they need in a temporary directory, make one call and
 * then check both the answer and what is left on disk. Refusals are tested with their exact error,
 * since callers tell cases apart by it. The hang and the refusal that cannot be staged with plain
 * files are asked for through knobs, which must be set before the call they affect.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit.h"
#include "qx/files.h"

using qxtest::TempDir;
using qxtest::TempRoot;

namespace {

// Owns both ends of a connected stream pair. A test may close one end early to play a peer that
// goes away; the destructor then closes only what is still open.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
  ~SocketPair() {
    closeEnd(0);
    closeEnd(1);
  }
  void closeEnd(int i) {
    if (fd[i] >= 0) close(fd[i]);
    // The -1 marks the end as closed, so the destructor does not close the number a second time,
    // when it might already belong to another descriptor.
    fd[i] = -1;
  }
};

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Writes `data` in pieces of `piece` bytes with a pause between them, with
// SIGALRM blocked so the signal reaches the reading thread.
void slowWriter(int fd, const std::string& data, size_t piece, int pauseMs) {
  // The signal mask belongs to the thread, and a timer signal goes to some thread that does not
  // block it. Blocking it here keeps the writes undisturbed and leaves the interruptions to the
  // reader.
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  for (size_t i = 0; i < data.size(); i += piece) {
    sleepMs(pauseMs);
    // The last piece may be short: 20000 bytes in pieces of 997 make 20 full pieces and one of 60.
    size_t n = std::min(piece, data.size() - i);
    ASSERT_EQ(static_cast<ssize_t>(n), write(fd, data.data() + i, n));
  }
}

// Test data in which a lost, repeated or swapped block shows. The product alone would repeat every
// 256 bytes; adding i >> 8 shifts each block by one, so byte 0 is 0 while byte 256 is 1. The whole
// sequence repeats only after 65536 bytes.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 131 + (i >> 8));
  return s;
}

// Has to exist though it does nothing: by default SIGALRM ends the process, and an ignored signal
// would not interrupt a blocked read.
void onAlarm(int) {}

}  // namespace

TEST(Transfer, PollAnswersMinusTwoWhenNothingIsThereOrPeerClosed) {
  SocketPair p;
  char buffer[8];
  EXPECT_EQ(-2, readAll(p.fd[0], buffer, 8, QX_TRANSFER_POLL));
  p.closeEnd(1);
  // A peer that closes between records gives the same -2 as an empty socket, and a waiting read
  // answers it too instead of blocking for ever. Closing inside a record is a different answer,
  // -1.
  EXPECT_EQ(-2, readAll(p.fd[0], buffer, 8, QX_TRANSFER_POLL));
  EXPECT_EQ(-2, readAll(p.fd[0], buffer, 8, QX_TRANSFER_WAIT));
}

TEST(Transfer, PollThatFindsPartOfARecordWaitsForTheRest) {
  SocketPair p;
  const std::string record = "ABCDEFGH";
  ASSERT_EQ(4, write(p.fd[1], record.data(), 4));
  // The second half comes 100 ms late, so a poll that gave up or returned 4 after the first half
  // would be caught.
  std::thread rest([&] {
    sleepMs(100);
    ASSERT_EQ(4, write(p.fd[1], record.data() + 4, 4));
  });
  char buffer[8];
  EXPECT_EQ(8, readAll(p.fd[0], buffer, 8, QX_TRANSFER_POLL));
  rest.join();
  EXPECT_EQ(record, std::string(buffer, 8));
}

TEST(Transfer, WaitingReadSurvivesShortReadsAndSignals) {
  struct sigaction sa = {};
  sa.sa_handler = onAlarm;  // no SA_RESTART: blocked reads end with EINTR
  struct sigaction old;
  ASSERT_EQ(0, sigaction(SIGALRM, &sa, &old));
  // The first tick and the interval are both 5000 microseconds. The writer sends 21 pieces with 3
  // ms before each, so the transfer lasts at least 63 ms and the read is interrupted several
  // times.
  struct itimerval timer = {{0, 5000}, {0, 5000}};
  ASSERT_EQ(0, setitimer(ITIMER_REAL, &timer, nullptr));

  SocketPair p;
  const std::string data = pattern(20000);
  std::thread writer(slowWriter, p.fd[1], data, 997, 3);
  std::vector<char> got(data.size());
  int rc = readAll(p.fd[0], got.data(), got.size(), QX_TRANSFER_WAIT);
  writer.join();

  // A zeroed timer is disarmed. This comes before the old handler is put back, because a tick
  // arriving under the default action would kill the test process.
  struct itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(static_cast<int>(data.size()), rc);
  EXPECT_EQ(data, std::string(got.begin(), got.end()));
}

TEST(Transfer, RecordLargerThanTheSocketBufferArrivesWhole) {
  SocketPair p;
  ASSERT_EQ(0, fcntl(p.fd[1], F_SETFL, O_NONBLOCK));  // short writes and EAGAIN on the writer
  const std::string data = pattern(3 * 1024 * 1024);
  std::vector<char> got(data.size());
  int readRc = 0;
  // The reader must run beside the writer: 3 MiB do not fit in the socket buffer, so with nobody
  // reading the waiting write would never end.
  std::thread reader([&] { readRc = readAll(p.fd[0], got.data(), got.size(), QX_TRANSFER_WAIT); });
  EXPECT_EQ(static_cast<int>(data.size()), writeAll(p.fd[1], data.data(), data.size(), QX_TRANSFER_WAIT));
  reader.join();
  EXPECT_EQ(static_cast<int>(data.size()), readRc);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(data == std::string(got.begin(), got.end()));
}

TEST(Transfer, PeerClosingInMidRecordIsAFailureNotEndOfData) {
  SocketPair p;
  ASSERT_EQ(3, write(p.fd[1], "abc", 3));
  p.closeEnd(1);
  char buffer[8];
  // Cleared first, so that the ECONNRESET checked below can only come from this read.
  errno = 0;
  EXPECT_EQ(-1, readAll(p.fd[0], buffer, 8, QX_TRANSFER_WAIT));
  EXPECT_EQ(ECONNRESET, errno);
}

TEST(Transfer, WriteToAClosedPeerFailsWithoutSigpipe) {
  // Both a socket and a pipe: the process must survive and see a failure.
  qxtest::ChildResult r = qxtest::runInChild([] {
    int s[2];
    int p[2];
    // Each step has its own exit status, so a failure tells whether the setup (10), the socket
    // (11) or the pipe (12) went wrong.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0 || pipe(p) != 0) return 10;
    close(s[1]);
    close(p[0]);
    if (writeAll(s[0], "12345678", 8, QX_TRANSFER_WAIT) >= 1) return 11;
    if (writeAll(p[1], "12345678", 8, QX_TRANSFER_WAIT) >= 1) return 12;
    return 0;
  });
  // A child killed by SIGPIPE would not have exited, so this check is the one that catches the
  // signal.
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(0, r.status);
}

TEST(Paths, JoinSplitAndCompareByWholeComponents) {
  struct AppendCase {
    const char* a;
    const char* b;
    const char* joined;
  } appends[] = {
      {"/d", "x.qxf", "/d/x.qxf"}, {"/d/", "x", "/d/x"}, {"/d", "/x", "/d/x"}, {"", "x", "x"},
      {"/d", "/", "/d/"},          {"/d/", "/", "/d/"},  {"/", "a", "/a"},
  };
  // Exactly one slash ends up between the parts, whichever side brings it: "/d/" and "/" give
  // "/d/". An empty first part adds none, or the relative "x" would turn into "/x".
  for (const AppendCase& c : appends) {
    std::string path = c.a;
    EXPECT_FALSE(FXPath::Append(path, c.b).IsError());
    EXPECT_EQ(c.joined, path) << c.a << " + " << c.b;
  }

  struct SplitCase {
    const char* path;
    const char* parent;
    const char* name;
  } splits[] = {
      {"/a/b", "/a", "b"}, {"/a/b/", "/a", "b"}, {"/a", "/", "a"}, {"/", "/", ""}, {"a", "", "a"},
      {"a/b", "a", "b"},   {"//a//b", "//a", "b"},
  };
  // One trailing slash does not count as an empty last name, the root is its own parent with an
  // empty name, and a bare name has an empty parent. Repeated slashes are dropped only at the
  // split: "//a//b" has the parent "//a".
  for (const SplitCase& c : splits) {
    EXPECT_EQ(c.parent, CWuPath::GetParent(c.path)) << c.path;
    EXPECT_EQ(c.name, CWuPath::GetBaseName(c.path)) << c.path;
  }
  // The folder to open and flush for an entry: a bare name is in ".".
  const std::pair<const char*, const char*> holding[] = {{"/a/b", "/a"}, {"/a", "/"}, {"a", "."}, {"a/b", "a"}};
  for (const auto& c : holding) EXPECT_EQ(c.second, CWuPath::GetHoldingFolder(c.first)) << c.first;

  // A common text prefix is not enough: "/net/a" is no ancestor of "/net/ab", since the match must
  // end at a component. With orSame, "/net/a/" counts as "/net/a". An empty path is an ancestor of
  // nothing, and a relative path never holds an absolute one.
  struct AncestorCase {
    const char* a;
    const char* b;
    bool orSame;
    bool expected;
  } ancestors[] = {
      {"/net/a", "/net/a/b/c", false, true}, {"/net/a", "/net/a", false, false},
      {"/net/a", "/net/a/", true, true},     {"/net/a", "/net/ab", true, false},
      {"/", "/x", false, true},              {"/x", "/", true, false},
      {"", "/x", true, false},               {"a", "/a/b", true, false},
  };
  for (const AncestorCase& c : ancestors) {
    EXPECT_EQ(c.expected, FXPath::IsAncestorOf(c.a, c.b, c.orSame)) << c.a << " " << c.b;
    EXPECT_EQ(c.expected, FXPath::IsDescendantOf(c.b, c.a, c.orSame)) << c.a << " " << c.b;
  }

  std::string trailing = "/a/b/";
  FXPath::RemoveTrailingDelimiter(trailing);
  EXPECT_EQ("/a/b", trailing);
  FXPath::AppendTrailingDelimiter(trailing);
  // Appended twice on purpose: a delimiter already there is not doubled.
  FXPath::AppendTrailingDelimiter(trailing);
  EXPECT_EQ("/a/b/", trailing);
}

TEST(Paths, ExistenceAndSamenessFollowTheFileSystem) {
  TempDir dir;
  ASSERT_EQ(0, mkdir(dir.file("d").c_str(), 0755));
  ASSERT_EQ(0, symlink(dir.file("d").c_str(), dir.file("link").c_str()));
  // Starts as true so that the false expected for a folder must have been set by the call.
  bool isFile = true;
  EXPECT_FALSE(FXPath::DoesPathExist(dir.file("d"), isFile).IsError());
  EXPECT_FALSE(isFile);
  CWuError missing = FXPath::DoesPathExist(dir.file("none"), isFile);
  EXPECT_TRUE(FXErrorUtil::IsErrNo(missing, ENOENT));
  EXPECT_TRUE(FXPath::IsSamePathAs(dir.file("link"), dir.file("d") + "/"));
  EXPECT_FALSE(FXPath::IsSamePathAs(dir.file("d"), dir.path()));

  std::string real = dir.file("link");
  ASSERT_FALSE(FXPath::MakeRealPath(real).IsError());
  std::string expected = dir.file("d");
  // The expected path is resolved as well, because the temporary directory may itself lie below a
  // symbolic link.
  ASSERT_FALSE(FXPath::MakeRealPath(expected).IsError());
  EXPECT_EQ(expected, real);
}

TEST(FileOps, RemoveFolderTakesTheTreeButNotWhatLinksPointTo) {
  TempDir dir;
  const std::string tree = dir.file("tree");
  ASSERT_FALSE(FXFile::CreateFoldersIteratively(tree + "/a/b/c").IsError());
  ASSERT_FALSE(FXFile::CreateFoldersIteratively(tree + "/a/b/c").IsError());  // existing: fine
  ASSERT_FALSE(FXFile::CreateFoldersIteratively(dir.file("keep")).IsError());
  {
    CWuFile f;
    ASSERT_FALSE(f.Open(dir.file("keep/precious"), "w").IsError());
    ASSERT_FALSE(f.Open(tree + "/a/b/c/file", "w").IsError());
  }
  // The link inside the tree leads to a folder outside it. Removal has to unlink the name; walking
  // through it would delete "precious".
  ASSERT_EQ(0, symlink(dir.file("keep").c_str(), (tree + "/a/link").c_str()));

  EXPECT_FALSE(FXFile::RemoveFolder(tree, 113).IsError());
  struct stat st;
  EXPECT_NE(0, lstat(tree.c_str(), &st));
  EXPECT_EQ(0, lstat(dir.file("keep/precious").c_str(), &st));
  EXPECT_FALSE(FXFile::RemoveFolder(tree, 113).IsError()) << "a folder already gone is no failure";
  EXPECT_TRUE(FXErrorUtil::IsErrNo(FXFile::RemoveFolder(dir.file("keep/precious"), 113), ENOTDIR));
}

TEST(FileOps, CopyKeepsBytesAndModeAndReadWholeFileKeepsNuls) {
  TempDir dir;
  // The length is given because the text holds a NUL: built from the bare literal, the string
  // would stop after "one".
  const std::string content("one\0two\nthree", 13);
  {
    CWuFile f;
    ASSERT_FALSE(f.Open(dir.file("src"), O_WRONLY | O_CREAT | O_TRUNC, 0640).IsError());
    size_t written = 0;
    ASSERT_FALSE(f.Write(content.data(), content.size(), &written).IsError());
    EXPECT_EQ(content.size(), written);
  }
  ASSERT_FALSE(FXFile::QXCopyFile(dir.file("src"), dir.file("dst"), 0).IsError());
  std::string data = "unchanged";
  size_t size = 0;
  ASSERT_FALSE(CWuFile::ReadWholeFile(dir.file("dst"), &data, &size).IsError());
  EXPECT_EQ(content, data);
  EXPECT_EQ(content.size(), size);
  struct stat st;
  ASSERT_FALSE(CWuFile::Stat(dir.file("dst"), &st).IsError());
  // 0640 passes unchanged through the usual umask of 022 and differs from the 0644 that a plainly
  // created file would get, so the mode must have come from the source.
  EXPECT_EQ(0640u, st.st_mode & 07777);

  data = "unchanged";
  EXPECT_TRUE(CWuFile::ReadWholeFile(dir.file("none"), &data, &size).IsError());
  EXPECT_EQ("unchanged", data);
  // The source has to be found missing before the destination is opened for truncation, or "dst"
  // would be emptied.
  EXPECT_TRUE(FXFile::QXCopyFile(dir.file("none"), dir.file("dst"), 0).IsError());
  ASSERT_FALSE(CWuFile::ReadWholeFile(dir.file("dst"), &data, &size).IsError());
  EXPECT_EQ(content, data) << "a failed copy leaves the destination alone";

  EXPECT_TRUE(CWuFile::Delete(dir.file("none"), false).IsError());
  EXPECT_FALSE(CWuFile::Delete(dir.file("none"), true).IsError());
}

TEST(FileOps, DirectoryListingMatchesThePatternAndEndsWithNoMoreEntries) {
  TempDir dir;
  for (const char* name : {"DeleteTheseFiles_1_10.qxf", "DeleteTheseFiles_2_11.qxf", "other.qxf"}) {
    CWuFile f;
    ASSERT_FALSE(f.Open(dir.file(name), "w").IsError());
  }
  // This folder matches the pattern too, so the listing must return it marked as a directory.
  // Creating it again is no error.
  ASSERT_FALSE(CWuDirectory::Create(dir.file("DeleteTheseFiles_dir.qxf"), false).IsError());
  ASSERT_FALSE(CWuDirectory::Create(dir.file("DeleteTheseFiles_dir.qxf"), false).IsError());

  CWuDirectory listing;
  ASSERT_FALSE(listing.Open(dir.path(), "DeleteTheseFiles_*.qxf", true).IsError());
  std::vector<std::string> files;
  int directories = 0;
  SWuDirEntry entry;
  CWuError error;
  // The end of the listing also arrives as an error, so the loop alone cannot tell it from a real
  // failure; the check for 259 after it does.
  while (!(error = listing.GetEntry(entry)).IsError()) {
    if (entry.isDirectory) {
      ++directories;
    } else {
      files.push_back(entry.name);
    }
  }
  EXPECT_TRUE(FXErrorUtil::IsWin32(error, 259));
  std::sort(files.begin(), files.end());
  EXPECT_EQ((std::vector<std::string>{"DeleteTheseFiles_1_10.qxf", "DeleteTheseFiles_2_11.qxf"}), files);
  EXPECT_EQ(1, directories);
  EXPECT_TRUE(listing.Open(dir.file("none"), "*", true).IsError());
}

TEST(FileOps, OwnFileIsWrittenOnlyWhenItIsAPlainFileOfTheCaller) {
  TempDir dir;
  const std::string kept = dir.file("kept");
  qxtest::writeText(kept, "kept\n");
  ASSERT_EQ(0, mkfifo(dir.file("pipe").c_str(), 0600));
  // A pipe being read opens for writing at once: only the check of what was
  // opened refuses it.
  ASSERT_EQ(0, mkfifo(dir.file("read pipe").c_str(), 0600));
  // Opened without blocking because no writer exists yet, and held until the cases are done:
  // without a reader this pipe would answer ENXIO like the other one.
  const int reader = open(dir.file("read pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_LE(0, reader);
  ASSERT_EQ(0, mkdir(dir.file("folder").c_str(), 0700));
  ASSERT_EQ(0, symlink(kept.c_str(), dir.file("link").c_str()));
  // A file of another user and a second name of a file: each opens, and
  // would be truncated but for the checks.
  qxtest::writeText(dir.file("theirs"), "theirs\n");
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(0, chown(dir.file("theirs").c_str(), 65534, 65534));
  }
  qxtest::writeText(dir.file("linked"), "linked\n");
  ASSERT_EQ(0, link(dir.file("linked").c_str(), dir.file("second name").c_str()));
  const struct {
    const char* name;
    int flags;
    int result;  // 0: opened
  } cases[] = {
      // A pipe nobody reads would hold a plain open for ever.
      {"pipe", O_TRUNC, -ENXIO},
      {"read pipe", 0, -EINVAL},
      {"folder", 0, -EISDIR},
      {"link", O_TRUNC, -ELOOP},
      {"theirs", O_TRUNC, -EPERM},
      {"linked", O_TRUNC, -EMLINK},
      {"new", O_TRUNC, 0},
      {"kept", O_APPEND, 0},
  };
  for (const auto& c : cases) {
    if (!root && strcmp(c.name, "theirs") == 0) continue;  // only root can give a file away
    const int fd = openOwnFile(dir.file(c.name).c_str(), c.flags, 0600);
    if (c.result != 0) {
      EXPECT_EQ(c.result, fd) << c.name;
      if (fd >= 0) close(fd);
      continue;
    }
    ASSERT_GE(fd, 0) << c.name;
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC) << c.name;
    // The ENXIO case is how a non-blocking open answers on a pipe without a reader. That mode must
    // not remain on the descriptor handed out, whose users expect plain blocking writes.
    EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK) << c.name;
    EXPECT_EQ(2, write(fd, "+\n", 2)) << c.name;
    close(fd);
  }
  close(reader);
  // The "link" case pointed at this file with O_TRUNC, so the surviving first line also shows that
  // the link was not followed.
  EXPECT_EQ("kept\n+\n", qxtest::readText(kept));
  EXPECT_EQ("+\n", qxtest::readText(dir.file("new")));
  // Both were asked for with O_TRUNC; their old text shows that the refusal came before anything
  // was cut.
  EXPECT_EQ("theirs\n", qxtest::readText(dir.file("theirs")));
  EXPECT_EQ("linked\n", qxtest::readText(dir.file("linked")));
}

TEST(FileOps, TimedStatAnswersLikeLstatOrTimesOutWithoutAnError) {
  TempRoot root;
  TempDir dir;
  qxtest::writeText(dir.file("file"), "12345");
  ASSERT_EQ(0, symlink("file", dir.file("link").c_str()));
  root.setKnobs("TimedStat.hang = " + dir.file("hangs") + "\nTimedStat.limitMs = 500\n");
  TimedStat timed(120);
  const struct stat* st = timed.class_lstat(dir.file("file").c_str());
  ASSERT_NE(nullptr, st);
  EXPECT_EQ(5, st->st_size);
  st = timed.class_lstat(dir.file("link").c_str());
  ASSERT_NE(nullptr, st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_EQ(nullptr, timed.class_lstat(dir.file("missing").c_str()));
  EXPECT_EQ(ENOENT, timed.getErrno());
  // "hangs" is never created, so an lstat that really ran would give ENOENT. A null answer with
  // errno 0 is how a caller recognises a timeout.
  EXPECT_EQ(nullptr, timed.class_lstat(dir.file("hangs").c_str()));
  EXPECT_EQ(0, timed.getErrno());
}

TEST(LongPaths, HandlerReachesPathsBeyondTheSystemLimit) {
  TempDir dir;
  // Build a path longer than PATH_MAX one directory at a time.
  std::string component(200, 'd');
  std::string path = dir.path();
  // The tree is built relative to an open folder, since mkdir with the full path would fail once
  // it passed the limit. Each step adds 201 characters, while the single name of 200 stays within
  // the usual limit of 255.
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  while (path.size() <= PATH_MAX + 100) {
    ASSERT_EQ(0, mkdirat(fd, component.c_str(), 0755));
    int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    path += "/" + component;
  }
  close(fd);
  const std::string file = path + "/f";
  struct stat st;
  // Makes sure that the plain call does fail here; otherwise the handler's success below would
  // prove nothing.
  ASSERT_NE(0, lstat(file.c_str(), &st));
  EXPECT_EQ(ENAMETOOLONG, errno);

  QxLongPathHandler* handler = QxLongPathHandler::GetHandler();
  ASSERT_NE(nullptr, handler);
  int out = handler->open_long(file, O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(out, 0);
  ASSERT_EQ(3, write(out, "abc", 3));
  close(out);
  ASSERT_EQ(0, handler->lstat_long(file, &st));
  EXPECT_EQ(3, st.st_size);
  DIR* listing = handler->opendir_long(path);
  ASSERT_NE(nullptr, listing);
  closedir(listing);
  QxLongPathHandler::ReleaseHandler();

  // Leave a tree TempDir can remove with plain calls.
  EXPECT_FALSE(FXFile::RemoveFolder(dir.file(component), 0).IsError());
}

namespace {

// Sorts by the text after the first blank, as the key-taking sort classes do.
class SortBySecondField : public BatchSort {
 public:
  // The key starts at the blank itself, and a line without one has an empty key. The base
  // comparison is named in full because an unqualified call would come straight back to this
  // override.
  int cmpFunc(const void* a, const void* b) override {
    const char* ka = strchr(static_cast<const char*>(a), ' ');
    const char* kb = strchr(static_cast<const char*>(b), ' ');
    return Sortable::cmpFunc(ka ? ka : "", kb ? kb : "");
  }
};

}  // namespace

TEST(LineSort, SortsLinesIntoTheOutputWhole) {
  TempRoot root;
  TempDir dir;
  root.write("in", "/b/x:1\n/a/z:3\n\n/a/y:2");  // last line without a line feed
  const std::string in = root.file("in");
  const std::string out = dir.file("out");

  struct Case {
    int descending, skipEmpty, stable, unique;
    const char* sorted;
  } cases[] = {
      {0, 1, 1, 0, "/a/y:2\n/a/z:3\n/b/x:1\n"},
      {0, 0, 1, 0, "\n/a/y:2\n/a/z:3\n/b/x:1\n"},
      {1, 1, 0, 0, "/b/x:1\n/a/z:3\n/a/y:2\n"},
  };
  // All cases write to the same output, so it must be replaced each time. The last input line
  // gains its missing line feed, and an empty line, when kept, sorts before the others.
  for (const Case& c : cases) {
    BatchSort sort;
    ASSERT_EQ(0, sort.init(in, out, dir.path(), c.descending, c.skipEmpty, c.stable, c.unique));
    ASSERT_EQ(0, sort.sort());
    EXPECT_EQ(c.sorted, qxtest::readText(out));
  }

  root.write("keys", "1 b\n2 a\n3 b\n4 a\n");
  SortBySecondField byKey;
  ASSERT_EQ(0, byKey.init(root.file("keys"), out, dir.path(), 0, 1, 1, 0));
  ASSERT_EQ(0, byKey.sort());
  EXPECT_EQ("2 a\n4 a\n1 b\n3 b\n", qxtest::readText(out)) << "equal keys keep their input order";
  // With unique set, lines are duplicates when their keys compare equal, not their text: "4 a"
  // goes because "2 a" has the same key, and the first line of each key in input order stays.
  ASSERT_EQ(0, byKey.init(root.file("keys"), out, dir.path(), 0, 1, 1, 1));
  ASSERT_EQ(0, byKey.sort());
  EXPECT_EQ("2 a\n1 b\n", qxtest::readText(out));
}

TEST(LineSort, FailsWithoutItsWorkDirectoryOrWhenRefusedAndLeavesNoOutput) {
  TempRoot root;
  TempDir dir;
  root.write("in", "b\na\n");
  BatchSort sort;
  EXPECT_NE(0, sort.init(root.file("in"), dir.file("out"), dir.file("missing"), 0, 1, 1, 0));
  // After an init that failed, sort must fail too rather than run with half-set paths.
  EXPECT_NE(0, sort.sort());
  EXPECT_NE(0, sort.init(root.file("missing"), dir.file("out"), dir.path(), 0, 1, 1, 0));

  root.setKnobs("BatchSort::sort = refuse\n");
  // Init still succeeds under the refusal, so the failure comes from the sort itself, and the
  // output must not appear even as an empty file.
  ASSERT_EQ(0, sort.init(root.file("in"), dir.file("out"), dir.path(), 0, 1, 1, 0));
  EXPECT_NE(0, sort.sort());
  struct stat st;
  EXPECT_NE(0, stat(dir.file("out").c_str(), &st));
  root.setKnobs("");
}
