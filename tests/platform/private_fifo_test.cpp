// Named pipes of this process's user that no other account can open: what
// was at the name, the umask and the folder's mode change nothing of the
// pipe made; a folder of another account gets none; the pipe is reached
// only while its name still leads to it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "kit.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/private_fifo.h"
#include "qx/write_gate.h"

namespace {

bool closedGate() { return false; }

mode_t modeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(PrivateFifo, MadePipeIsTheUsersAloneWhateverWasThereBefore) {
  qxtest::TempDir dir;
  const std::string elsewhere = dir.file("elsewhere");
  qxtest::writeText(elsewhere, "kept\n");
  struct Case {
    const char* name;
    mode_t folderMode;
    mode_t umask;
    char before;  // at the name: '-' nothing, 'f' a file, 'l' a link to `elsewhere`, 'p' a pipe of mode 0666
    // The errno the removal of the old name logged (level 2); 0: none logged.
    int unlinkErrno;
  } cases[] = {
      {"a new name in a folder others may enter", 0755, 022, '-', ENOENT},
      {"a umask that keeps every bit", 0700, 0, '-', ENOENT},
      {"a umask that takes every bit", 0700, 0777, '-', ENOENT},
      {"a setgid folder others may write", 02777, 022, '-', ENOENT},
      {"a file at the name", 0700, 022, 'f', 0},
      {"a link at the name", 0700, 022, 'l', 0},
      {"an open pipe at the name", 0700, 0, 'p', 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempRoot root;
    root.write("platform.ini", "[Platform]\nLogLevel = 2\n");
    qx::reloadLogLevel();
    const std::string folder = dir.file(std::string("f") + std::to_string(&c - cases));
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    ASSERT_EQ(0, chown(folder.c_str(), 0, 65534));
    ASSERT_EQ(0, chmod(folder.c_str(), c.folderMode));
    const std::string path = folder + "/pipe1_2";
    int oldReader = -1;
    if (c.before == 'f') qxtest::writeText(path, "old\n");
    if (c.before == 'l') {
      ASSERT_EQ(0, symlink(elsewhere.c_str(), path.c_str()));
    }
    if (c.before == 'p') {
      ASSERT_EQ(0, mkfifo(path.c_str(), 0666));
      ASSERT_EQ(0, chmod(path.c_str(), 0666));
      oldReader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(oldReader, 0);
    }

    qx::PrivateFifo pipe;
    std::string why;
    const mode_t saved = umask(c.umask);
    const int rc = pipe.make(folder, "pipe1_2", why);
    umask(saved);
    ASSERT_EQ(0, rc) << why;
    EXPECT_EQ(path, pipe.path());
    std::vector<qx::LogRecord> log;
    qx::readLog(log);  // no log file when nothing was logged
    std::vector<std::string> unlinkLines;
    for (const qx::LogRecord& r : log)
      if (r.message.compare(0, 14, "unlink failed,") == 0) unlinkLines.push_back(std::to_string(r.level) + " " + r.message);
    EXPECT_EQ(c.unlinkErrno != 0 ? std::vector<std::string>{"2 unlink failed, errno = " + std::to_string(c.unlinkErrno)}
                                 : std::vector<std::string>{},
              unlinkLines);
    EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0700), modeOf(folder));
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_EQ(static_cast<mode_t>(S_IFIFO | 0600), st.st_mode);
    EXPECT_EQ(geteuid(), st.st_uid);
    EXPECT_EQ(getegid(), st.st_gid);
    EXPECT_EQ("kept\n", qxtest::readText(elsewhere));

    // What is written through the pipe made arrives at the end held since
    // it was made, and nothing of the old pipe's.
    const int writer = pipe.openForWriting();
    ASSERT_GE(writer, 0) << strerror(-writer);
    ASSERT_EQ(3, write(writer, "new", 3));
    close(writer);
    char got[8] = {};
    EXPECT_EQ(3, read(pipe.readEnd(), got, sizeof got));
    EXPECT_EQ("new", std::string(got));
    if (oldReader >= 0) {
      EXPECT_EQ(0, read(oldReader, got, sizeof got)) << "the old pipe got data";
      close(oldReader);
    }

    EXPECT_EQ(0, pipe.remove());
    EXPECT_EQ(0u, modeOf(path));
    EXPECT_EQ(-ENOENT, pipe.remove());
  }
}

TEST(PrivateFifo, NoPipeForAFolderOfAnotherAccountAndNoneReachedOnceTheNameMoved) {
  qxtest::TempDir dir;
  // A folder of another account, and a link to a folder of ours: no pipe.
  const std::string theirs = dir.file("theirs");
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
  ASSERT_EQ(0, chown(theirs.c_str(), 65534, 65534));
  ASSERT_EQ(0, mkdir(dir.file("ours").c_str(), 0700));
  ASSERT_EQ(0, symlink(dir.file("ours").c_str(), dir.file("link").c_str()));
  {
    qx::PrivateFifo pipe;
    std::string why;
    EXPECT_EQ(-EPERM, pipe.make(theirs, "pipe1", why));
    EXPECT_EQ("the folder " + theirs + " is owned by user nobody (uid 65534), not by this process's", why);
    EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0755), modeOf(theirs));
    EXPECT_EQ(0u, modeOf(theirs + "/pipe1"));
    EXPECT_NE(0, pipe.make(dir.file("link"), "pipe1", why));
    EXPECT_EQ(0u, modeOf(dir.file("ours/pipe1")));
    qx::setWriteGate(&closedGate);
    EXPECT_EQ(-EPERM, pipe.make(dir.file("ours"), "pipe1", why));
    qx::setWriteGate(nullptr);
    EXPECT_EQ(0u, modeOf(dir.file("ours/pipe1")));
    EXPECT_EQ(-1, pipe.readEnd());
    EXPECT_EQ(-ENOENT, pipe.openForWriting());
  }

  // Without a reader the pipe does not open for writing; once its name
  // leads elsewhere it is not reached, nor removed.
  qx::PrivateFifo pipe;
  std::string why;
  ASSERT_EQ(0, pipe.make(dir.file("ours"), "pipe2", why)) << why;
  pipe.closeReadEnd();
  EXPECT_EQ(-ENXIO, pipe.openForWriting());
  const std::string path = dir.file("ours/pipe2");
  ASSERT_EQ(0, rename(path.c_str(), dir.file("ours/moved").c_str()));
  ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(-ESTALE, pipe.openForWriting());
  EXPECT_EQ(-ESTALE, pipe.remove());
  EXPECT_TRUE(S_ISFIFO(modeOf(path)));
  close(reader);
}

TEST(PrivateFifo, ReadingEndOpensOnceItsWriterComesAndOnlyOnThePipeMade) {
  qxtest::TempDir dir;
  ASSERT_EQ(0, mkdir(dir.file("ours").c_str(), 0700));
  qx::PrivateFifo pipe;
  std::string why;
  ASSERT_EQ(0, pipe.make(dir.file("ours"), "list", why)) << why;
  pipe.closeReadEnd();
  EXPECT_EQ(-ENXIO, pipe.openForWriting());

  // The writer waits for a reader, the reader for a writer: they meet, and
  // the reader sees everything written, then the end.
  std::thread writer([&] {
    int fd;
    while ((fd = pipe.openForWriting()) == -ENXIO) usleep(1000);
    if (fd < 0) return;
    EXPECT_EQ(4, write(fd, "objs", 4));
    close(fd);
  });
  const int fd = pipe.openForReading();
  ASSERT_GE(fd, 0) << fd;
  EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
  char got[8] = {};
  EXPECT_EQ(4, read(fd, got, sizeof got));
  EXPECT_EQ(0, read(fd, got, sizeof got));
  EXPECT_EQ("objs", std::string(got));
  close(fd);
  writer.join();

  // Once its name leads elsewhere the pipe is not reached.
  const std::string path = dir.file("ours/list");
  ASSERT_EQ(0, unlink(path.c_str()));
  qxtest::writeText(path, "planted");
  EXPECT_EQ(-ESTALE, pipe.openForReading());
  ASSERT_EQ(0, unlink(path.c_str()));
  EXPECT_EQ(-ENOENT, pipe.openForReading());
}

}  // namespace
