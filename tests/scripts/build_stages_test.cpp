// scripts/setup, scripts/build_programs and scripts/test: one line per stage,
// everything else in a log file, and a failed stage shows its line, the
// log's path and the log's last lines. The package and build tools are
// stand-ins on PATH, so nothing is installed or built.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup_job.h"
#include "kit.h"
#include "script_runs.h"

namespace {

const std::string kScripts = std::string(MERROW_SOURCE_DIR) + "/scripts/";

// A tool that prints 100 numbered lines of chatter, then `last`, and ends
// with `status`.
std::string chatty(const std::string& last, int status) {
  return "for i in $(seq -w 1 100); do echo \"chatter line $i\"; done\necho '" + last + "'\nexit " +
         std::to_string(status) + "\n";
}

// dpkg-query: every package installed but those named.
std::string dpkgQuery(const std::string& missing) {
  return "case \"$3\" in " + (missing.empty() ? std::string("''") : missing) +
         ") exit 1;; esac\nprintf 'install ok installed'\n";
}

}  // namespace

TEST(BuildStages, EachStageShowsOneLineAndAFailedOneItsLogAndTail) {
  qxtest::TempDir build;
  const struct {
    const char* script;
    std::map<std::string, std::string> tools;  // name -> shell body
    int status;
    const char* log;                 // under the build directory; "" none
    std::vector<std::string> shown;  // in this order
  } cases[] = {
      {"setup", {{"dpkg-query", dpkgQuery("")}}, 0, "", {"setup: all dependencies present\n"}},
      {"setup",
       {{"dpkg-query", dpkgQuery("net-tools")},
        {"apt-get", "[ \"$1\" = update ] && exit 0\n" + chatty("E: Unable to locate package net-tools", 100)},
        {"sudo", "exec \"$@\"\n"}},
       100,
       "setup.log",
       {"setup: updating the package lists\n", "setup: installing net-tools\n",
        "setup: installing net-tools failed (exit status 100); the log: " + build.file("setup.log") + "\n",
        "chatter line 062\n", "E: Unable to locate package net-tools\n"}},
      {"test",
       {{"dpkg-query", dpkgQuery("")}, {"cmake", chatty("CMake Error: no compiler", 1)}},
       1,
       "test-build.log",
       {"setup: all dependencies present\n", "build: configuring " + build.path() + "\n",
        "build: configuring " + build.path() + " failed (exit status 1); the log: " + build.file("test-build.log") +
            "\n",
        "CMake Error: no compiler\n"}},
      // The build's percentage, a line at each tenth when the output is no
      // terminal.
      {"build_programs",
       {{"dpkg-query", dpkgQuery("")},
        {"cmake",
         "[ \"$1\" = --build ] || exit 0\necho '[  4%] Building a'\necho '[ 13%] Building b'\necho '[ 17%] Building "
         "c'\necho '[ 52%] Building d'\n" +
             chatty("error: d.cpp:1: expected a semicolon", 2)}},
       2,
       "build.log",
       {"build: configuring " + build.path() + "\n", "build: building merrow and its tools\n",
        "build: building merrow and its tools 13%\nbuild: building merrow and its tools 52%\n",
        "build: building merrow and its tools failed (exit status 2); the log: " + build.file("build.log") + "\n",
        "error: d.cpp:1: expected a semicolon\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.script) + " " + (c.shown.empty() ? "" : c.shown.back()));
    qxtest::TempDir tools;
    for (const auto& tool : c.tools) {
      qxtest::writeText(tools.file(tool.first), "#!/bin/bash\n" + tool.second);
      ASSERT_EQ(0, chmod(tools.file(tool.first).c_str(), 0755));
    }
    qxtest::EnvSetting path("PATH", tools.path() + ":" + getenv("PATH"));
    qxtest::EnvSetting buildDir("BUILD_DIR", build.path());
    unlink(build.file("setup.log").c_str());
    unlink(build.file("build.log").c_str());
    unlink(build.file("test-build.log").c_str());

    const qxtest::ProgramRun run = qxtest::runProgram("/bin/bash", {kScripts + c.script}, 120);
    EXPECT_EQ(c.status, run.status) << run.output;
    size_t at = 0;
    for (const std::string& text : c.shown) {
      const size_t found = run.output.find(text, at);
      EXPECT_NE(std::string::npos, found) << text << " in\n" << run.output;
      if (found != std::string::npos) at = found + text.size();
    }
    // The chatter stays in the log but for the last lines of a failed stage.
    EXPECT_EQ(std::string::npos, run.output.find("chatter line 061\n")) << run.output;
    if (*c.log == '\0') {
      EXPECT_NE(0, access(build.file("setup.log").c_str(), F_OK));
      EXPECT_NE(0, access(build.file("build.log").c_str(), F_OK));
      EXPECT_NE(0, access(build.file("test-build.log").c_str(), F_OK));
    } else {
      EXPECT_NE(std::string::npos, qxtest::readText(build.file(c.log)).find("chatter line 001\n"));
    }
  }
}

// A configure that failed leaves a cache but no build system behind:
// scripts/build_programs configures again until one succeeds, and then no
// more. The stand-in cmake writes what CMake writes: the cache at every
// configure, the Makefile generator's files only at the end of a good one,
// and a build refuses a tree without them.
TEST(BuildStages, FailedConfigureIsRunAgainUntilOneSucceeds) {
  qxtest::TempDir build;
  qxtest::TempDir tools;
  const std::map<std::string, std::string> standIns = {
      {"dpkg-query", dpkgQuery("")},
      {"cmake",
       "if [ \"$1\" = -S ]; then\n"
       "  mkdir -p \"$4/CMakeFiles\"; echo 'CMAKE_PROJECT_NAME:STATIC=merrow' > \"$4/CMakeCache.txt\"\n"
       "  [ -e \"$4/refuse\" ] && { echo 'CMake Error: Could NOT find GTest'; exit 1; }\n"
       "  : > \"$4/CMakeFiles/Makefile.cmake\"; exit 0\n"
       "fi\n"
       "[ -f \"$2/CMakeFiles/Makefile.cmake\" ] || { echo 'Error: could not find CMAKE_PROJECT_NAME in Cache'; exit 2; }\n"
       "echo '[100%] Built target merrow-host'\n"}};
  for (const auto& tool : standIns) {
    qxtest::writeText(tools.file(tool.first), "#!/bin/bash\n" + tool.second);
    ASSERT_EQ(0, chmod(tools.file(tool.first).c_str(), 0755));
  }
  qxtest::EnvSetting path("PATH", tools.path() + ":" + getenv("PATH"));
  qxtest::EnvSetting buildDir("BUILD_DIR", build.path());
  const std::string configuring = "build: configuring " + build.path() + "\n";
  const struct {
    bool refused;  // the configure fails (a package is missing)
    int status;
    bool configures;
  } runs[] = {{true, 1, true}, {true, 1, true}, {false, 0, true}, {false, 0, false}};
  int number = 0;
  for (const auto& r : runs) {
    SCOPED_TRACE("run " + std::to_string(++number));
    if (r.refused)
      qxtest::writeText(build.file("refuse"), "");
    else
      unlink(build.file("refuse").c_str());
    const qxtest::ProgramRun run = qxtest::runProgram("/bin/bash", {kScripts + "build_programs"}, 120);
    EXPECT_EQ(r.status, run.status) << run.output;
    EXPECT_EQ(r.configures, run.output.find(configuring) != std::string::npos) << run.output;
    if (r.status == 0) {
      // The stand-in build has nothing to do.
      EXPECT_NE(std::string::npos,
                run.output.find("build: building merrow and its tools: up to date, nothing to build\n"))
          << run.output;
    }
  }
}

// The build's lines reach the log as the build prints them, not when it
// ends: the stand-in build goes on only once the log holds its first line
// (a bounded wait), and fails when it never does.
TEST(BuildStages, TheLogGrowsWhileTheBuildRuns) {
  qxtest::TempDir build;
  qxtest::TempDir tools;
  const std::map<std::string, std::string> standIns = {
      {"dpkg-query", dpkgQuery("")},
      {"cmake",
       "if [ \"$1\" = -S ]; then mkdir -p \"$4/CMakeFiles\"; : > \"$4/CMakeCache.txt\"; : > "
       "\"$4/CMakeFiles/Makefile.cmake\"; exit 0; fi\n"
       "echo '[ 30%] Building first'\n"
       "for i in $(seq 300); do grep -q 'Building first' \"$BUILD_DIR/build.log\" && break; sleep 0.1; done\n"
       "grep -q 'Building first' \"$BUILD_DIR/build.log\" || { echo 'the log never grew'; exit 3; }\n"
       "echo '[100%] Built target merrow-host'\n"}};
  for (const auto& tool : standIns) {
    qxtest::writeText(tools.file(tool.first), "#!/bin/bash\n" + tool.second);
    ASSERT_EQ(0, chmod(tools.file(tool.first).c_str(), 0755));
  }
  qxtest::EnvSetting path("PATH", tools.path() + ":" + getenv("PATH"));
  qxtest::EnvSetting buildDir("BUILD_DIR", build.path());
  const qxtest::ProgramRun run = qxtest::runProgram("/bin/bash", {kScripts + "build_programs"}, 120);
  EXPECT_EQ(0, run.status) << run.output;
  EXPECT_NE(std::string::npos,
            run.output.find("build: building merrow and its tools 30%\nbuild: building merrow and its tools 100%\n"))
      << run.output;
}

// A build with nothing to do says that it is up to date, with no
// percentage of no work; one that builds shows its percentage from the
// first step that builds something.
TEST(BuildStages, ABuildWithNothingToDoSaysItIsUpToDate) {
  const std::string upToDate = "build: building merrow and its tools: up to date, nothing to build\n";
  const std::string makeNothing =
      "echo '[ 34%] Built target qxplatform'\necho '[ 60%] Built target merrow'\necho '[100%] Built target "
      "merrow-host'\n";
  const struct {
    const char* name;
    const char* script;
    std::string build;               // what the stand-in build prints
    std::vector<std::string> shown;  // in this order
    std::vector<std::string> absent;
  } cases[] = {
      {"make, nothing to do", "build_programs", makeNothing,
       {"build: building merrow and its tools\n" + upToDate}, {"%"}},
      {"ninja, nothing to do", "build_programs", "echo 'ninja: no work to do.'\n",
       {"build: building merrow and its tools\n" + upToDate}, {"%"}},
      {"the whole build, nothing to do", "test", makeNothing,
       {"build: building\nbuild: building: up to date, nothing to build\n", "ran the tests\n"}, {"%"}},
      {"make, one thing to build", "build_programs",
       "echo '[ 34%] Built target qxplatform'\necho '[ 41%] Building CXX object host/main.cpp.o'\necho '[ 50%] "
       "Linking CXX executable merrow'\necho '[100%] Built target merrow-host'\n",
       {"build: building merrow and its tools\nbuild: building merrow and its tools 41%\nbuild: building "
        "merrow and its tools 50%\nbuild: building merrow and its tools 100%\n"},
       {"34%", "up to date"}},
      // make's figure passes 100 when the build outgrows its first count.
      {"make, more steps than counted", "build_programs",
       "echo '[ 95%] Building CXX object a.o'\necho '[114%] Building CXX object b.o'\necho '[121%] Linking CXX "
       "executable merrow'\necho '[121%] Built target merrow-host'\n",
       {"build: building merrow and its tools 95%\nbuild: building merrow and its tools 100%\n"},
       {"114%", "121%", "up to date"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir build;
    qxtest::TempDir tools;
    const std::map<std::string, std::string> standIns = {
        {"dpkg-query", dpkgQuery("")},
        {"cmake",
         "if [ \"$1\" = -S ]; then mkdir -p \"$4/CMakeFiles\"; : > \"$4/CMakeCache.txt\"; : > "
         "\"$4/CMakeFiles/Makefile.cmake\"; exit 0; fi\n" +
             c.build},
        {"ctest", "echo 'ran the tests'\n"}};
    for (const auto& tool : standIns) {
      qxtest::writeText(tools.file(tool.first), "#!/bin/bash\n" + tool.second);
      ASSERT_EQ(0, chmod(tools.file(tool.first).c_str(), 0755));
    }
    qxtest::EnvSetting path("PATH", tools.path() + ":" + getenv("PATH"));
    qxtest::EnvSetting buildDir("BUILD_DIR", build.path());
    const qxtest::ProgramRun run = qxtest::runProgram("/bin/bash", {kScripts + c.script}, 120);
    EXPECT_EQ(0, run.status) << run.output;
    size_t at = 0;
    for (const std::string& text : c.shown) {
      const size_t found = run.output.find(text, at);
      EXPECT_NE(std::string::npos, found) << text << " in\n" << run.output;
      if (found != std::string::npos) at = found + text.size();
    }
    for (const std::string& text : c.absent) EXPECT_EQ(std::string::npos, run.output.find(text)) << text;
    // The build's own lines are in the log.
    const std::string log =
        qxtest::readText(build.file(std::string(c.script) == "test" ? "test-build.log" : "build.log"));
    EXPECT_TRUE(log.find("] Built target merrow-host\n") != std::string::npos ||
                log.find("ninja: no work to do.\n") != std::string::npos)
        << log;
  }
}

// --help of each script prints its usage and does nothing else: no tool
// it would start runs (each stand-in notes it ran).
TEST(BuildStages, HelpPrintsTheUsageAndDoesNothingElse) {
  qxtest::TempDir build;
  qxtest::TempDir tools;
  const std::string record = build.file("started");
  for (const char* tool : {"dpkg-query", "apt-get", "sudo", "cmake", "ctest"}) {
    qxtest::writeText(tools.file(tool), std::string("#!/bin/bash\necho ") + tool + " >> '" + record + "'\n");
    ASSERT_EQ(0, chmod(tools.file(tool).c_str(), 0755));
  }
  qxtest::EnvSetting path("PATH", tools.path() + ":" + getenv("PATH"));
  qxtest::EnvSetting buildDir("BUILD_DIR", build.file("made"));
  for (const char* script : {"test", "setup", "build_programs"}) {
    SCOPED_TRACE(script);
    const qxtest::ProgramRun help = qxtest::runProgram("/bin/bash", {kScripts + script, "--help"}, 60);
    EXPECT_EQ(0, help.status) << help.output;
    EXPECT_EQ(0u, help.output.find("usage: bash " + kScripts + script + "   ")) << help.output;
    const qxtest::ProgramRun extra = qxtest::runProgram("/bin/bash", {kScripts + script, "now"}, 60);
    EXPECT_EQ(2, extra.status) << extra.output;
    EXPECT_EQ(0u, extra.output.find(std::string("scripts/") + script + ": it takes no arguments, not now\n"))
        << extra.output;
  }
  EXPECT_NE(0, access(record.c_str(), F_OK)) << qxtest::readText(record);
  EXPECT_NE(0, access(build.file("made").c_str(), F_OK));
}

// The whole build's log (scripts/test) is its own: the programs' build of
// a later scripts/run leaves it as it was.
TEST(BuildStages, TheTestBuildsLogOutlivesTheProgramsBuild) {
  qxtest::TempDir build;
  qxtest::TempDir tools;
  const std::map<std::string, std::string> standIns = {
      {"dpkg-query", dpkgQuery("")},
      {"cmake",
       "if [ \"$1\" = -S ]; then mkdir -p \"$4/CMakeFiles\"; : > \"$4/CMakeCache.txt\"; : > "
       "\"$4/CMakeFiles/Makefile.cmake\"; exit 0; fi\n"
       "[ -n \"$TEST_BUILD_FAILS\" ] && { echo 'error: test.cpp:1: no such member'; exit 2; }\n"
       "echo '[100%] Built target merrow-host'\n"}};
  for (const auto& tool : standIns) {
    qxtest::writeText(tools.file(tool.first), "#!/bin/bash\n" + tool.second);
    ASSERT_EQ(0, chmod(tools.file(tool.first).c_str(), 0755));
  }
  qxtest::EnvSetting path("PATH", tools.path() + ":" + getenv("PATH"));
  qxtest::EnvSetting buildDir("BUILD_DIR", build.path());
  {
    qxtest::EnvSetting fails("TEST_BUILD_FAILS", "1");
    const qxtest::ProgramRun tested = qxtest::runProgram("/bin/bash", {kScripts + "test"}, 120);
    EXPECT_EQ(2, tested.status) << tested.output;
    EXPECT_NE(std::string::npos, tested.output.find("the log: " + build.file("test-build.log") + "\n")) << tested.output;
  }
  const qxtest::ProgramRun built = qxtest::runProgram("/bin/bash", {kScripts + "build_programs"}, 120);
  EXPECT_EQ(0, built.status) << built.output;
  EXPECT_NE(std::string::npos, qxtest::readText(build.file("test-build.log")).find("error: test.cpp:1: no such member\n"));
}

// The other scripts' --help prints their usage and does nothing else too:
// CI's entry point, and the benchmarks that would make their work folders
// and run jobs.
TEST(BuildStages, EveryOtherScriptsHelpPrintsItsUsageAndNothingElse) {
  qxtest::TempDir build;
  qxtest::TempDir tools;
  const std::string record = build.file("started");
  for (const char* tool : {"dpkg-query", "apt-get", "sudo", "cmake", "ctest", "tar", "valgrind", "strace", "rm"}) {
    qxtest::writeText(tools.file(tool), std::string("#!/bin/bash\necho ") + tool + " >> '" + record + "'\n");
    ASSERT_EQ(0, chmod(tools.file(tool).c_str(), 0755));
  }
  qxtest::EnvSetting path("PATH", qxtest::plantWrappers(tools.path(), record));
  qxtest::EnvSetting buildDir("BUILD_DIR", build.file("made"));
  const std::string source = MERROW_SOURCE_DIR;
  const struct {
    const char* script;
    const char* usage;
  } cases[] = {
      {".ci/run", "usage: bash .ci/run   "},
      {"bench/job.sh", "usage: bash bench/job.sh [WORK_DIR] [SCALE]\n"},
      {"bench/pair.sh", "usage: bash bench/pair.sh BEFORE_BIN_DIR [WORK_DIR]\n"},
      {"bench/root_take.sh", "usage: bash bench/root_take.sh BEFORE_BIN_DIR [WORK_DIR]\n"},
  };
  for (const auto& c : cases) {
    for (const char* help : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(c.script) + " " + help);
      const qxtest::ProgramRun run = qxtest::runProgram("/bin/bash", {source + "/" + c.script, help}, 60);
      EXPECT_EQ(0, run.status) << run.output;
      EXPECT_EQ(0u, run.output.find(c.usage)) << run.output;
      EXPECT_EQ(std::string::npos, run.output.find("is not a directory")) << run.output;
    }
  }
  EXPECT_NE(0, access(record.c_str(), F_OK)) << qxtest::readText(record);
  EXPECT_NE(0, access(build.file("made").c_str(), F_OK));
}

namespace {

// Whether a process waits, in /proc/locks, for the flock of the folder
// `path` ("N: -> FLOCK ... MAJOR:MINOR:INODE ...").
bool lockAwaited(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (const std::string& line : qxtest::lines(qxtest::readText("/proc/locks")))
    if (line.find(" -> FLOCK ") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

// Waits until `ready` holds, at most two minutes (the scripts start on a
// busy machine too).
bool waitFor(const std::function<bool()>& ready) {
  for (int i = 0; i < 1200; ++i) {
    if (ready()) return true;
    usleep(100000);
  }
  return ready();
}

}  // namespace

// Two builds in one build folder take turns: the second says that it waits
// and starts its build once the first has ended, or has been killed; no
// two builds run at once.
TEST(BuildStages, OneBuildAtATimeInABuildFolder) {
  qxtest::TempDir tools;
  const std::map<std::string, std::string> standIns = {
      {"dpkg-query", dpkgQuery("")},
      {"cmake",
       "if [ \"$1\" = -S ]; then mkdir -p \"$4/CMakeFiles\"; : > \"$4/CMakeCache.txt\"; : > "
       "\"$4/CMakeFiles/Makefile.cmake\"; exit 0; fi\n"
       // Another build still running; one killed may be left unreaped (a
       // zombie) for a while, and builds nothing.
       "state=$(sed -n 's/.*) \\(.\\).*/\\1/p' \"/proc/$(cat \"$BUILD_DIR/building\" 2>/dev/null)/stat\" "
       "2>/dev/null)\n"
       "[ -n \"$state\" ] && [ \"$state\" != Z ] && echo overlap >> \"$BUILD_DIR/builds\"\n"
       "echo build >> \"$BUILD_DIR/builds\"\n"
       "echo $$ > \"$BUILD_DIR/building\"\n"
       "for i in $(seq 1200); do [ -e \"$BUILD_DIR/go\" ] && break; sleep 0.1; done\n"
       "rm -f \"$BUILD_DIR/building\"\n"
       "echo '[100%] Building merrow'\n"}};
  for (const auto& tool : standIns) {
    qxtest::writeText(tools.file(tool.first), "#!/bin/bash\n" + tool.second);
    ASSERT_EQ(0, chmod(tools.file(tool.first).c_str(), 0755));
  }
  qxtest::EnvSetting path("PATH", tools.path() + ":" + getenv("PATH"));
  const std::string waiting = "build: waiting for another build in ";
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the first build killed" : "the first build ends");
    qxtest::TempDir build;
    qxtest::EnvSetting buildDir("BUILD_DIR", build.path());
    auto first = std::make_unique<qxtest::RunningProgram>("/bin/bash", std::vector<std::string>{kScripts + "build_programs"});
    ASSERT_TRUE(waitFor([&] { return access(build.file("building").c_str(), F_OK) == 0; }));
    qxtest::RunningProgram second("/bin/bash", {kScripts + "build_programs"});
    ASSERT_TRUE(waitFor([&] { return lockAwaited(build.path()); }));
    EXPECT_EQ("build\n", qxtest::readText(build.file("builds")));
    if (killed) first.reset();  // its whole process group, the stand-in build too
    qxtest::writeText(build.file("go"), "");
    if (!killed) {
      const qxtest::ProgramRun one = first->wait(120);
      EXPECT_EQ(0, one.status) << one.output;
      EXPECT_EQ(std::string::npos, one.output.find(waiting)) << one.output;
    }
    const qxtest::ProgramRun two = second.wait(120);
    EXPECT_EQ(0, two.status) << two.output;
    EXPECT_NE(std::string::npos, two.output.find(waiting + build.path() + " to end\nsetup: ")) << two.output;
    EXPECT_EQ("build\nbuild\n", qxtest::readText(build.file("builds")));
  }
}
