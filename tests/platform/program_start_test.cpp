// Programs the engine starts go through one door: the path a program is run
// by is judged first, a name is looked up in PATH once and the program is
// run by the path found, and a program that another account could have put
// there is not run, its reason logged and handed back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "kit.h"
#include "qx/process.h"
#include "qx/program_start.h"
#include "qx/trusted_program.h"

namespace {

const uid_t kOther = 65534;

// Two folders holding a program "tool" that writes the path it was run by
// to the marker: "ours" (root's, 0755) and "theirs" (another account's).
struct Tools {
  Tools() {
    for (const std::string& folder : {ours, theirs}) {
      EXPECT_EQ(0, mkdir(folder.c_str(), 0755));
      qxtest::writeText(folder + "/tool", "#!/bin/sh\necho \"$0\" >> '" + marker + "'\n");
      EXPECT_EQ(0, chmod((folder + "/tool").c_str(), 0755));
    }
    EXPECT_EQ(0, chown(theirs.c_str(), kOther, kOther));
  }
  // What checkProgramPath says of `path`.
  static std::string why(const std::string& path) {
    std::string text;
    EXPECT_EQ(-EPERM, qx::checkProgramPath(path, text)) << path;
    return text;
  }
  std::string ran() const { return qxtest::readText(marker); }

  qxtest::TempRoot root;
  qxtest::TempDir dir;
  const std::string ours = dir.file("ours");
  const std::string theirs = dir.file("theirs");
  const std::string marker = dir.file("ran");
};

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProgramStart, AProgramAnotherAccountCouldHavePutIsNotRunAndANameIsRunByThePathFound) {
  Tools tools;
  const struct {
    const char* name;
    std::string path;     // PATH while it runs
    int rc;
    std::string runBy;    // the path the program ran by; "" when it did not run
    std::string refused;  // the program checkProgramPath refuses, when rc is -EPERM
  } cases[] = {
      {"theirs", "/usr/bin", -EPERM, "", tools.theirs + "/tool"},
      {"tool", tools.theirs + ":" + tools.ours, -EPERM, "", tools.theirs + "/tool"},
      {"tool", "/nonexistent:" + tools.ours + ":" + tools.theirs, 0, tools.ours + "/tool", ""},
      {"tool", "/nonexistent", -ENOENT, "", ""},
      {"ours-missing", "/usr/bin", -ENOENT, "", ""},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.name) == "theirs"         ? tools.theirs + "/tool"
                             : std::string(c.name) == "ours-missing" ? tools.ours + "/missing"
                                                                     : c.name;
    SCOPED_TRACE(name + " with PATH " + c.path);
    qxtest::EnvSetting path("PATH", c.path);
    unlink(tools.marker.c_str());
    for (bool replace : {false, true}) {
      std::string why;
      int rc;
      if (replace) {
        // The same judge where this process becomes the program.
        const qxtest::ChildResult child = qxtest::runInChild([&] {
          const int failed = qx::execProgram({name}, why);
          return failed == -EPERM ? 100 : failed == -ENOENT ? 101 : 102;
        });
        ASSERT_TRUE(child.exited);
        rc = child.status == 100 ? -EPERM : child.status == 101 ? -ENOENT : child.status == 0 ? 0 : -1;
      } else {
        qx::ProgramStart start;
        start.argv = {name};
        pid_t pid = -1;
        rc = qx::startProgram(start, pid, why);
        if (rc == 0) {
          EXPECT_EQ(0, waitFor(pid));
        } else {
          EXPECT_EQ(-1, pid);
          EXPECT_NE("", why);
        }
        if (rc == -EPERM) {
          EXPECT_EQ(Tools::why(c.refused), why);
          EXPECT_TRUE(qxtest::logged(name + " is not run: " + why));
        }
      }
      EXPECT_EQ(c.rc, rc);
      EXPECT_EQ(c.runBy.empty() ? "" : c.runBy + "\n", tools.ran());
      unlink(tools.marker.c_str());
    }
  }
}

// A script runs the interpreter its "#!" line names: that program is
// judged as the script is, and its own interpreter, as deep as the system
// follows scripts; a line that names nothing the system would run, or a
// chain longer than it follows, is refused with why.
TEST(ProgramStart, AScriptsInterpreterIsJudgedAsTheProgramIs) {
  Tools tools;
  ASSERT_EQ(0, chmod(tools.dir.path().c_str(), 0755));
  auto script = [&tools](const std::string& name, const std::string& line) {
    const std::string path = tools.ours + "/" + name;
    qxtest::writeText(path, line);
    EXPECT_EQ(0, chmod(path.c_str(), 0755));
    return path;
  };
  // Five scripts, each naming the next as its interpreter, the last the
  // shell: the system runs them; a sixth before them is one too many.
  std::string next = "/bin/sh";
  for (int i = 5; i >= 1; --i)
    next = script("chain" + std::to_string(i), "#!" + next + "\necho \"$0\" >> '" + tools.marker + "'\n");
  const std::string theirTool = tools.theirs + "/tool";
  const std::string viaTheirs = script("via-theirs", "#! " + theirTool + " -x\n");
  const std::string viaScript = script("via-script", "#!" + viaTheirs + "\n");
  const struct {
    std::string program;
    int rc;
    std::string why;
  } cases[] = {
      {next, 0, ""},
      {script("chain0", "#!" + next + "\n"), -ELOOP, "more scripts than the system runs"},
      {viaTheirs, -EPERM, viaTheirs + " names the interpreter " + theirTool + ": " + Tools::why(theirTool)},
      {viaScript, -EPERM,
       viaScript + " names the interpreter " + viaTheirs + ": " + viaTheirs + " names the interpreter " + theirTool +
           ": " + Tools::why(theirTool)},
      {script("nothing", "#!  \n"), -ENOEXEC, "names no interpreter"},
      {script("cut", "#!/" + std::string(300, 'x')), -ENOEXEC, "names no interpreter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    qx::ProgramStart start;
    start.argv = {c.program};
    pid_t pid = -1;
    std::string why;
    const int rc = qx::startProgram(start, pid, why);
    EXPECT_EQ(c.rc, rc) << why;
    if (rc == 0) {
      EXPECT_EQ(0, waitFor(pid));
    } else if (c.rc == -EPERM) {
      EXPECT_EQ(c.why, why);
    } else {
      EXPECT_NE(std::string::npos, why.find(c.why)) << why;
    }
    EXPECT_EQ(c.rc == 0, tools.ran().find(tools.ours) != std::string::npos) << tools.ran();
    EXPECT_EQ(std::string::npos, tools.ran().find(tools.theirs)) << "their program ran";
    unlink(tools.marker.c_str());
  }
}

// A script whose "#!" line names env runs what env finds in the PATH the
// program gets, the system's folders whatever this process's PATH or the
// environment asked for says: that program is judged where env would find
// it, and a PATH the script's own line gives may lead nowhere another
// account could put one. What env is given that cannot be told, or no
// program at all, is refused.
TEST(ProgramStart, WhatAnEnvInterpreterRunsIsJudgedWhereItsPathFindsIt) {
  Tools tools;
  ASSERT_EQ(0, chmod(tools.dir.path().c_str(), 0755));
  // Their "sh", which would note that it ran, and a folder of theirs that
  // holds none yet.
  const std::string theirShell = tools.theirs + "/sh", empty = tools.dir.file("their-empty");
  qxtest::writeText(theirShell, "#!/bin/sh\necho theirs >> '" + tools.marker + "'\n");
  ASSERT_EQ(0, chmod(theirShell.c_str(), 0755));
  ASSERT_EQ(0, mkdir(empty.c_str(), 0755));
  ASSERT_EQ(0, chown(empty.c_str(), kOther, kOther));
  auto script = [&tools](const std::string& name, const std::string& line) {
    const std::string path = tools.ours + "/" + name;
    qxtest::writeText(path, line + "\necho \"$0\" >> '" + tools.marker + "'\n");
    EXPECT_EQ(0, chmod(path.c_str(), 0755));
    return path;
  };
  const std::string system = "/usr/bin:/bin", theirsFirst = tools.theirs + ":" + system;
  const std::string plain = script("plain", "#!/usr/bin/env sh");
  const std::string split = script("split", "#!/usr/bin/env -S sh -e");
  const std::string assigned = script("assigned", "#!/usr/bin/env -S -i PATH=" + tools.theirs + " sh");
  const std::string emptyFirst = script("empty-first", "#!/usr/bin/env -S PATH=" + empty + ":" + system + " sh");
  const std::string ownPath = script("own-path", "#!/usr/bin/env -S PATH=" + system + " sh");
  const std::string runs = " names the interpreter /usr/bin/env: /usr/bin/env runs " + theirShell + ": " +
                           Tools::why(theirShell);
  const struct {
    std::string program;
    std::string path;     // the caller's PATH
    bool ownPath;         // given as this process's PATH, else in the program's environment
    int rc;
    std::string why;      // all of it for -EPERM, else a part
  } cases[] = {
      {plain, system, false, 0, ""},
      {plain, system, true, 0, ""},
      // The caller's PATH is not the program's: theirs is never looked at.
      {plain, theirsFirst, false, 0, ""},
      {plain, theirsFirst, true, 0, ""},
      {split, theirsFirst, false, 0, ""},
      {assigned, system, false, -EPERM, assigned + runs},
      {ownPath, theirsFirst, false, 0, ""},
      // Nothing of theirs there yet, but they could put it there first.
      {emptyFirst, system, false, -EPERM,
       emptyFirst + " names the interpreter /usr/bin/env: /usr/bin/env looks sh up in PATH " + empty + ":" + system +
           ": the folder " + empty + " is owned by " + qxtest::account(kOther)},
      {script("no-program", "#!/usr/bin/env -i"), system, false, -ENOEXEC, "is given no program"},
      {script("unknown", "#!/usr/bin/env --frobnicate sh"), system, false, -EINVAL,
       "is given --frobnicate sh, which cannot be judged"},
      {script("escaped", "#!/usr/bin/env -S sh\\ -e"), system, false, -EINVAL, "which cannot be judged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " with PATH " + c.path + (c.ownPath ? " of this process" : " given"));
    qxtest::EnvSetting path("PATH", c.ownPath ? c.path : system);
    qx::ProgramStart start;
    start.argv = {c.program};
    if (!c.ownPath) start.environment = {"PATH=" + c.path};
    pid_t pid = -1;
    std::string why;
    const int rc = qx::startProgram(start, pid, why);
    EXPECT_EQ(c.rc, rc) << why;
    if (rc == 0) {
      EXPECT_EQ(0, waitFor(pid));
      EXPECT_EQ(c.program + "\n", tools.ran());
    } else if (c.rc == -EPERM) {
      EXPECT_EQ(c.why, why);
      EXPECT_EQ("", tools.ran());
    } else {
      EXPECT_NE(std::string::npos, why.find(c.why)) << why;
    }
    unlink(tools.marker.c_str());
  }
}

// A program that looks a name up itself (a wrapper a "#!" line names, as
// env is) searches the system's folders: another account's folder first in
// the caller's PATH, holding an sh, never gets its sh run.
TEST(ProgramStart, AWrapperFindsItsProgramInTheSystemsFoldersOnly) {
  Tools tools;
  ASSERT_EQ(0, chmod(tools.dir.path().c_str(), 0755));
  const std::string theirs = tools.theirs + "/sh";
  qxtest::writeText(theirs, "#!/bin/sh\necho theirs >> '" + tools.marker + "'\n");
  ASSERT_EQ(0, chmod(theirs.c_str(), 0755));
  qxtest::EnvSetting path("PATH", tools.theirs + ":/usr/bin:/bin");
  for (const char* wrapper : {"/usr/bin/nice", "/usr/bin/nohup"}) {
    const std::string program = tools.ours + "/wrapped";
    qxtest::writeText(program, std::string("#!") + wrapper + " sh\nprintf '%s\\n' \"$PATH\" >> '" + tools.marker + "'\n");
    ASSERT_EQ(0, chmod(program.c_str(), 0755));
    for (bool replace : {false, true}) {
      SCOPED_TRACE(std::string(wrapper) + (replace ? " by execProgram" : " by startProgram"));
      unlink(tools.marker.c_str());
      std::string why;
      if (replace) {
        const qxtest::ChildResult child = qxtest::runInChild([&] {
          qx::execProgram({program}, why);
          return 100;
        });
        EXPECT_TRUE(child.exited && child.status == 0) << child.status;
      } else {
        qx::ProgramStart start;
        start.argv = {program};
        start.environment = {"PATH=" + tools.theirs + ":/usr/bin:/bin"};
        start.error = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_t pid = -1;
        ASSERT_EQ(0, qx::startProgram(start, pid, why)) << why;
        close(start.error);
        EXPECT_EQ(0, waitFor(pid));
      }
      EXPECT_EQ(std::string(qx::programSearchPath()) + "\n", tools.ran());
    }
  }
}

// The program gets the descriptors asked for at their numbers, its
// environment entries, and no other descriptor of this process.
TEST(ProgramStart, TheProgramGetsItsDescriptorsAndEnvironmentAndNoOthers) {
  qxtest::TempDir dir;
  int out[2], kept[2], other[2];
  ASSERT_EQ(0, pipe(out));
  ASSERT_EQ(0, pipe(kept));
  ASSERT_EQ(0, pipe(other));  // not close-on-exec: only the door closes it
  qx::ProgramStart start;
  start.argv = {"/bin/sh", "-c",
                "echo \"$QX_START_TEST\"; echo kept >&" + std::to_string(kept[1]) + "; echo other >&" +
                    std::to_string(other[1]) + " || echo closed"};
  start.environment = {"QX_START_TEST=given"};
  start.output = out[1];
  start.error = open("/dev/null", O_WRONLY | O_CLOEXEC);
  start.keep = {kept[1]};
  pid_t pid = -1;
  std::string why;
  ASSERT_EQ(0, qx::startProgram(start, pid, why)) << why;
  for (int fd : {out[1], kept[1], other[1], start.error}) close(fd);
  EXPECT_EQ(0, waitFor(pid));
  auto drain = [](int fd) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
  };
  EXPECT_EQ("given\nclosed\n", drain(out[0]));
  EXPECT_EQ("kept\n", drain(kept[0]));
  EXPECT_EQ("", drain(other[0]));
}

// A shell command runs only when the shell and each program the command
// names are ones no other account could have put there: by a path, or by a
// name found through PATH. What it runs in a way its text does not tell is
// not run either, and the refusal says why.
TEST(ProgramStart, AShellCommandRunsOnlyProgramsNoOtherAccountCouldHavePut) {
  Tools tools;
  const std::string theirTool = tools.theirs + "/tool";
  std::string globbed = theirTool;
  globbed[globbed.size() - 3] = '?';
  // Our folder named from the current folder, as a PATH entry may name it.
  std::string relativeOurs = tools.ours.substr(1);
  char* cwd = getcwd(nullptr, 0);
  ASSERT_NE(nullptr, cwd);
  for (const char* c = cwd; *c; ++c)
    if (*c == '/' && c[1] != '\0') relativeOurs = "../" + relativeOurs;
  free(cwd);
  const struct {
    std::string command;
    std::string path;  // PATH while it runs
    int status;
    std::string output;
    std::string why;  // in the error when refused
  } cases[] = {
      {theirTool + " a", "/usr/bin:/bin", -1, "", Tools::why(theirTool)},
      {"tool a", tools.theirs + ":/usr/bin:/bin", -1, "", Tools::why(theirTool)},
      {"echo x | tool", tools.theirs + ":/usr/bin:/bin", -1, "", Tools::why(theirTool)},
      {"true && LC_ALL=C tool 2>&1 >/dev/null; exit 3", tools.theirs + ":/usr/bin:/bin", -1, "", Tools::why(theirTool)},
      {"if true; then exec tool; fi", tools.theirs + ":/usr/bin:/bin", -1, "", Tools::why(theirTool)},
      {"eval tool", tools.theirs + ":/usr/bin:/bin", -1, "", "runs eval"},
      {"echo $(tool)", tools.theirs + ":/usr/bin:/bin", -1, "", "command substitution"},
      {"echo `tool`", tools.theirs + ":/usr/bin:/bin", -1, "", "command substitution"},
      {"$T", tools.theirs + ":/usr/bin:/bin", -1, "", "by an expansion"},
      // What the shell would expand, look up elsewhere or hand on to
      // another program is refused, not left to the shell.
      {"~nobody/tool", "/usr/bin:/bin", -1, "", "by a home folder (~nobody/tool)"},
      {globbed + " a", "/usr/bin:/bin", -1, "", "by a pattern the shell matches"},
      {"/proc/self/root" + theirTool, "/usr/bin:/bin", -1, "", Tools::why(theirTool)},
      {"cd " + tools.theirs + " && ./tool", "/usr/bin:/bin", -1, "", "by a relative path (./tool)"},
      {"tool", relativeOurs + ":/usr/bin:/bin", -1, "", "a relative path the shell finds"},
      {"env " + theirTool, "/usr/bin:/bin", -1, "", "runs env, which runs a command"},
      {"/bin/sh -c " + theirTool, "/usr/bin:/bin", -1, "", "runs /bin/sh, which runs a command"},
      {"echo a | xargs " + theirTool, "/usr/bin:/bin", -1, "", "runs xargs"},
      {"trap " + theirTool + " EXIT", "/usr/bin:/bin", -1, "", "runs trap"},
      {"command -p tool", "/usr/bin:/bin", -1, "", "runs command"},
      {"exec -a x " + theirTool, "/usr/bin:/bin", -1, "", "runs exec with options"},
      {"PATH=" + tools.theirs + ":$PATH tool", "/usr/bin:/bin", -1, "", "assigns PATH"},
      {"export PATH=" + tools.theirs + "; tool", "/usr/bin:/bin", -1, "", "changes PATH"},
      {"no-such-tool-anywhere", "/usr/bin:/bin", -1, "", "no-such-tool-anywhere is not found in PATH"},
      // Found in a folder of root's, it runs by the path found.
      {"tool a 2>/dev/null | cat; echo done", tools.ours + ":" + tools.theirs + ":/usr/bin:/bin", 0, "done\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    qxtest::EnvSetting path("PATH", c.path);
    qxtest::EnvSetting expanded("T", theirTool);
    std::string out, err;
    EXPECT_EQ(c.status, QxProcess::system(c.command, &out, &err));
    EXPECT_EQ(c.output, out);
    if (c.status == -1) {
      EXPECT_NE(std::string::npos, err.find(c.why)) << err;
      EXPECT_EQ("", tools.ran()) << "the program ran";
    } else {
      EXPECT_EQ(tools.ours + "/tool\n", tools.ran());
    }
    unlink(tools.marker.c_str());
  }
}

}  // namespace
