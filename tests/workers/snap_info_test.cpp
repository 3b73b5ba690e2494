// The snapshot information file: written by the parent that took
// snapshots, read back, and cleaned up (snapshots of a parent that died are
// released).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "worker_fixture.h"

using namespace wtest;

namespace {

// Releases asked of the snapshot library: the content of each list's
// first entry.
std::vector<std::string> g_released;

// Only operation 1 with a non-empty list leaves a trace in g_released. Other calls, a null or
// empty list included, get the same answer of 1 and stay unrecorded.
int recordingSnapLibrary(int operation, qx_subclient_contentlist* list) {
  if (operation == 1 && list != nullptr && !list->filelist.empty()) g_released.push_back(list->filelist[0].content);
  return 1;
}

// A job driver whose base directory holds the snapshot information
// directory.
struct SnapJob {
  qxtest::TempDir base;
  MerrowBase job;
  SnapJob() {
    // The base directory sits beside Fernwork, not above it: the tests expect the job to keep its
    // file at directory(), which they build from the same temporary path.
    snprintf(job.baseDir, sizeof job.baseDir, "%s/base", base.path().c_str());
    mkdir(job.baseDir, 0755);
    // writeFile opens its file through an ofstream, which creates no directories, so the whole
    // path has to exist before a test writes into it.
    FXFile::CreateFoldersIteratively(directory());
    job.snapLibEntry = recordingSnapLibrary;
    // The record is global to the test process, so releases seen by an earlier test would
    // otherwise count in this one.
    g_released.clear();
  }
  std::string directory() const { return base.path() + "/Fernwork/FileSystemAgent"; }
  // The suffix is the pid of the process the file belongs to; the job's own file is therefore
  // file(getpid()).
  std::string file(int pid) const { return directory() + "/snapInfo.dat." + std::to_string(pid); }
};

// One entry with a mount record and one with none. The second leaves its snapcount unset, so a
// round trip also covers an entry made of its content alone.
qx_subclient_contentlist twoEntries() {
  qx_subclient_contentlist list;
  qx_contenttosnapmnt a;
  a.content = "/data";
  a.snapcount = 1;
  qx_snapdevmntpath record;
  record.sOrigMntpath = "/data";
  record.sSnapDevname = "/dev/vg/snap1";
  record.sSnapMntpath = "/snaps/1";
  a.vSnapdevmntpath = {record};
  qx_contenttosnapmnt b;
  b.content = "/home";
  list.filelist = {a, b};
  list.count = 2;
  return list;
}

// Gives a pid whose process has ended and been reaped. Without the waitpid the child would stay a
// zombie, and its pid would still look taken to a check by signal.
int deadPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace

TEST(SnapInfo, SavedListLoadsBackTheSame) {
  WorkerRoot root;
  SnapJob s;
  s.job.snapContentList = twoEntries();
  ASSERT_TRUE(s.job.saveSnapInfo());
  qx_subclient_contentlist loaded;
  ASSERT_TRUE(s.job.loadSnapInfo(s.file(getpid()).c_str(), loaded));
  ASSERT_EQ(2, loaded.count);
  ASSERT_EQ(2u, loaded.filelist.size());
  EXPECT_EQ("/data", loaded.filelist[0].content);
  ASSERT_EQ(1u, loaded.filelist[0].vSnapdevmntpath.size());
  EXPECT_EQ("/dev/vg/snap1", loaded.filelist[0].vSnapdevmntpath[0].sSnapDevname);
  EXPECT_EQ("/snaps/1", loaded.filelist[0].vSnapdevmntpath[0].sSnapMntpath);
  EXPECT_EQ("/home", loaded.filelist[1].content);
  EXPECT_EQ(0, loaded.filelist[1].snapcount);

  // Saving an empty list succeeds too, and it must replace the two entries saved above: the file
  // is compared as a whole, so one leftover line would fail the test.
  s.job.snapContentList = qx_subclient_contentlist();
  ASSERT_TRUE(s.job.saveSnapInfo());
  EXPECT_EQ("snapInfo.count=0\n", qxtest::readText(s.file(getpid())));
}

TEST(SnapInfo, LoadTakesLinesInAnyOrderWithCommentsAndRepeats) {
  WorkerRoot root;
  SnapJob s;
  // Entry 1 is named before the count arrives, so loading has to make room by index. Of its two
  // content lines the later wins, "/b2" over "/b". The last line lies outside the snapInfo names
  // and is passed over, unlike an unknown member inside an entry, which gets the file refused.
  writeFile(s.file(1),
            "# written by hand\n"
            "snapInfo.filelist[1].vSnapdevmntpath[0].sSnapMntpath=/snaps/b\n"
            "\n"
            "snapInfo.filelist[1].snapcount=1\n"
            "snapInfo.filelist[1].content=/b\n"
            "snapInfo.filelist[1].content=/b2\n"
            "snapInfo.count=2\n"
            "something else=1\n");
  qx_subclient_contentlist list;
  EXPECT_TRUE(s.job.loadSnapInfo(s.file(1).c_str(), list));
  ASSERT_EQ(2u, list.filelist.size());
  EXPECT_EQ("", list.filelist[0].content);  // a gap stays a default entry
  EXPECT_EQ("/b2", list.filelist[1].content);
  EXPECT_EQ("/snaps/b", list.filelist[1].vSnapdevmntpath[0].sSnapMntpath);
}

TEST(SnapInfo, DamagedFilesAreRefusedWithoutReadingOutsideTheList) {
  const struct {
    const char* name;
    const char* text;
    const char* message;  // logged, with "<path>" and the line number
  } cases[] = {
      {"entry index without ']'", "snapInfo.count=1\nsnapInfo.filelist[0.content=/a\n",
       "1. Invalid format of snap info file '<path>', line 2"},
      {"record index without ']'", "snapInfo.count=1\nsnapInfo.filelist[0].vSnapdevmntpath[0.sOrigMntpath=/a\n",
       "2. Invalid format of snap info file '<path>', line 2"},
      {"unknown record member", "snapInfo.count=1\nsnapInfo.filelist[0].vSnapdevmntpath[0].sOther=/a\n",
       "3. Invalid format of snap info file '<path>', line 2"},
      {"unknown entry member", "# c\nsnapInfo.filelist[0].other=/a\n",
       "4. Invalid format of snap info file '<path>', line 2"},
      {"negative index", "snapInfo.count=1\nsnapInfo.filelist[-1].content=/a\n",
       "1. Invalid format of snap info file '<path>', line 2"},
      {"index far beyond any set", "snapInfo.count=1\nsnapInfo.filelist[4000000000].content=/a\n",
       "1. Invalid format of snap info file '<path>', line 2"},
      {"file cut short after its count", "snapInfo.count=2\nsnapInfo.filelist[0].content=/a\nsnapInfo.filelist[0].snapcount=0\n",
       nullptr},
      {"records fewer than the entry's count",
       "snapInfo.count=1\nsnapInfo.filelist[0].content=/a\nsnapInfo.filelist[0].snapcount=2\n"
       "snapInfo.filelist[0].vSnapdevmntpath[0].sSnapMntpath=/s\n",
       nullptr},
  };
  for (const auto& c : cases) {
    WorkerRoot root;
    SnapJob s;
    writeFile(s.file(7), c.text);
    qx_subclient_contentlist list;
    EXPECT_FALSE(s.job.loadSnapInfo(s.file(7).c_str(), list)) << c.name;
    // No case announces more than two entries, so a longer list would mean that a refused index,
    // such as 4000000000, had been used to size it.
    EXPECT_LE(list.filelist.size(), 2u) << c.name;
    // A null message means that only the refusal is checked, not what was logged.
    if (c.message != nullptr) {
      std::string message = c.message;
      message.replace(message.find("<path>"), 6, s.file(7));
      EXPECT_TRUE(logged(message)) << c.name;
    }
  }
  WorkerRoot root;
  SnapJob s;
  qx_subclient_contentlist list;
  // Nothing was written for pid 8, so this is the answer for a file that does not exist.
  EXPECT_FALSE(s.job.loadSnapInfo(s.file(8).c_str(), list));
}

TEST(SnapInfo, CleanUpReleasesOnlyTheSnapshotsOfGoneProcesses) {
  WorkerRoot root;
  SnapJob s;
  const int gone = deadPid();
  const int goneDamaged = deadPid();
  // Its count matches its single entry, so this text loads. The damaged file below announces 3
  // entries and holds 1, so its list can't be trusted for a release, and the file stays.
  const std::string whole = "snapInfo.count=1\nsnapInfo.filelist[0].content=/gone\nsnapInfo.filelist[0].snapcount=0\n";
  writeFile(s.file(getpid()), "snapInfo.count=1\nsnapInfo.filelist[0].content=/mine\n");
  writeFile(s.file(gone), whole);
  writeFile(s.file(goneDamaged), "snapInfo.count=3\nsnapInfo.filelist[0].content=/cut\n");
  // The parent of the test process stands for another running job: its file is complete, so only
  // the live pid keeps it from being released.
  writeFile(s.file(getppid()), "snapInfo.count=1\nsnapInfo.filelist[0].content=/running\nsnapInfo.filelist[0].snapcount=0\n");
  // These three names hold the same loadable text as the file of the gone process, so only the
  // name can spare them: a suffix that is no number, pid 0, and a different name altogether.
  writeFile(s.directory() + "/snapInfo.dat.abc", whole);
  writeFile(s.directory() + "/snapInfo.dat.0", whole);
  writeFile(s.directory() + "/other", whole);

  EXPECT_TRUE(s.job.deleteSnapInfo());
  EXPECT_EQ(std::vector<std::string>{"/gone"}, g_released);
  EXPECT_NE(0, access(s.file(getpid()).c_str(), F_OK));  // removed, never released
  EXPECT_NE(0, access(s.file(gone).c_str(), F_OK));
  for (const std::string& kept : {s.file(goneDamaged), s.file(getppid()), s.directory() + "/snapInfo.dat.abc",
                                  s.directory() + "/snapInfo.dat.0", s.directory() + "/other"})
    EXPECT_EQ(0, access(kept.c_str(), F_OK)) << kept;

  // With the directory itself gone, the clean-up reports failure.
  qxtest::removeTree(s.directory());
  EXPECT_FALSE(s.job.deleteSnapInfo());
}
