// scripts/run and the settings a person edits: the application's file is
// read as the programs read it, whatever its line ends, and a setting the
// job cannot use is named, with its file, section and value, by the run
// before the job starts, by the job on its standard error and in the log at
// the default level; the job then goes on as without it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backup_job.h"
#include "kit.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "script_runs.h"

namespace {

qxtest::ProgramRun runScript(const std::vector<std::string>& args) {
  return qxtest::runScriptAs(qxtest::sourceScript("run"), qxtest::ScriptRun(args));
}

// Whether the log of the current root holds a record that holds `part`,
// of a level written at the default level (1).
bool loggedAtDefaultLevel(const std::string& part) {
  std::vector<qx::LogRecord> records;
  qx::readLog(records);
  for (const qx::LogRecord& r : records)
    if (r.level <= 1 && r.message.find(part) != std::string::npos) return true;
  return false;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A file written with CRLF line ends ("[Subclient]\r"): its sections are
// found, the stream count asked for is the one the job runs with, nothing is
// added twice, and what is added ends its lines as the file does.
TEST(RunSettingsFile, AnApplicationFileWithCrlfLineEndsIsReadAsTheProgramsReadIt) {
  qxtest::TempRoot root;
  qxtest::TempDir tree;
  for (int i = 0; i < 8; ++i) qxtest::writeText(tree.file("file" + std::to_string(i)), "data\n");
  root.write("config/app_33.ini",
             "[Application]\r\nHivemarkId = 2\r\nAppType = 29\r\nInstanceId = 4\r\n"
             "[Subclient]\r\nName = default\r\nDataBackupStreams = 2\r\nReadBufferSizeInKB = 1024\r\n"
             " [ BackupSet ] \r\n");
  const qxtest::ProgramRun run = runScript({tree.path(), "4"});
  EXPECT_EQ(0, run.status) << run.output;
  const std::string now = qxtest::readText(root.file("config/app_33.ini"));
  EXPECT_EQ("[Application]\r\nHivemarkId = 2\r\nAppType = 29\r\nInstanceId = 4\r\n"
            "[Subclient]\r\nName = default\r\nDataBackupStreams = 4\r\nReadBufferSizeInKB = 1024\r\n"
            " [ BackupSet ] \r\nName = defaultBackupSet\r\n",
            now);
  EXPECT_EQ(1u, count(now, "[Subclient]"));
  EXPECT_TRUE(loggedAtDefaultLevel("Multi Stream Factor=<4>")) << "the job ran with another stream count";
}

TEST(RunSettingsFile, ASettingTheJobCannotUseIsNamedBeforeAndByTheJobWhichGoesOnWithoutIt) {
  const struct {
    const char* name;
    const char* file;    // under the root
    const char* text;    // written there before the run
    std::string setting; // as named: "NAME = VALUE in [SECTION] of "
    const char* wanted;  // what the job says it is not
    const char* missing; // what the job logs when it goes on without it
  } cases[] = {
      {"a read size in words", "config/app_33.ini",
       "[Application]\nHivemarkId = 2\nAppType = 29\n[Subclient]\nReadBufferSizeInKB = abc\n",
       "ReadBufferSizeInKB = abc in [Subclient] of ", "a number", "Application read size [0] from Subclient"},
      {"a read size with a unit", "config/app_33.ini",
       "[Application]\nHivemarkId = 2\nAppType = 29\n[Subclient]\nReadBufferSizeInKB = 1k\n",
       "ReadBufferSizeInKB = 1k in [Subclient] of ", "a number", "Application read size [0] from Subclient"},
      {"a log level in words", "platform.ini",
       "[Platform]\nClientName = client1\nClientId = 12\nManagementHost = localhost\nLogLevel = two\n",
       "LogLevel = two in [Platform] of ", "a log level", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempRoot root;
    qxtest::TempDir tree;
    qxtest::writeText(tree.file("file"), "data\n");
    root.write(c.file, c.text);
    const std::string named = c.setting + root.file(c.file) + " cannot be used: it is not ";
    const qxtest::ProgramRun run = runScript({tree.path(), "1"});
    EXPECT_EQ(0, run.status) << run.output;
    // Before the job starts, by the run...
    const std::string before = qxtest::before(run.output, "== job 1:");
    EXPECT_NE(std::string::npos, before.find("scripts/run: " + named + "a number; the job takes it as absent"))
        << run.output;
    // ... then by each of the job's processes that reads it, and in the log
    // at the default level.
    EXPECT_NE(std::string::npos, run.output.find("merrow: " + named + c.wanted)) << run.output;
    EXPECT_TRUE(loggedAtDefaultLevel(named + c.wanted));
    if (c.missing != nullptr) {
      EXPECT_TRUE(loggedAtDefaultLevel(c.missing)) << "the job did not go on without it";
    }
  }
}

// A setting the platform does not know (a name misspelled) has no effect:
// the programs that read it name it, with its file and section and the
// known one it is most like, on their standard error and in the log; the
// job runs as without it.
TEST(RunSettingsFile, ASettingThePlatformDoesNotKnowIsNamedWithItsFileAndSection) {
  const struct {
    const char* file;  // under the root
    const char* text;
    std::string named;  // as named, after "PROGRAM: "
    const char* program;
  } cases[] = {
      {"config/app_33.ini", "[Application]\nHivemarkId = 2\nAppType = 29\n[Subclient]\nReadBufferSizeKB = 64\n",
       "ReadBufferSizeKB in [Subclient] of ", "merrow"},
      {"platform.ini", "[Platform]\nClientName = client1\nClientId = 12\nManagementHost = localhost\nLogLevl = 2\n",
       "LogLevl in [Platform] of ", "qxscan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    qxtest::TempRoot root;
    qxtest::TempDir tree;
    qxtest::writeText(tree.file("file"), "data\n");
    root.write(c.file, c.text);
    const qxtest::ProgramRun run = runScript({tree.path(), "1"});
    EXPECT_EQ(0, run.status) << run.output;
    const std::string named = c.named + root.file(c.file) + " is not a setting the platform knows: it is not used";
    EXPECT_NE(std::string::npos, run.output.find(std::string(c.program) + ": " + named + " (did you mean ")) << run.output;
    EXPECT_TRUE(loggedAtDefaultLevel(named));
  }
}

}  // namespace

// The application's file is read bounded, as the programs read it: one
// larger than a file of settings may be (a hole of 1 TiB, left there by an
// earlier root) refuses the run at once, naming it; one with a second name
// is refused as the programs refuse it.
TEST(RunSettingsFile, AnApplicationFileIsReadBoundedAndJudgedAsTheProgramsJudgeIt) {
  qxtest::TempDir tree;
  qxtest::writeText(tree.file("file"), "data\n");
  for (const bool hole : {true, false}) {
    SCOPED_TRACE(hole ? "a hole of 1 TiB" : "a file with two names");
    qxtest::TempRoot root;
    qxtest::TempDir outside;
    const std::string app = root.file("config/app_33.ini");
    root.write("config/app_33.ini", "[Application]\nHivemarkId = 2\nAppType = 29\n");
    if (hole) {
      ASSERT_EQ(0, truncate(app.c_str(), 1LL << 40));
    } else {
      ASSERT_EQ(0, link(app.c_str(), outside.file("second").c_str()));
    }
    qxtest::ScriptRun asked({tree.path(), "1"});
    asked.timeLimitSeconds = 60;
    const qxtest::ProgramRun run = qxtest::runScriptAs(qxtest::sourceScript("run"), asked);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(2, run.status) << run.output;
    EXPECT_NE(std::string::npos,
              run.output.find(hole ? "scripts/run: " + app + " holds 1099511627776 bytes, more than a file of "
                                                             "settings may (1 MiB): it is not read as settings"
                                   : "scripts/run: " + app + " is a file with 2 names"))
        << run.output;
    EXPECT_NE(0, access(root.file("jobs").c_str(), F_OK)) << run.output;
  }
}
