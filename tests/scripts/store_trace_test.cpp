// Every program reaches the store from the folders it holds: a whole
// scripts/run, a scan, each form of qxdump, a restore and a drop of the
// run's job, and a whole scripts/pg_dump_job (its server, its set-up of the
// root, its job with pg_dump and pg_restore, and what it shows), traced
// with every call that names a file or works on a descriptor, name no path
// beneath the root. Each process may look once at the root's own path (the
// take of the root), and a file a person names on a command line (qxdump
// FILE) is named once where the program takes it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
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

// A trace line "<pid> <rest>" split, without a regular expression: a line
// may hold a whole buffer a call read or wrote, longer than the library's
// matcher can take. False for any other line.
bool splitLine(const std::string& line, long& pid, std::string& rest) {
  size_t at = 0;
  while (at < line.size() && isdigit(static_cast<unsigned char>(line[at]))) ++at;
  if (at == 0 || at > 18 || at == line.size() || line[at] != ' ') return false;
  pid = std::stol(line.substr(0, at));
  while (at < line.size() && line[at] == ' ') ++at;
  rest = line.substr(at);
  return true;
}

// Whether `rest` starts a child: a clone or fork call, whole or resumed.
bool startsAChild(const std::string& rest) {
  for (const char* start : {"clone(", "clone3(", "fork(", "vfork(", "<... clone resumed>", "<... clone3 resumed>",
                            "<... fork resumed>", "<... vfork resumed>"})
    if (rest.compare(0, strlen(start), start) == 0) return true;
  return false;
}

// Each call of the trace at `traceFile` that names a path beneath `root`,
// but one look per process at the root's own path.
std::vector<Offence> offences(const std::string& traceFile, const std::string& root) {
  std::vector<Offence> found;
  std::istringstream trace(qxtest::readText(traceFile));
  std::map<long, std::string> programs;
  std::map<long, long> parents;
  std::map<long, int> rootLooks;
  const std::regex execve("^execve\\(\"([^\"]*)\"");
  // A child's start, whole or resumed ("<... clone resumed>"): a child may
  // run before its parent's call is seen to return, so the starts are read
  // first.
  const std::regex childPid(" = ([0-9]+)$");
  const std::regex call("^([a-z0-9_]+)\\(");
  std::string line;
  const std::string text = trace.str();
  for (std::istringstream starts(text); std::getline(starts, line);) {
    long pid = 0;
    std::string rest;
    std::smatch c;
    if (!splitLine(line, pid, rest) || !startsAChild(rest)) continue;
    if (std::regex_search(rest, c, childPid)) parents[std::stol(c[1])] = pid;
  }
  while (std::getline(trace, line)) {
    long pid = 0;
    std::string rest;
    if (!splitLine(line, pid, rest)) continue;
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
    // The quoted paths of the call; of a readlink, the one it asks about,
    // not the one the system answers (the name of a descriptor held).
    const bool onlyFirst = name[1] == "readlink" || name[1] == "readlinkat";
    bool first = true;
    for (std::string::size_type at = rest.find('"'); at != std::string::npos && (first || !onlyFirst);
         at = rest.find('"', at + 1)) {
      first = false;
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

// Runs `command` under strace with `environment`, its trace in `trace`.
qxtest::ProgramRun traced(const std::string& trace, const std::vector<std::string>& environment,
                          const std::vector<std::string>& command, int seconds) {
  std::vector<std::string> words = environment;
  for (const char* word : {"/usr/bin/strace", "-f", "-qq", "-s", "4096", "-e", "trace=%file,%desc,%process", "-o"})
    words.push_back(word);
  words.push_back(trace);
  words.insert(words.end(), command.begin(), command.end());
  return qxtest::runProgram("/usr/bin/env", words, seconds);
}

// The offences, one a line: "<program> <call> <path beneath the root>"
// (numbers as N) and the trace's line.
std::string shownOffences(const std::vector<Offence>& all, size_t& count) {
  std::map<std::string, std::string> unexpected;
  for (const Offence& offence : all) unexpected.emplace(offence.key, offence.line);
  count = unexpected.size();
  std::string shown;
  for (const auto& u : unexpected) shown += "  " + u.first + "\n      " + u.second + "\n";
  return shown;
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
  auto traceOf = [&](const std::string& what, const std::vector<std::string>& command, int status = -1) {
    const qxtest::ProgramRun run = traced(trace, environment, command, 300);
    EXPECT_TRUE(run.exited && !run.timedOut) << what << ": " << run.output;
    if (status >= 0) {
      EXPECT_EQ(status, run.status) << what << ": " << run.output;
    }
    return offences(trace, root);
  };
  std::vector<Offence> all;
  auto add = [&all](const std::vector<Offence>& some) { all.insert(all.end(), some.begin(), some.end()); };
  // Twice: the first run makes the root, the second finds it made.
  add(traceOf("scripts/run", {"/bin/bash", qxtest::sourceScript("run"), tree, "1"}));
  add(traceOf("scripts/run again", {"/bin/bash", qxtest::sourceScript("run"), tree, "1"}));
  add(traceOf("qxscan", {bin + "/qxscan", "-a", "2:33", tree}));
  add(traceOf("qxscan --check-root", {bin + "/qxscan", "--check-root"}));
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
    std::vector<Offence> some = traceOf("qxdump", command);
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
  // The job comes back into a folder outside the root, and is let go.
  add(traceOf("qxrestore", {bin + "/qxrestore", "--job", "1", work.file("restored")}, 0));
  add(traceOf("qxdrop", {bin + "/qxdrop", "--job", "1"}, 0));
  // Each, as "<program> <call> <path beneath the root>" (numbers as N), is a
  // way in beside the door.
  size_t count = 0;
  const std::string shown = shownOffences(all, count);
  EXPECT_EQ(0u, count) << count << " calls name a path beneath the root " << root << " by its text:\n" << shown;
}

// The whole of scripts/pg_dump_job: the root it sets up, the job's parent
// and workers, pg_dump and pg_restore, and what it shows of the job.
TEST(StoreTrace, ThePostgreSQLDumpJobNamesNoPathBeneathItsRoot) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  if (access("/usr/lib/postgresql/15/bin/initdb", X_OK) != 0)
    GTEST_SKIP() << "no PostgreSQL 15 server programs in /usr/lib/postgresql/15/bin";
  qxtest::TempDir work;
  const std::string trace = work.file("trace");
  const qxtest::ProgramRun run =
      traced(trace, {"MERROW_BIN_DIR=" + qxtest::binDir()}, {"/bin/bash", qxtest::sourceScript("pg_dump_job")}, 600);
  ASSERT_TRUE(run.exited && !run.timedOut) << run.output;
  EXPECT_EQ(0, run.status) << run.output;
  // The root the script made for its job, as it names it.
  std::smatch named;
  ASSERT_TRUE(std::regex_search(run.output, named, std::regex("on the platform root (/[^ ]+) \\(its arguments")))
      << run.output;
  const std::string root = named[1];
  size_t count = 0;
  const std::string shown = shownOffences(offences(trace, root), count);
  EXPECT_EQ(0u, count) << count << " calls name a path beneath the root " << root << " by its text:\n" << shown;
}
