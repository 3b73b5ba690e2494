// Another account's entries planted at the names of a store made private
// by hand: at every name a job left (and at the temporary names the next
// runs make), a link of nobody's to a file of root's outside the store, a
// pipe of nobody's, a folder of nobody's, or a second name of that file.
// Every program that works on the store ends, changes nothing outside the
// store, and uses no planted entry: a use is refused, naming the entry.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "e2e_fixture.h"
#include "qx/platform.h"
#include "qx/read_stream.h"

namespace {

const uid_t kNobody = 65534;
const char* const kOutside = "root's file outside the store\n";

enum class Plant { kLink, kPipe, kFolder, kSecondName };

const char* nameOf(Plant plant) {
  switch (plant) {
    case Plant::kLink:
      return "nobody's link";
    case Plant::kPipe:
      return "nobody's pipe";
    case Plant::kFolder:
      return "nobody's folder";
    case Plant::kSecondName:
      return "a second name of root's file";
  }
  return "";
}

// Puts `plant` at `path` (whatever stood there goes); false when it cannot.
bool plantAt(const std::string& path, Plant plant, const std::string& outside) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    if (unlink(path.c_str()) != 0) return false;
  }
  switch (plant) {
    case Plant::kLink:
      return symlink(outside.c_str(), path.c_str()) == 0 && lchown(path.c_str(), kNobody, kNobody) == 0;
    case Plant::kPipe:
      return mkfifo(path.c_str(), 0666) == 0 && chown(path.c_str(), kNobody, kNobody) == 0 &&
             chmod(path.c_str(), 0666) == 0;
    case Plant::kFolder:
      return mkdir(path.c_str(), 0777) == 0 && chown(path.c_str(), kNobody, kNobody) == 0 &&
             chmod(path.c_str(), 0777) == 0;
    case Plant::kSecondName:
      return link(outside.c_str(), path.c_str()) == 0;
  }
  return false;
}

// What a planted entry is: its kind, owner, and what it holds or names.
std::string planted(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "(gone)";
  std::string what = qxtest::octal(st.st_mode) + " " + std::to_string(st.st_uid);
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    what += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  } else if (S_ISDIR(st.st_mode)) {
    what += " " + std::to_string(qx::treeEntries(path).size()) + " entries";
  } else if (S_ISREG(st.st_mode)) {
    what += " " + std::to_string(st.st_nlink) + " names " + std::to_string(st.st_size) + " bytes";
  }
  return what;
}

struct ProgramCase {
  const char* what;
  std::string program;
  std::vector<std::string> args;
};

// The kind planted, and whether the files of settings are planted too: a
// program refuses a planted file of settings before it reaches any other
// name, so the names behind them are also tried with the settings left as
// the job left them.
class PlantedNames : public ::testing::TestWithParam<std::tuple<Plant, bool>> {};

TEST_P(PlantedNames, EveryProgramEndsAndUsesNoPlantedEntry) {
  const Plant plant = std::get<0>(GetParam());
  const bool settingsPlanted = std::get<1>(GetParam());
  qxtest::TempDir work;
  const std::string source = e2e::realPath(work.path()) + "/tree";
  ASSERT_EQ(0, qx::makeDirs(source));
  qxtest::writeText(source + "/plain", "plain\n");
  const std::string outside = e2e::realPath(work.path()) + "/outside";
  qxtest::writeText(outside, kOutside);
  ASSERT_EQ(0, chmod(outside.c_str(), 0644));
  qxtest::BackupRoot root(1);
  const std::string top = root.path();

  // A real job, then the root made private by hand.
  const qx::ScanSummary scanned = e2e::scan(source, 1);
  const qxtest::ProgramRun first = qxtest::runHost(e2e::parentArgs(1, 1, scanned));
  ASSERT_TRUE(first.exited && first.status == 0) << first.output;
  ASSERT_EQ(0, chmod(top.c_str(), 0700));

  // Every file the job left, the files a job may add, and the temporary
  // names of the collect files and of the files replaced whole, for the
  // process ids the next runs are likely to get.
  std::set<std::string> unique;
  for (const std::string& entry : qx::treeEntries(top)) {
    struct stat st;
    if (lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unique.insert(entry);
  }
  ASSERT_LT(5u, unique.size());
  const std::string results = CWuPath::GetHoldingFolder(e2e::subclient().failures);
  for (const char* name : {"knobs.ini", "jobs/2/journal", "jobs/2/state", "jobs/2/run.lock", "jobs/2/state.lock"})
    unique.insert(top + "/" + name);
  long lastPid = 0;
  qx::ReadStream("/proc/sys/kernel/ns_last_pid") >> lastPid;
  for (long pid = lastPid + 1; pid <= lastPid + 150; ++pid)
    for (const char* file : {"/CollectTotN.qxf.tmp.", "/CollectTot1.qxf.tmp.", "/DirChange.txt.tmp."})
      unique.insert(results + file + std::to_string(pid));
  if (!settingsPlanted)
    for (auto at = unique.begin(); at != unique.end();)
      at = at->size() > 4 && at->compare(at->size() - 4, 4, ".ini") == 0 ? unique.erase(at) : std::next(at);
  const std::vector<std::string> names(unique.begin(), unique.end());
  mkdir((top + "/jobs/2").c_str(), 0700);
  std::vector<std::string> plantedAs;
  for (const std::string& name : names) ASSERT_TRUE(plantAt(name, plant, outside)) << name << ": " << strerror(errno);
  for (const std::string& name : names) plantedAs.push_back(planted(name));

  const std::vector<ProgramCase> runs = {
      {"merrow, a new job", qxtest::binDir() + "/merrow", e2e::parentArgs(2, 1, scanned)},
      {"qxscan --check-root", qxtest::binDir() + "/qxscan", {"--check-root"}},
      {"qxscan of the tree", qxtest::binDir() + "/qxscan", {"-a", "2:33", source}},
      {"qxdump", qxtest::binDir() + "/qxdump", {}},
      {"qxdump --catalog", qxtest::binDir() + "/qxdump", {"--catalog"}},
      {"qxdump --job", qxtest::binDir() + "/qxdump", {"--job", "1"}},
      {"qxdump --verify", qxtest::binDir() + "/qxdump", {"--verify", "1", source}},
      {"qxdump of the journal", qxtest::binDir() + "/qxdump", {top + "/jobs/1/journal"}},
      {"qxdump --records", qxtest::binDir() + "/qxdump", {"--records", top + "/archive/1.qxa"}},
  };
  for (const ProgramCase& run : runs) {
    SCOPED_TRACE(std::string(nameOf(plant)) + (settingsPlanted ? "" : " (not at the settings)") + ", " + run.what);
    const qxtest::ProgramRun ran = qxtest::runProgram(run.program, run.args, 60);
    EXPECT_TRUE(ran.exited && !ran.timedOut) << ran.output;
    // Nothing outside the store changed, nothing planted was written.
    EXPECT_EQ(kOutside, qxtest::readText(outside));
    struct stat st;
    ASSERT_EQ(0, stat(outside.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(plantedAs[i], planted(names[i])) << names[i];
    // A program that could not do its work says which entry stood in its way.
    if (ran.exited && ran.status != 0) {
      EXPECT_NE(std::string::npos, ran.output.find(top + "/")) << ran.output;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachKind, PlantedNames,
                         ::testing::Combine(::testing::Values(Plant::kLink, Plant::kPipe, Plant::kFolder,
                                                              Plant::kSecondName),
                                            ::testing::Bool()));

// The log alone: a job whose log is another account's pipe or link, or a
// second name of a file of root's, writes nothing there, never waits on it,
// fails, and says on its standard error which entry it refused.
TEST(PlantedNames, AJobWhoseLogIsPlantedFailsSayingSo) {
  qxtest::TempDir work;
  const std::string source = e2e::realPath(work.path()) + "/tree";
  ASSERT_EQ(0, qx::makeDirs(source));
  qxtest::writeText(source + "/plain", "plain\n");
  const std::string outside = e2e::realPath(work.path()) + "/outside";
  qxtest::writeText(outside, kOutside);
  qxtest::BackupRoot root(1);
  const qx::ScanSummary scanned = e2e::scan(source, 1);
  const std::string log = root.path() + "/log/merrow.log";
  ASSERT_EQ(0, qx::makeDirs(root.path() + "/log"));
  uint64_t jobId = 10;
  for (const Plant plant : {Plant::kLink, Plant::kPipe, Plant::kFolder, Plant::kSecondName}) {
    SCOPED_TRACE(nameOf(plant));
    struct stat st;
    if (lstat(log.c_str(), &st) == 0) S_ISDIR(st.st_mode) ? rmdir(log.c_str()) : unlink(log.c_str());
    ASSERT_TRUE(plantAt(log, plant, outside));
    const qxtest::ProgramRun ran =
        qxtest::runProgram(qxtest::binDir() + "/merrow", e2e::parentArgs(++jobId, 1, scanned), 60);
    EXPECT_TRUE(ran.exited && !ran.timedOut) << ran.output;
    EXPECT_NE(std::string::npos, ran.output.find(log)) << ran.output;
    EXPECT_EQ(kOutside, qxtest::readText(outside));
  }
}

}  // namespace
