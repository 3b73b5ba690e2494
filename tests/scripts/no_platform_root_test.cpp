// A folder of a person's files, /tmp, a file: named as the platform root by
// mistake, each is said to be no platform root by every program and by
// scripts/run, with a status that is not 0, and nothing that would change
// it is advised (no chmod, no mv) or done.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kit.h"
#include "script_runs.h"
#include "tree_fingerprint.h"

namespace {

const uid_t kOther = 65534;

struct Said {
  std::string what;
  qxtest::ProgramRun run;
};

// What each program and the script say of `root`, named as the platform
// root.
std::vector<Said> askedOf(const std::string& root, const std::string& elsewhere) {
  qxtest::EnvSetting named("QX_PLATFORM_ROOT", root);
  const std::string bin = qxtest::binDir();
  std::vector<Said> said;
  for (const std::vector<std::string>& line : std::vector<std::vector<std::string>>{
           {bin + "/qxdump"},
           {bin + "/qxdump", "--jobs"},
           {bin + "/qxdump", "--job", "1"},
           {bin + "/qxrestore", "--job", "1", elsewhere + "/restored"},
           {bin + "/qxscan", "--check-root"},
           {bin + "/qxdrop", "--job", "1"}}) {
    said.push_back({line[0].substr(line[0].rfind('/') + 1) + (line.size() > 1 ? " " + line[1] : ""),
                    qxtest::runProgram(line[0], std::vector<std::string>(line.begin() + 1, line.end()), 60)});
  }
  said.push_back({"scripts/run", qxtest::runScriptAs(qxtest::sourceScript("run"),
                                                     qxtest::ScriptRun({elsewhere, "1"}))});
  return said;
}

}  // namespace

TEST(NoPlatformRoot, WhatIsNoRootIsSaidToBeNoneAndNothingThatWouldChangeItIsAdvised) {
  qxtest::TempDir work;
  const std::string tree = work.file("tree");
  ASSERT_EQ(0, mkdir(tree.c_str(), 0700));
  qxtest::writeText(tree + "/a", "a\n");

  // A person's web folder, open as such folders are; the same closed.
  const std::string site = work.file("site");
  ASSERT_EQ(0, mkdir(site.c_str(), 0755));
  qxtest::writeText(site + "/index.html", "<html></html>\n");
  ASSERT_EQ(0, mkdir((site + "/images").c_str(), 0755));
  ASSERT_EQ(0, chmod(site.c_str(), 0755));
  const std::string closed = work.file("closed");
  ASSERT_EQ(0, mkdir(closed.c_str(), 0700));
  qxtest::writeText(closed + "/index.html", "<html></html>\n");
  // A shared folder with another account's file in it, as /tmp is.
  const std::string shared = work.file("shared");
  ASSERT_EQ(0, mkdir(shared.c_str(), 0700));
  qxtest::writeText(shared + "/theirs", "theirs\n");
  ASSERT_EQ(0, chown((shared + "/theirs").c_str(), kOther, kOther));
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  // A folder open to others that holds a name the platform makes beside
  // a person's (a folder of theirs called "log").
  const std::string mixed = work.file("mixed");
  ASSERT_EQ(0, mkdir(mixed.c_str(), 0700));
  ASSERT_EQ(0, mkdir((mixed + "/log").c_str(), 0755));
  qxtest::writeText(mixed + "/notes.txt", "mine\n");
  ASSERT_EQ(0, chmod(mixed.c_str(), 0755));
  // A file, and a named pipe (never waited on).
  const std::string file = work.file("a-file");
  qxtest::writeText(file, "not a folder\n");
  const std::string pipe = work.file("a-pipe");
  ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));

  const struct {
    std::string root;
    std::string said;  // in every program's refusal
  } cases[] = {
      {site, "the platform root " + site + " holds images, index.html and nothing the platform makes: it is no "
                                           "platform root, and it is not used"},
      {closed, "the platform root " + closed + " holds index.html and nothing the platform makes: it is no platform "
                                               "root, and it is not used"},
      {shared, "the platform root " + shared + " holds theirs and nothing the platform makes: it is no platform "
                                               "root, and it is not used"},
      {mixed, "the platform root " + mixed + " holds notes.txt besides what the platform makes, and is open to "
                                             "other accounts (mode 0755): it is taken for no platform root"},
      {file, "the platform root " + file + " is not a folder (a file): it is no platform root"},
      {pipe, "the platform root " + pipe + " is not a folder (a named pipe): it is no platform root"},
  };
  for (const auto& c : cases) {
    const qxtest::TreeFingerprint before = qxtest::fingerprintTree(work.path(), {"/tree"});
    for (const Said& s : askedOf(c.root, tree)) {
      SCOPED_TRACE(c.root + ": " + s.what);
      ASSERT_TRUE(s.run.exited) << s.run.output;
      EXPECT_NE(0, s.run.status) << s.run.output;
      // scripts/run's own look finds a file or pipe no folder before it
      // asks the programs.
      const bool lookedFirst = s.what == "scripts/run" && (c.root == file || c.root == pipe);
      if (lookedFirst)
        EXPECT_NE(std::string::npos, s.run.output.find(" is not a folder")) << s.run.output;
      else
        EXPECT_NE(std::string::npos, s.run.output.find(c.said)) << s.run.output;
      EXPECT_EQ(std::string::npos, s.run.output.find("chmod")) << s.run.output;
      EXPECT_EQ(std::string::npos, s.run.output.find("mv ")) << s.run.output;
      EXPECT_EQ(std::string::npos, s.run.output.find("nothing has run yet")) << s.run.output;
      EXPECT_EQ(std::string::npos, s.run.output.find("no jobs under")) << s.run.output;
    }
    EXPECT_EQ(std::vector<std::string>{}, qxtest::treeChanges(before, qxtest::fingerprintTree(work.path(), {"/tree"})))
        << c.root;
  }
  EXPECT_EQ(-1, access((tree + "/restored").c_str(), F_OK));
}

// A root the platform made, opened to others, is still told how to close
// it: only what is a platform root is. The refusal ends with the run's own
// command line, which runs as pasted once the root is closed.
TEST(NoPlatformRoot, APlatformRootOpenToOthersIsToldHowToCloseItAndTheRunToPasteAfter) {
  qxtest::TempRoot root;
  qxtest::TempDir tree, elsewhere;
  qxtest::writeText(tree.file("file"), "data\n");
  root.write("platform.ini", "[Platform]\nManagementHost = localhost\n");
  ASSERT_EQ(0, mkdir(root.file("lost+found").c_str(), 0700));
  ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
  const qxtest::ProgramRun run =
      qxtest::runScriptAs(qxtest::sourceScript("run"), qxtest::ScriptRun({tree.path(), "1"}));
  EXPECT_EQ(2, run.status) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("is open to other accounts (mode 0755): it is not used, and nothing in "
                                               "it was changed; close it with `chmod 0700 " +
                                               root.path() + "`"))
      << run.output;
  const std::string lead = "scripts/run: nothing was changed: do as said above, then run again: ";
  const size_t at = run.output.find(lead);
  ASSERT_NE(std::string::npos, at) << run.output;
  const std::string again = run.output.substr(at + lead.size(), run.output.find('\n', at) - at - lead.size());
  EXPECT_EQ(std::string::npos, again.find("...")) << again;
  ASSERT_EQ(0, chmod(root.path().c_str(), 0700));
  const qxtest::ProgramRun pasted = qxtest::runProgram(
      "/usr/bin/env",
      {"-u", "QX_PLATFORM_ROOT", "-u", "MERROW_BIN_DIR", "/bin/bash", "-c", "cd \"$1\" && eval \"$2\"", "-",
       elsewhere.path(), again},
      120);
  EXPECT_EQ(0, pasted.status) << again << "\n" << pasted.output;
  EXPECT_NE(std::string::npos, pasted.output.find("== status 0: job 1 succeeded")) << pasted.output;
}
