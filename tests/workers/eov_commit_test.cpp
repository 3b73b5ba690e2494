// The SILO end-of-volume commit: the commit-ongoing file, the archive
// commit and the volume-done notices, including a notice left pending by an
// earlier commit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "archive_setup.h"
#include "qx/archive_items.h"
#include "qx/write_gate.h"
#include "tree_fingerprint.h"
#include "worker_fixture.h"

using namespace wtest;

namespace {

constexpr const char* kVolume7 = "/silo/HIVEMARK_2/SILO_5/MPATHID_9/V_7";

// Volume ids of the volume-done notices so far, and the commits.
std::vector<std::string> managerNotices() {
  std::vector<std::string> volumes;
  const std::string path = qx::archiveDirectory() + "/manager.qxa";
  if (access(path.c_str(), F_OK) != 0) return volumes;
  for (const auto& record : qxtest::readArchiveRecords(path))
    if (record.isControl(qx::QX_CTL_SILO_VOLUME_DONE)) volumes.push_back(record.control.at("volumeId"));
  return volumes;
}

// A write gate that lets nothing through.
bool nothingWritten() { return false; }

// The write gate of this process, closed while the object lives (as for a
// worker whose parent is gone).
struct ClosedWriteGate {
  ClosedWriteGate() { qx::setWriteGate(&nothingWritten); }
  ~ClosedWriteGate() { qx::setWriteGate(nullptr); }
  ClosedWriteGate(const ClosedWriteGate&) = delete;
  ClosedWriteGate& operator=(const ClosedWriteGate&) = delete;
};

size_t commits(uint32_t archiveId) {
  size_t n = 0;
  for (const auto& record : qxtest::readArchiveFile(archiveId)) n += record.isControl(qx::QX_CTL_COMMIT);
  return n;
}

// The process's working folder ("" when it cannot be told).
std::string workingFolder() {
  char path[PATH_MAX];
  return getcwd(path, sizeof path) != nullptr ? path : "";
}

std::string resolved(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? real : path;
}

// The commit's search moves the process into the folder it searches: each
// test puts this process's working folder back.
class EovCommit : public ::testing::Test {
 protected:
  EovCommit() : m_folder(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~EovCommit() override {
    if (m_folder < 0) return;
    EXPECT_EQ(0, fchdir(m_folder));
    close(m_folder);
  }

 private:
  const int m_folder;
};

}  // namespace

TEST_F(EovCommit, VolumeCommitsAndSettlesWhatAnEarlierCommitLeftPending) {
  const struct {
    const char* name;
    bool endOfVolume;
    const char* leftover;      // name of a commit-ongoing file present before
    const char* leftoverLine;  // its line
    const char* knobs;
    int result;
    std::vector<std::string> notices;
    size_t commits;
    bool leftoverRemains;  // the leftover (or the current volume's file) is still there
  } cases[] = {
      {"not the end of a volume", false, nullptr, nullptr, "", 1, {}, 0, false},
      {"a plain commit", true, nullptr, nullptr, "", 1, {"7"}, 1, false},
      {"a leftover of this volume is dropped", true, "9_SiloVolCommitOngoing.qxf", kVolume7, "", 1, {"7"}, 1, false},
      {"a leftover of another volume is settled first", true, "9_SiloVolCommitOngoing.qxf",
       "/silo/HIVEMARK_2/SILO_5/MPATHID_9/V_6", "", 1, {"6", "7"}, 1, false},
      {"a pending notice that fails stops the commit", true, "9_SiloVolCommitOngoing.qxf",
       "/silo/HIVEMARK_2/SILO_5/MPATHID_9/V_6", "armgr.siloVolumeDone = refuse\n", 0, {}, 0, true},
      {"a leftover named in another letter case is not opened", true, "9_silovolcommitongoing.QXF",
       "/silo/HIVEMARK_2/SILO_5/MPATHID_9/V_6", "", 1, {"7"}, 1, true},
      {"a failed commit removes the file", true, nullptr, nullptr, "archive.commit = refuse\n", 0, {}, 0, false},
      {"a failed notice after the commit keeps the file", true, nullptr, nullptr, "armgr.siloVolumeDone = refuse\n",
       0, {}, 1, true},
      // The commit record is written, but the commit is not made: its data
      // may not be on the disk.
      {"a commit whose data cannot be flushed removes the file", true, nullptr, nullptr, "sync = refuse\n", 0, {}, 1,
       false},
  };
  for (const auto& c : cases) {
    WorkerRoot root;
    qxtest::TempDir directory;
    QXArchive archive(nullptr, true, nullptr);
    const uint32_t archiveId = qxtest::openArchiveFile(archive, 1001);
    ASSERT_NE(0u, archiveId);
    MerrowBase job;
    parse(job, jobArgs(1001));
    MerrowFile file;
    job.archive = &archive;
    job.merrowfile = &file;
    file.mCurrSiloPath.volumePath = kVolume7;
    file.mCurrSiloPath.endOfVolume = c.endOfVolume;
    const std::string leftover = c.leftover != nullptr ? directory.file(c.leftover) : "";
    if (c.leftover != nullptr) writeFile(leftover, std::string(c.leftoverLine) + "\n");
    root.setKnobs(c.knobs);

    const std::string before = workingFolder();
    EXPECT_EQ(c.result, job.CommitIfEOV(directory.path().c_str())) << c.name;
    // The search makes the directory the working folder and leaves it so.
    EXPECT_EQ(c.endOfVolume ? resolved(directory.path()) : before, workingFolder()) << c.name;
    EXPECT_EQ(c.notices, managerNotices()) << c.name;
    EXPECT_EQ(c.commits, commits(archiveId)) << c.name;
    const std::string current = directory.file("9_SiloVolCommitOngoing.qxf");
    const bool remains = access((c.leftover != nullptr ? leftover : current).c_str(), F_OK) == 0;
    EXPECT_EQ(c.leftoverRemains, remains) << c.name;
    if (c.leftover == nullptr && c.leftoverRemains) {
      EXPECT_EQ(std::string(kVolume7) + "\n", qxtest::readText(current));
    }
    job.archive = nullptr;
    job.merrowfile = nullptr;
  }
}

// The subclient directory may sit on a network mount that stopped
// answering: an entry whose stat never ends is reported as timed out and
// passed over, and the commit goes on.
TEST_F(EovCommit, EntryWhoseStatNeverEndsIsReportedTimedOutAndTheCommitGoesOn) {
  WorkerRoot root;
  qxtest::TempDir directory;
  writeFile(directory.file("stuck.qxf"), "x\n");
  // The search looks at each entry by its name in the directory.
  root.setKnobs("TimedStat.hang = stuck.qxf\nTimedStat.limitMs = 500\n");
  QXArchive archive(nullptr, true, nullptr);
  const uint32_t archiveId = qxtest::openArchiveFile(archive, 1002);
  ASSERT_NE(0u, archiveId);
  MerrowBase job;
  parse(job, jobArgs(1002));
  MerrowFile file;
  job.archive = &archive;
  job.merrowfile = &file;
  file.mCurrSiloPath.volumePath = kVolume7;
  file.mCurrSiloPath.endOfVolume = true;

  EXPECT_EQ(1, job.CommitIfEOV(directory.path().c_str()));
  EXPECT_TRUE(logged("Failed to Scan file [" + directory.file("stuck.qxf") + "] due to error [Timed Out]"));
  EXPECT_EQ(std::vector<std::string>{"7"}, managerNotices());
  EXPECT_EQ(1u, commits(archiveId));
  job.archive = nullptr;
  job.merrowfile = nullptr;
}

// A restart after a power cut resumes past a committed volume: the archive
// data written up to the commit (and the archive file's name) is on stable
// storage before the commit is answered, and so before the archive manager
// hears that the volume is done.
TEST_F(EovCommit, ArchiveDataIsFlushedBeforeTheVolumeIsReportedDone) {
  WorkerRoot root;
  qxtest::TempDir directory;
  QXArchive archive(nullptr, true, nullptr);
  const uint32_t archiveId = qxtest::openArchiveFile(archive, 1003);
  ASSERT_NE(0u, archiveId);
  unsigned granted = 0;
  char* buffer = archive.AllocateDataBuffer(8192, &granted, false);
  ASSERT_NE(nullptr, buffer);
  std::fill(buffer, buffer + 8192, 'v');
  ASSERT_EQ(0, archive.WriteBuffer(qx::kItemData, 8192, nullptr));
  MerrowBase job;
  parse(job, jobArgs(1003));
  MerrowFile file;
  job.archive = &archive;
  job.merrowfile = &file;
  file.mCurrSiloPath.volumePath = kVolume7;
  file.mCurrSiloPath.endOfVolume = true;
  root.setKnobs("trace.sync = 1\n");

  EXPECT_EQ(1, job.CommitIfEOV(directory.path().c_str()));
  std::vector<std::string> trace;
  for (const std::string& line : qxtest::lines(qxtest::readText(root.file("sync.trace"))))
    trace.push_back(line.substr(line.find('\t') + 1));
  EXPECT_EQ((std::vector<std::string>{"sync\t" + qx::archiveFilePath(archiveId), "sync\t" + qx::archiveDirectory(),
                                      "commit\t" + std::to_string(archiveId), "volumeDone\t7"}),
            trace);
  job.archive = nullptr;
  job.merrowfile = nullptr;
}

// Behind a closed write gate (a worker whose parent is gone) a commit
// leaves the subclient directory as it was: no commit-ongoing file is
// removed, whether it is one of the volume being committed, one whose
// pending notice was settled or the commit's own after a failed commit,
// and none is written.
TEST_F(EovCommit, BehindAClosedWriteGateNoCommitFileIsRemovedOrWritten) {
  const struct {
    const char* name;
    const char* leftoverLine;  // of the commit-ongoing file present before; null: none
    const char* knobs;
  } cases[] = {
      {"a leftover of this volume", kVolume7, ""},
      {"a leftover of another volume, settled", "/silo/HIVEMARK_2/SILO_5/MPATHID_9/V_6", ""},
      {"the commit's own file, after a failed commit", nullptr, "archive.commit = refuse\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRoot root;
    qxtest::TempDir directory;
    QXArchive archive(nullptr, true, nullptr);
    ASSERT_NE(0u, qxtest::openArchiveFile(archive, 1004));
    MerrowBase job;
    parse(job, jobArgs(1004));
    MerrowFile file;
    job.archive = &archive;
    job.merrowfile = &file;
    file.mCurrSiloPath.volumePath = kVolume7;
    file.mCurrSiloPath.endOfVolume = true;
    if (c.leftoverLine != nullptr)
      writeFile(directory.file("9_SiloVolCommitOngoing.qxf"), std::string(c.leftoverLine) + "\n");
    root.setKnobs(c.knobs);
    const qxtest::TreeFingerprint before = qxtest::fingerprintTree(directory.path());
    {
      ClosedWriteGate closed;
      job.CommitIfEOV(directory.path().c_str());
    }
    EXPECT_EQ(std::vector<std::string>{}, qxtest::treeChanges(before, qxtest::fingerprintTree(directory.path())));
    job.archive = nullptr;
    job.merrowfile = nullptr;
  }
}
