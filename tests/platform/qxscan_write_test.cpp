// qxscan --write: what a script sets up in a platform root goes there
// through the store's door, whole or not at all, and only beneath the root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backup_job.h"
#include "kit.h"

namespace {

// qxscan --write NAME with the file at `input` as its standard input.
qxtest::ProgramRun writeFrom(const std::string& input, const std::string& name) {
  return qxtest::runProgram("/bin/sh", {"-c", "exec \"$0\" --write \"$1\" < \"$2\"", qxtest::binDir() + "/qxscan",
                                        name, input},
                            60);
}

}  // namespace

TEST(QxScanWrite, PutsItsInputAsAPrivateFileOfTheRootReplacingWhatItHeld) {
  qxtest::TempRoot root;
  qxtest::TempDir work;
  const std::string input = work.file("input");
  qxtest::writeText(input, "[Application]\nHivemarkId = 2\n");
  qxtest::ProgramRun run = writeFrom(input, "config/deep/app_9.ini");
  ASSERT_EQ(0, run.status) << run.output;
  EXPECT_EQ("", run.output);
  const std::string made = root.file("config/deep/app_9.ini");
  EXPECT_EQ("[Application]\nHivemarkId = 2\n", qxtest::readText(made));
  struct stat st;
  ASSERT_EQ(0, stat(made.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  ASSERT_EQ(0, stat(root.file("config/deep").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);

  // Written again, the name holds the new text alone; an empty input makes
  // an empty file.
  qxtest::writeText(input, "x\n");
  ASSERT_EQ(0, writeFrom(input, "config/deep/app_9.ini").status);
  EXPECT_EQ("x\n", qxtest::readText(made));
  qxtest::writeText(input, "");
  ASSERT_EQ(0, writeFrom(input, "empty").status);
  ASSERT_EQ(0, stat(root.file("empty").c_str(), &st));
  EXPECT_EQ(0, st.st_size);

  // A link at the name is replaced, never written through.
  const std::string victim = work.file("victim");
  qxtest::writeText(victim, "kept\n");
  ASSERT_EQ(0, symlink(victim.c_str(), root.file("config/link").c_str()));
  qxtest::writeText(input, "new\n");
  run = writeFrom(input, "config/link");
  EXPECT_EQ("kept\n", qxtest::readText(victim)) << run.output;

  // An input longer than a settings file may be leaves the name as it was.
  qxtest::writeText(input, std::string((1 << 20) + 1, 'a'));
  run = writeFrom(input, "config/deep/app_9.ini");
  EXPECT_EQ(1, run.status) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("is not written: standard input holds more than 1048576 bytes"))
      << run.output;
  EXPECT_EQ("x\n", qxtest::readText(made));
}

TEST(QxScanWrite, ANameThatIsNotBeneathTheRootIsABadCommandLineAndNothingIsWritten) {
  qxtest::TempRoot root;
  qxtest::TempDir work;
  const std::string input = work.file("input");
  qxtest::writeText(input, "text\n");
  const std::string outside = work.file("outside");
  const struct {
    std::string name;
    std::string said;
  } cases[] = {
      {outside, "name the file beneath the platform root, without a leading /"},
      {"../outside", "with no empty, \".\" or \"..\" part"},
      {"config/../../outside", "with no empty, \".\" or \"..\" part"},
      {"config//app.ini", "with no empty, \".\" or \"..\" part"},
      {"./app.ini", "with no empty, \".\" or \"..\" part"},
      {"config/", "with no empty, \".\" or \"..\" part"},
      {"", "no file named"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const qxtest::ProgramRun run = writeFrom(input, c.name);
    EXPECT_EQ(2, run.status) << run.output;
    EXPECT_EQ(0u, run.output.find("qxscan: --write " + c.name + ": ")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(c.said)) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("usage: qxscan")) << run.output;
  }
  EXPECT_NE(0, access(outside.c_str(), F_OK));
  EXPECT_NE(0, access(root.file("config").c_str(), F_OK));
  for (const std::vector<std::string>& words : {std::vector<std::string>{"--write"},
                                                std::vector<std::string>{"--write", "a", "b"}}) {
    const qxtest::ProgramRun run = qxtest::runProgram(qxtest::binDir() + "/qxscan", words, 60);
    EXPECT_EQ(2, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("--write")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("usage: qxscan")) << run.output;
  }
}
