// Every program reaches the store from the folders it holds: a whole
// scripts/run, a scan, each form of qxdump and a job of its own, traced
// with every call that names a file or works on a descriptor, name no path
// beneath the root but through the calls below that are still to be moved
// behind the door. Each process may look once at the root's own path (the
// take of the root), and a file a person names on a command line (qxdump
// FILE) is named once where the program takes it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kit.h"
#include "qx/platform.h"
#include "script_runs.h"

namespace {

// The calls naming a path beneath the root still made by its text, as
// "<program> <call> <path beneath the root>" (numbers as N): each is a way
// in beside the door, to be moved behind it. A call not listed fails the
// test.
const std::set<std::string> kStillByPath = {
    // scripts/run's own shell: its lock, its job ids and the files it checks, by path.
    "bash newfstatat .",
    "bash newfstatat config",
    "bash newfstatat config/app_N.ini",
    "bash newfstatat config/instance_N.ini",
    "bash newfstatat jobs/N",
    "bash newfstatat platform.ini",
    "bash newfstatat run",
    "bash newfstatat run/lock",
    "bash openat config/app_N.ini",
    "bash openat jobs/",
    "bash openat run/lock",
    "bash readlink .",
    // scripts/run reading the application's settings, bounded: its size first.
    "awk openat config/app_N.ini",
    "head openat config/app_N.ini",
    "stat statx config/app_N.ini",
    // scripts/run reading platform.ini.
    "head openat platform.ini",
    // scripts/run making config/.
    "mkdir mkdir config",
    "mkdir openat .",
    "mkdir openat config",
    // scripts/run's checks of the root and of run/, in perl.
    "perl mkdir run",
    "perl newfstatat config/app_N.ini",
    "perl newfstatat config/instance_N.ini",
    "perl newfstatat platform.ini",
    "perl newfstatat run",
    "perl newfstatat run/last-job-id",
    "perl newfstatat run/lock",
    "perl openat .platform.ini.N.N",
    "perl openat config/.app_N.ini.N.N",
    "perl openat config/.instance_N.ini.N.N",
    "perl openat run/.last-job-id.N.N",
    "perl openat run/last-job-id",
    "perl openat run/lock",
    "perl rename .platform.ini.N.N",
    "perl rename config/.app_N.ini.N.N",
    "perl rename config/.instance_N.ini.N.N",
    "perl rename config/app_N.ini",
    "perl rename config/instance_N.ini",
    "perl rename platform.ini",
    "perl rename run/.last-job-id.N.N",
    "perl rename run/last-job-id",
    // qxdump's reads: the catalog, journals, the log and listings by path (qxdump_store.cpp).
    "qxdump access JobResults/QX_JobResults/N/N/N",
    "qxdump newfstatat .",
    "qxdump newfstatat JobResults",
    "qxdump newfstatat JobResults/QX_JobResults",
    "qxdump newfstatat JobResults/QX_JobResults/N",
    "qxdump newfstatat archive",
    "qxdump newfstatat archive/N.qxa",
    "qxdump newfstatat archive/catalog",
    "qxdump newfstatat archive/counters",
    "qxdump newfstatat archive/pipeline-N-N.qxa",
    "qxdump newfstatat config",
    "qxdump newfstatat config/app_N.ini",
    "qxdump newfstatat config/instance_N.ini",
    "qxdump newfstatat index",
    "qxdump newfstatat index/dirchange",
    "qxdump newfstatat jobs",
    "qxdump newfstatat jobs/N",
    "qxdump newfstatat jobs/N/journal",
    "qxdump newfstatat jobs/N/run.lock",
    "qxdump newfstatat log",
    "qxdump newfstatat log/merrow.log",
    "qxdump newfstatat platform.ini",
    "qxdump newfstatat run",
    "qxdump openat .",
    "qxdump openat JobResults",
    "qxdump openat JobResults/QX_JobResults",
    "qxdump openat JobResults/QX_JobResults/N",
    "qxdump openat JobResults/QX_JobResults/N/N/N",
    "qxdump openat archive",
    "qxdump openat config",
    "qxdump openat index",
    "qxdump openat jobs",
    "qxdump openat jobs/N",
    "qxdump openat log",
    "qxdump openat platform.ini",
    "qxdump readlink .",
    "qxdump readlink archive",
    "qxdump readlink jobs",
    "qxdump readlink jobs/N",
    "qxdump statfs .",
};

struct Offence {
  std::string key;
  std::string line;
};

// The program `pid` runs, from the trace's execve lines (a process forked
// and not yet gone to another program runs its parent's).
std::string programOf(const std::map<long, std::string>& programs, long pid) {
  const auto found = programs.find(pid);
  return found == programs.end() ? "?" : found->second;
}

std::string withNumbersAsN(const std::string& text) {
  return std::regex_replace(text, std::regex("[0-9]+"), "N");
}

// Each call of the trace at `traceFile` that names a path beneath `root`,
// but one look per process at the root's own path.
std::vector<Offence> offences(const std::string& traceFile, const std::string& root) {
  std::vector<Offence> found;
  std::istringstream trace(qxtest::readText(traceFile));
  std::map<long, std::string> programs;
  std::map<long, long> parents;
  std::map<long, int> rootLooks;
  const std::regex lineStart("^([0-9]+) +(.*)$");
  const std::regex execve("^execve\\(\"([^\"]*)\"");
  const std::regex clone("^(clone3?|fork|vfork)\\(.*\\) = ([0-9]+)$");
  const std::regex call("^([a-z0-9_]+)\\(");
  std::string line;
  while (std::getline(trace, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, lineStart)) continue;
    const long pid = std::stol(m[1]);
    const std::string rest = m[2];
    std::smatch e;
    // A start that is not refused (its end may come on a later line).
    if (std::regex_search(rest, e, execve) && rest.find(" = -1 ") == std::string::npos) {
      std::string program = e[1];
      program = program.substr(program.rfind('/') + 1);
      programs[pid] = program;
    }
    std::smatch c;
    if (std::regex_match(rest, c, clone)) {
      const long child = std::stol(c[2]);
      programs[child] = programOf(programs, pid);
    }
    std::smatch name;
    if (!std::regex_search(rest, name, call)) continue;
    // The quoted paths of the call.
    for (std::string::size_type at = rest.find('"'); at != std::string::npos; at = rest.find('"', at + 1)) {
      const std::string::size_type end = rest.find('"', at + 1);
      if (end == std::string::npos) break;
      const std::string path = rest.substr(at + 1, end - at - 1);
      at = end;
      if (path == root) {
        if (++rootLooks[pid] <= 2) continue;  // the take's look at the root, and its open
      } else if (path.compare(0, root.size() + 1, root + "/") != 0) {
        continue;
      }
      if (name[1] == "execve") continue;  // a program's arguments
      const std::string beneath = path == root ? "." : path.substr(root.size() + 1);
      found.push_back({programOf(programs, pid) + " " + std::string(name[1]) + " " + withNumbersAsN(beneath), line});
    }
  }
  return found;
}

}  // namespace

TEST(StoreTrace, NoProgramNamesAPathBeneathTheRoot) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  qxtest::TempDir work;
  const std::string tree = work.file("tree");
  ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
  for (int i = 1; i <= 3; ++i) qxtest::writeText(tree + "/f" + std::to_string(i), "file " + std::to_string(i) + "\n");
  qxtest::TempRoot scratch;  // this process's own root: the traced one is made by the run
  const std::string root = work.file("root");
  const std::string bin = qxtest::binDir();
  const std::string trace = work.file("trace");
  const std::vector<std::string> environment = {"QX_PLATFORM_ROOT=" + root, "MERROW_BIN_DIR=" + bin};
  auto traced = [&](const std::string& what, std::vector<std::string> command) {
    std::vector<std::string> words = environment;
    for (const char* word : {"/usr/bin/strace", "-f", "-qq", "-s", "4096", "-e", "trace=%file,%desc,%process", "-o"})
      words.push_back(word);
    words.push_back(trace);
    words.insert(words.end(), command.begin(), command.end());
    const qxtest::ProgramRun run = qxtest::runProgram("/usr/bin/env", words, 300);
    EXPECT_TRUE(run.exited && !run.timedOut) << what << ": " << run.output;
    return offences(trace, root);
  };
  std::vector<Offence> all;
  auto add = [&all](const std::vector<Offence>& some) { all.insert(all.end(), some.begin(), some.end()); };
  // Twice: the first run makes the root, the second finds it made.
  add(traced("scripts/run", {"/bin/bash", qxtest::sourceScript("run"), tree, "1"}));
  add(traced("scripts/run again", {"/bin/bash", qxtest::sourceScript("run"), tree, "1"}));
  add(traced("qxscan", {bin + "/qxscan", "-a", "2:33", tree}));
  add(traced("qxscan --check-root", {bin + "/qxscan", "--check-root"}));
  for (const std::vector<std::string>& form :
       std::vector<std::vector<std::string>>{{},
                                             {"--catalog"},
                                             {"--job", "1"},
                                             {"--verify", "1", tree},
                                             {root + "/jobs/1/journal"},
                                             {"--records", root + "/archive/1.qxa"}}) {
    std::vector<std::string> command = {bin + "/qxdump"};
    command.insert(command.end(), form.begin(), form.end());
    const std::vector<Offence> some = traced("qxdump", command);
    // The file a person named is the program's to take, once.
    bool named = form.size() == 1 || (form.size() == 2 && form[0] == "--records");
    for (const Offence& offence : some) {
      if (named && offence.key.find(" openat ") != std::string::npos) {
        named = false;
        continue;
      }
      all.push_back(offence);
    }
  }
  std::map<std::string, std::string> unexpected;
  for (const Offence& offence : all)
    if (kStillByPath.count(offence.key) == 0) unexpected.emplace(offence.key, offence.line);
  std::string shown;
  for (const auto& u : unexpected) shown += "  " + u.first + "\n      " + u.second + "\n";
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " calls name a path beneath the root " << root
                                  << " by its text:\n"
                                  << shown;
}
