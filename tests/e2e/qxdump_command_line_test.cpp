// What qxdump and qxscan say to a person who asks for help or names what is
// not there: the usage, with status 0, and refusals that give the system's
// reason.

#include <cstring>
#include <string>

#include "e2e_fixture.h"

namespace {

TEST(QxToolsCommandLine, HelpPrintsTheUsageAndRefusalsGiveTheReason) {
  qxtest::BackupRoot root(1);
  const struct {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string start;  // what the output begins with
  } cases[] = {
      {"qxscan", {"--help"}, 0, "usage: qxscan -a HIVEMARK:APP"},
      {"qxscan", {"-h"}, 0, "usage: qxscan -a HIVEMARK:APP"},
      {"qxdump", {"--help"}, 0, "usage: qxdump "},
      {"qxdump", {"--verify", "1", "/nonexistent"}, 1,
       "qxdump: cannot read /nonexistent: " + std::string(strerror(ENOENT)) + "\n"},
      {"qxdump", {"/nonexistent"}, 1, "qxdump: cannot read /nonexistent: " + std::string(strerror(ENOENT)) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
    const qxtest::ProgramRun run = qxtest::runProgram(qxtest::binDir() + "/" + c.program, c.args, 60);
    EXPECT_TRUE(run.exited) << run.output;
    EXPECT_EQ(c.status, run.status) << run.output;
    EXPECT_EQ(0u, run.output.find(c.start)) << run.output;
  }
}

}  // namespace
