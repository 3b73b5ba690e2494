#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "kit.h"
#include "qx/frame.h"
#include "qx/journal.h"
#include "qx/platform.h"

using qxtest::TempRoot;

TEST(PlatformCore, KnobsRefuseChosenCallsOnly) {
  TempRoot root;
  EXPECT_FALSE(qx::knob::refuses("archive.create"));
  root.setKnobs("archive.create = refuse\narchive.write.nth = 3\narchive.alloc.from = 2\n");
  EXPECT_TRUE(qx::knob::refuses("archive.create"));
  EXPECT_FALSE(qx::knob::refuses("archive.close"));
  const bool nth[] = {false, false, true, false};
  for (bool expected : nth) EXPECT_EQ(expected, qx::knob::countedRefuses("archive.write"));
  const bool from[] = {false, true, true};
  for (bool expected : from) EXPECT_EQ(expected, qx::knob::countedRefuses("archive.alloc"));
}

TEST(PlatformCore, RecordsOfTwoProcessesNeverInterleave) {
  TempRoot root;
  const std::string path = root.file("shared.frames");
  const int perProcess = 500;
  std::string big(70000, 'x');  // larger than a pipe buffer, so a split write would show
  // One process appends record by record, the other through an appender that
  // keeps the file open: both kinds of append must stay whole.
  auto writer = [&](char fill, bool keepOpen) {
    std::string payload(big.size(), fill);
    qx::FrameAppender appender;
    for (int i = 0; i < perProcess; ++i) {
      int rc = keepOpen ? appender.append(path, qx::QX_FRAME_BUFFER, 2, payload.data(), payload.size())
                        : qx::appendFrame(path, qx::QX_FRAME_BUFFER, 2, payload.data(), payload.size());
      if (rc != 0) return 1;
    }
    return 0;
  };
  ASSERT_EQ(getpid(), qx::currentPid());  // cached before the fork
  pid_t a = fork();
  if (a == 0) _exit(writer('a', false));
  int rc = writer('b', true);
  int status = 0;
  waitpid(a, &status, 0);
  ASSERT_EQ(0, rc);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status));

  std::vector<qx::QxFrame> frames;
  std::string error;
  ASSERT_TRUE(qx::readFrames(path, frames, &error)) << error;
  ASSERT_EQ(2u * perProcess, frames.size());
  int fromChild = 0;
  for (const auto& f : frames) {
    fromChild += f.header.pid == static_cast<uint32_t>(a);
    ASSERT_EQ(big.size(), f.payload.size());
    ASSERT_EQ(std::string(big.size(), f.payload[0]), f.payload);
  }
  // The pid cached before the fork is renewed in the child.
  EXPECT_EQ(perProcess, fromChild);
}

TEST(PlatformCore, JournalLinesRoundTripWithEscapes) {
  TempRoot root;
  ASSERT_EQ(0, qx::journal(42, "setPendingCause", {{"code", "0x600002B"}, {"text", "a\tb\nc\\d"}}));
  std::vector<qx::JournalLine> lines;
  ASSERT_TRUE(qx::readJournal(42, lines));
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("setPendingCause", lines[0].call);
  EXPECT_EQ(getpid(), lines[0].pid);
  EXPECT_EQ("0x600002B", lines[0].arg("code"));
  EXPECT_EQ("a\tb\nc\\d", lines[0].arg("text"));
}

TEST(PlatformCore, JournalLinesOfTwoProcessesStayWholeAndInOrder) {
  TempRoot root;
  const int perProcess = 400;
  // Values longer than a pipe buffer, so a line split across writes would show.
  auto writer = [&](char tag) {
    for (int i = 0; i < perProcess; ++i)
      if (qx::journal(43, "event", {{"seq", std::to_string(i)}, {"text", std::string(9000, tag)}}) != 0)
        return 1;
    return 0;
  };
  pid_t child = fork();
  if (child == 0) _exit(writer('a'));
  int rc = writer('b');
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(0, rc);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::vector<qx::JournalLine> lines;
  ASSERT_TRUE(qx::readJournal(43, lines));
  ASSERT_EQ(2u * perProcess, lines.size());
  std::map<int, int> next;  // per writer, the sequence number of its next line
  for (const auto& line : lines) {
    const char tag = line.pid == getpid() ? 'b' : 'a';
    ASSERT_EQ(std::to_string(next[line.pid]++), line.arg("seq"));
    ASSERT_EQ(std::string(9000, tag), line.arg("text"));
  }
}

namespace {

// Where a record runs into a full disk: a 64 KiB tmpfs when this process may
// mount one, else the test's root with the knob that makes the second append
// write half its record and fail as a full disk does.
class FullDisk {
 public:
  explicit FullDisk(const TempRoot& root) : m_dir(root.file("small")) {
    mkdir(m_dir.c_str(), 0755);
    m_mounted = mount("tmpfs", m_dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
    if (!m_mounted) root.setKnobs("append.shortWrite.nth = 2\n");
  }
  ~FullDisk() {
    if (m_mounted) umount2(m_dir.c_str(), MNT_DETACH);
  }
  std::string file(const std::string& name) const { return m_dir + "/" + name; }
  bool mounted() const { return m_mounted; }

 private:
  std::string m_dir;
  bool m_mounted = false;
};

}  // namespace

TEST(PlatformCore, AppendThatFillsTheDiskLeavesNoPartOfItsRecord) {
  // The same through a fresh descriptor per record and through a kept one.
  for (bool keepOpen : {false, true}) {
    TempRoot root;
    FullDisk disk(root);
    const std::string path = disk.file("records");
    qx::FrameAppender appender;
    auto append = [&](const std::string& payload) {
      return keepOpen ? appender.append(path, qx::QX_FRAME_BUFFER, 2, payload.data(), payload.size())
                      : qx::appendFrame(path, qx::QX_FRAME_BUFFER, 2, payload.data(), payload.size());
    };
    const std::string big(40000, 'b');
    ASSERT_EQ(0, append(big)) << keepOpen;
    EXPECT_NE(0, append(big)) << "the second record does not fit, mounted " << disk.mounted();
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(sizeof(qx::QxFrameHeader_t) + big.size()), st.st_size) << keepOpen;
    // Records appended afterwards read back whole, after the first one.
    for (char c : {'x', 'y', 'z'}) ASSERT_EQ(0, append(std::string(100, c))) << keepOpen;
    std::vector<qx::QxFrame> frames;
    std::string error;
    ASSERT_TRUE(qx::readFrames(path, frames, &error)) << error;
    ASSERT_EQ(4u, frames.size());
    EXPECT_EQ(big, frames[0].payload);
    EXPECT_EQ(std::string(100, 'x'), frames[1].payload);
    EXPECT_EQ(std::string(100, 'z'), frames[3].payload);
  }
}

namespace {

std::vector<std::string> payloadsOf(const std::string& path) {
  std::vector<qx::QxFrame> frames;
  std::string error;
  EXPECT_TRUE(qx::readFrames(path, frames, &error)) << error;
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.payload);
  return out;
}

}  // namespace

// Records an appender holds back keep their order, reach the file whole when
// a later write fails part-way, and the call whose record was cut fails.
TEST(PlatformCore, HeldRecordsSurviveAWriteCutShortAfterThem) {
  TempRoot root;
  root.setKnobs("append.shortWrite.nth = 3\n");
  const std::string path = root.file("held.frames");
  qx::FrameAppender appender;
  const std::string a(300, 'a'), b(300, 'b'), c(300, 'c'), d(300, 'd');
  ASSERT_EQ(0, appender.hold(path, qx::QX_FRAME_BUFFER, 2, a.data(), a.size()));
  ASSERT_EQ(0, appender.hold(path, qx::QX_FRAME_BUFFER, 2, b.data(), b.size()));
  EXPECT_NE(0, appender.hold(path, qx::QX_FRAME_BUFFER, 2, c.data(), c.size()));
  ASSERT_EQ(0, appender.append(path, qx::QX_FRAME_BUFFER, 2, d.data(), d.size()));
  appender.close();
  EXPECT_EQ((std::vector<std::string>{a, b, d}), payloadsOf(path));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(static_cast<off_t>(3 * (sizeof(qx::QxFrameHeader_t) + 300)), st.st_size) << "nothing beyond the records";
}

// What is held reaches the file at a reader of this process, before a fork
// (once: the child starts with nothing held) and when a process exits.
TEST(PlatformCore, HeldRecordsReachTheFileAtReadersForkAndExit) {
  TempRoot root;
  const std::string path = root.file("held.frames");
  qx::FrameAppender appender;
  ASSERT_EQ(0, appender.hold(path, qx::QX_FRAME_BUFFER, 2, "one", 3));
  EXPECT_EQ(std::vector<std::string>{"one"}, payloadsOf(path));
  ASSERT_EQ(0, appender.hold(path, qx::QX_FRAME_BUFFER, 2, "two", 3));
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int rc = appender.hold(path, qx::QX_FRAME_BUFFER, 2, "three", 5);
    exit(rc == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), payloadsOf(path));
}

TEST(PlatformCore, JournalLinesThatCannotBeParsedAreReported) {
  TempRoot root;
  ASSERT_EQ(0, qx::journal(44, "first", {}));
  ASSERT_EQ(0, qx::appendLine(qx::jobDirectory(44) + "/journal", "half a li"));
  ASSERT_EQ(0, qx::journal(44, "third", {{"k", "v"}}));
  std::vector<qx::JournalLine> lines;
  std::vector<std::string> damaged;
  EXPECT_FALSE(qx::readJournal(44, lines, &damaged));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("third", lines[1].call);
  EXPECT_EQ(std::vector<std::string>{"line 2: half a li"}, damaged);
}

TEST(PlatformCore, ReplaceFileKeepsOldContentsOnFailure) {
  TempRoot root;
  const std::string path = root.file("dir/state");
  ASSERT_EQ(0, qx::replaceFile(path, "one"));
  ASSERT_EQ(0, qx::replaceFile(path, "two"));
  EXPECT_EQ("two", qxtest::readText(path));
  // A directory in the way of the rename makes the replacement fail.
  ASSERT_NE(0, qx::replaceFile(root.path() + "/dir", "x"));
  EXPECT_EQ("two", qxtest::readText(path));
}
