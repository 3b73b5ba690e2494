// Every program reaches the store from the folders it holds: a whole
// scripts/run, a scan, each form of qxdump and a job of its own, traced
// with every call that names a file or works on a descriptor, name no path
// beneath the root. Each process may look once at the root's own path (the
// take of the root), and a file a person names on a command line (qxdump
// FILE) is named once where the program takes it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kit.h"
#include "qx/platform.h"
#include "script_runs.h"

namespace {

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
  // A child's start, whole or resumed ("<... clone resumed>"): a child may
  // run before its parent's call is seen to return, so the starts are read
  // first.
  const std::regex clone("^(<\\.\\.\\. )?(clone3?|fork|vfork)(\\(| resumed>).* = ([0-9]+)$");
  const std::regex call("^([a-z0-9_]+)\\(");
  std::string line;
  const std::string text = trace.str();
  for (std::istringstream starts(text); std::getline(starts, line);) {
    std::smatch m;
    std::smatch c;
    if (!std::regex_match(line, m, lineStart)) continue;
    const std::string rest = m[2];
    if (std::regex_match(rest, c, clone)) parents[std::stol(c[4])] = std::stol(m[1]);
  }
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
      // A program the process goes on to (scripts/run's exec of its take)
      // looks at the root as its own.
      rootLooks[pid] = 0;
    }
    // A process that has not gone to another program runs its parent's.
    long ancestor = pid;
    for (int up = 0; up < 64 && programs.count(pid) == 0 && parents.count(ancestor) != 0; ++up) {
      ancestor = parents[ancestor];
      if (programs.count(ancestor) != 0) programs[pid] = programs[ancestor];
    }
    std::smatch name;
    if (!std::regex_search(rest, name, call)) continue;
    // The quoted paths of the call.
    for (std::string::size_type at = rest.find('"'); at != std::string::npos; at = rest.find('"', at + 1)) {
      const std::string::size_type end = rest.find('"', at + 1);
      if (end == std::string::npos) break;
      const std::string path = rest.substr(at + 1, end - at - 1);
      at = end;
      // A program's arguments, and the path the system answers (the folder
      // a process is in) rather than one it is asked to reach.
      if (name[1] == "execve" || name[1] == "getcwd") continue;
      if (path == root) {
        if (++rootLooks[pid] <= 2) continue;  // the take's look at the root, and its open
      } else if (path.compare(0, root.size() + 1, root + "/") != 0) {
        continue;
      }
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
                                             {"--jobs"},
                                             {"--job", "1"},
                                             {"--job", "1", "--all"},
                                             {"--job", "1", "--gone"},
                                             {"--verify", "1", tree},
                                             {root},
                                             {root + "/jobs/1/journal"},
                                             {"--records", root + "/archive/1.qxa"}}) {
    std::vector<std::string> command = {bin + "/qxdump"};
    command.insert(command.end(), form.begin(), form.end());
    std::vector<Offence> some = traced("qxdump", command);
    // The file a person named is the program's to take, once.
    const std::string file = form.size() == 1 && form[0].compare(0, 2, "--") != 0 ? form[0]
                             : form.size() == 2 && form[0] == "--records"         ? form[1]
                                                                                  : std::string();
    bool named = !file.empty();
    const std::string namedOpen =
        "qxdump openat " + (file == root ? std::string(".") : withNumbersAsN(file.substr(std::min(file.size(), root.size() + 1))));
    std::string shown = "qxdump";
    for (const std::string& word : form) shown += " " + word;
    for (Offence& offence : some) {
      if (named && offence.key == namedOpen) {
        named = false;
        continue;
      }
      offence.line = shown + ": " + offence.line;
      all.push_back(offence);
    }
  }
  // Each, as "<program> <call> <path beneath the root>" (numbers as N), is a
  // way in beside the door.
  std::map<std::string, std::string> unexpected;
  for (const Offence& offence : all) unexpected.emplace(offence.key, offence.line);
  std::string shown;
  for (const auto& u : unexpected) shown += "  " + u.first + "\n      " + u.second + "\n";
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " calls name a path beneath the root " << root
                                  << " by its text:\n"
                                  << shown;
}
