// What the test suite left in /tmp. "tmp_census record FILE" writes the names
// /tmp holds before the suite runs; "tmp_census check FILE", after it, names
// every entry that appeared since, is still there and is one the suite
// makes: a marker file of the engine, or a temporary directory of the test
// kit, owned by the user running the tests or by the user the tests give
// planted markers. Entries of unrelated processes on the host are left out.
// Exit status: 0 nothing left, 1 something left (or the census cannot be
// taken), 2 a bad command line.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "marker_files.h"
#include "qx/read_stream.h"

namespace {

const char* const kTmp = "/tmp";

// Marker names the engine looks for in /tmp.
const char* const kMarkerNames[] = {
    "QX.merrow.do.not.send", "hold_start_child",  "fail_backup",          "merrow.DoBackup.sleep",
    "waitSort",              "hold_before_sorting", "merrowSnap.sleep",   "pgbackup.sleep",
    "pgBackupSleep.txt",     "postgresStandby_sleep.txt", "turnPGPerfOff", "QX.merrow.perf",
    "restartInfo.dump",      "diskGroup.dump",    "nofadvise",            "DebugAppleDouble.HOOK",
    "DebugMountPath.HOOK",   "dumpFileNames",     "FSOZU.attr.hook",
};
// Beginnings of marker names and of the test kit's temporary entries.
const char* const kPrefixes[] = {"perfozu.", "pg_restore_DATA_DIR_", "qxroot.", "qxtest.", "qxpg."};
// The end of the create-index marker of a job without a collect directory.
const std::string kCreateIndexSuffix = "-CIdxDone.qxf";

bool suiteMakes(const std::string& name) {
  for (const char* marker : kMarkerNames)
    if (name == marker) return true;
  for (const char* prefix : kPrefixes)
    if (name.compare(0, std::string(prefix).size(), prefix) == 0) return true;
  return name.size() > kCreateIndexSuffix.size() &&
         name.compare(name.size() - kCreateIndexSuffix.size(), kCreateIndexSuffix.size(), kCreateIndexSuffix) == 0;
}

// The names in /tmp; false when it cannot be listed.
bool listTmp(std::set<std::string>& names) {
  DIR* dir = opendir(kTmp);
  if (dir == nullptr) return false;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(dir);
  return true;
}

int record(const std::string& file) {
  std::set<std::string> names;
  if (!listTmp(names)) {
    std::perror(kTmp);
    return 1;
  }
  std::ofstream out(file, std::ios::trunc | std::ios::binary);
  for (const std::string& name : names) out << name << '\0';
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return 1;
  }
  return 0;
}

int check(const std::string& file) {
  qx::ReadStream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "no census of %s taken before the tests (%s)\n", kTmp, file.c_str());
    return 1;
  }
  std::set<std::string> before;
  std::string name;
  while (std::getline(in, name, '\0')) before.insert(name);
  std::set<std::string> now;
  if (!listTmp(now)) {
    std::perror(kTmp);
    return 1;
  }
  int left = 0;
  for (const std::string& entry : now) {
    if (before.count(entry) != 0 || !suiteMakes(entry)) continue;
    const std::string path = std::string(kTmp) + "/" + entry;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
    if (st.st_uid != geteuid() && st.st_uid != qxtest::kOtherUser) continue;
    std::printf("left in %s by the tests: %s (user %u)\n", kTmp, path.c_str(), static_cast<unsigned>(st.st_uid));
    ++left;
  }
  return left == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode == "record") return record(argv[2]);
  if (mode == "check") return check(argv[2]);
  std::fprintf(stderr, "usage: tmp_census record|check FILE\n");
  return 2;
}
