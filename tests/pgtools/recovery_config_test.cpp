// Recovery configuration files of each server version, repeated additions
// and the clean-up after the server started.

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "kit.h"
#include "marker_files.h"
#include "pgaccess/postgres_helper.h"
#include "pgaccess/postgres_info.h"
#include "qx/log.h"
#include "qx/platform.h"

namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// A data directory and a configuration file in a temporary directory.
struct Cluster {
  qxtest::TempRoot root;
  qxtest::TempDir tmp;
  std::string data = tmp.file("data");
  std::string conf = tmp.file("postgresql.conf");
  GetPostgresInfo info;

  Cluster(const std::string& version, const std::string& original) {
    mkdir(data.c_str(), 0700);
    qx::replaceFile(conf, original);
    info.postgresVersion = version;
    info.Port = "5433";
  }
};

TEST(RecoveryConfig, EachServerVersionGetsItsLinesAndFiles) {
  struct Case {
    const char* version;
    bool standbyA, standbyB;
    const char* targetTime;
    // Lines with {D} for the data directory.
    std::vector<std::string> lines;
    bool separateFile;  // D/recovery.conf rather than the configuration file
    bool standbySignal;
  };
  const char* const restore = "restore_command = 'cp /arch/%f %p'";
  const char* const done = "recovery_end_command = 'touch {D}/recovery.done.qx'";
  const char* const promote = "recovery_target_action = promote";
  const char* const time = "recovery_target_time = '2021-04-16 10:00:00'";
  const Case cases[] = {
      {"9.6.24", false, false, "0", {restore}, true, false},
      {"9.6", true, true, "2021-04-16 10:00:00",
       {restore, "standby_mode = 'on'", "trigger_file = '{D}/postgresql-repl-5433.trigger'", time}, true, false},
      {"10.1", true, false, "", {restore, promote}, true, false},
      {"12.3", true, true, "2021-04-16 10:00:00",
       {restore, done, "promote_trigger_file = '{D}/postgresql-repl-5433.trigger'", time, promote}, false, true},
      {"15.18 (Debian 15.18-0+deb12u1)", false, true, "", {restore, done, promote}, false, false},
      {"16.1", true, true, "", {restore, done, promote}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string original = "port = 5432\n";
    Cluster cl(c.version, original);
    // Left-overs of an earlier restore are replaced.
    qx::replaceFile(cl.data + "/recovery.conf", "stale\n");
    const std::string doneFile = PostgresHelperClass::getRecoveryDoneFileName(cl.data, c.version);
    qx::replaceFile(doneFile, "");

    std::string recoveryFile, cleanCopy;
    CWuError rc = PostgresHelperClass::addRecoveryCommandsToServerConfig(
        cl.conf, cl.info, cl.data, "/arch", c.targetTime, c.standbyA, c.standbyB, recoveryFile, cleanCopy);
    ASSERT_FALSE(rc.IsError()) << rc.AsString();

    std::vector<std::string> expected;
    for (std::string line : c.lines) {
      const size_t d = line.find("{D}");
      if (d != std::string::npos) line.replace(d, 3, cl.data);
      expected.push_back(line);
    }
    EXPECT_FALSE(exists(doneFile));
    if (c.separateFile) {
      EXPECT_EQ(cl.data + "/recovery.conf", recoveryFile);
      EXPECT_EQ(joinLines(expected), qxtest::readText(recoveryFile));
      EXPECT_EQ(original, qxtest::readText(cl.conf));
      EXPECT_EQ("", cleanCopy);
      EXPECT_FALSE(exists(cl.data + "/recovery.signal"));
    } else {
      EXPECT_EQ(cl.conf, recoveryFile);
      EXPECT_EQ(original + joinLines(expected), qxtest::readText(cl.conf));
      EXPECT_EQ(cl.conf + "_without_recovery_command", cleanCopy);
      EXPECT_EQ(original, qxtest::readText(cleanCopy));
      EXPECT_TRUE(exists(cl.data + "/recovery.signal"));
      EXPECT_EQ("stale\n", qxtest::readText(cl.data + "/recovery.conf"));
    }
    EXPECT_EQ(c.standbySignal, exists(cl.data + "/standby.signal"));
  }
}

TEST(RecoveryConfig, AddingAgainWithoutCleanupStartsFromTheOriginal) {
  // An original without a final line end: the recovery lines still start
  // on lines of their own.
  const std::string original = "port = 5432\nlisten_addresses = '*'";
  Cluster cl("15.4", original);
  std::string recoveryFile, cleanCopy;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(PostgresHelperClass::addRecoveryCommandsToServerConfig(cl.conf, cl.info, cl.data, "/arch/", "", false,
                                                                        false, recoveryFile, cleanCopy)
                     .IsError());
    EXPECT_EQ(original, qxtest::readText(cleanCopy));
    EXPECT_EQ(original + "\nrestore_command = 'cp /arch/%f %p'\nrecovery_end_command = 'touch " + cl.data +
                  "/recovery.done.qx'\nrecovery_target_action = promote\n",
              qxtest::readText(cl.conf));
  }
}

TEST(RecoveryConfig, CleanupPutsTheCleanCopyBackAndKeepsTheRecoveryVersion) {
  const std::string original = "port = 5432\n";
  Cluster cl("13.2", original);
  std::string recoveryFile, cleanCopy;
  ASSERT_FALSE(PostgresHelperClass::addRecoveryCommandsToServerConfig(cl.conf, cl.info, cl.data, "/arch", "", false,
                                                                      false, recoveryFile, cleanCopy)
                   .IsError());
  const std::string withRecovery = qxtest::readText(cl.conf);
  const std::string kept = cl.conf + ".with_recovery_command_qx";
  const std::string cleanName = cleanCopy;

  // A place the recovery version cannot be kept in: nothing changes and
  // the failure is returned.
  mkdir(kept.c_str(), 0700);
  EXPECT_TRUE(PostgresHelperClass::cleanupRecoveryConfigAfterServerStart(cl.conf, cl.data, cleanCopy).IsError());
  EXPECT_EQ(withRecovery, qxtest::readText(cl.conf));
  EXPECT_EQ(cleanName, cleanCopy);
  rmdir(kept.c_str());

  ASSERT_FALSE(PostgresHelperClass::cleanupRecoveryConfigAfterServerStart(cl.conf, cl.data, cleanCopy).IsError());
  EXPECT_EQ(original, qxtest::readText(cl.conf));
  EXPECT_EQ(withRecovery, qxtest::readText(kept));
  EXPECT_TRUE(exists(cleanName));
  EXPECT_EQ("", cleanCopy);

  // No name, or a clean copy that is gone: nothing changes.
  EXPECT_FALSE(PostgresHelperClass::cleanupRecoveryConfigAfterServerStart(cl.conf, cl.data, cleanCopy).IsError());
  unlink(cleanName.c_str());
  std::string gone = cleanName;
  EXPECT_FALSE(PostgresHelperClass::cleanupRecoveryConfigAfterServerStart(cl.conf, cl.data, gone).IsError());
  EXPECT_EQ("", gone);
  EXPECT_EQ(original, qxtest::readText(cl.conf));
}

// The data directory and the configuration file's folder belong to another
// account, which puts links at the names written there, before the call or
// between the removal of a name and its making: nothing is written through
// them, and a name taken first fails the call with its cause.
class RecoveryConfigInTheirFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another account";
    unlink(secret.c_str());
    qxtest::writeText(secret, "root's secret\n");
    ASSERT_EQ(0, chmod(secret.c_str(), 0600));
    for (const std::string& folder : {data, etc}) {
      ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
      ASSERT_EQ(0, chown(folder.c_str(), kOther, kOther));
    }
    qxtest::writeText(conf, original);
    ASSERT_EQ(0, chown(conf.c_str(), kOther, kOther));
    info.Port = "5433";
  }
  void plant(const std::string& path) {
    ASSERT_EQ(0, symlink(secret.c_str(), path.c_str())) << path;
    ASSERT_EQ(0, lchown(path.c_str(), kOther, kOther)) << path;
  }
  CWuError add(const std::string& version) {
    info.postgresVersion = version;
    return PostgresHelperClass::addRecoveryCommandsToServerConfig(conf, info, data, "/arch", "", true, true,
                                                                  recoveryFile, cleanCopy);
  }
  std::string fingerprint(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "missing";
    return qxtest::readText(path) + "|" + std::to_string(st.st_uid) + "|" + std::to_string(st.st_mode & 07777);
  }

  static constexpr uid_t kOther = qxtest::kOtherUser;
  const std::string pid = std::to_string(getpid());
  const std::string original = "port = 5432\n";
  qxtest::TempRoot root;
  qxtest::TempDir tmp;
  const std::string secret = tmp.file("secret"), data = tmp.file("data"), etc = tmp.file("etc");
  const std::string conf = etc + "/postgresql.conf";
  const std::string secretBefore = "root's secret\n|0|384";
  GetPostgresInfo info;
  std::string recoveryFile, cleanCopy;
};

TEST_F(RecoveryConfigInTheirFolders, NoLinkAtANameIsWrittenThrough) {
  struct Case {
    const char* version;
    std::string planted;  // relative to the folder above data and etc
    bool fails;
    // For a call that succeeds: the name planted then holds a regular file
    // of the data directory's owner.
    // The signal file logged as not made (then why, on a line of its own).
    std::string unmade = "";
  };
  const Case cases[] = {
      {"12.3", "data/recovery.signal", false},
      {"16.1", "data/standby.signal", false},
      {"9.6", "data/recovery.conf", false},
      {"15.4", "data/recovery.done.qx", false},
      {"15.4", "etc/postgresql.conf", true},
      {"15.4", "etc/postgresql.conf_without_recovery_command.qxcopy." + pid, true},
      // A server started without its signal files would not recover.
      {"15.4", "data/recovery.signal.tmp." + pid, true, "data/recovery.signal"},
      {"16.1", "data/standby.signal.tmp." + pid, true, "data/standby.signal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " with a link at " + c.planted);
    const std::string planted = tmp.file(c.planted);
    if (c.planted == "etc/postgresql.conf") unlink(conf.c_str());
    plant(planted);
    std::vector<qx::LogRecord> records;
    qx::readLog(records);  // none yet, or those of the cases before
    const size_t seen = records.size();
    records.clear();
    const CWuError rc = add(c.version);
    EXPECT_EQ(c.fails, rc.IsError()) << rc.AsString();
    std::vector<std::string> told;
    qx::readLog(records);
    for (size_t i = seen; i + 1 < records.size(); ++i)
      if (records[i].message.compare(0, 16, "Unable to create") == 0)
        told = {records[i].message, records[i + 1].message};
    std::vector<std::string> unmade;
    if (!c.unmade.empty()) unmade = {"Unable to create " + tmp.file(c.unmade), "Error String:File exists"};
    EXPECT_EQ(unmade, told);
    EXPECT_EQ(secretBefore, fingerprint(secret));
    struct stat st;
    if (!c.fails && c.planted != "data/recovery.done.qx") {
      ASSERT_EQ(0, lstat(planted.c_str(), &st));
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(kOther, st.st_uid);
    }
    // Starting over: the folders as they were.
    qxtest::removeTree(data);
    qxtest::removeTree(etc);
    SetUp();
  }
}

TEST_F(RecoveryConfigInTheirFolders, CleanupWritesThroughNoLinkAtItsCopies) {
  for (const std::string& taken : {conf + ".with_recovery_command_qx.qxcopy." + pid, conf + ".qxcopy." + pid}) {
    SCOPED_TRACE(taken);
    ASSERT_FALSE(add("15.4").IsError());
    const std::string withRecovery = qxtest::readText(conf);
    plant(taken);
    const CWuError rc = PostgresHelperClass::cleanupRecoveryConfigAfterServerStart(conf, data, cleanCopy);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(rc, EEXIST)) << rc.AsString();
    EXPECT_EQ(secretBefore, fingerprint(secret));
    EXPECT_EQ(withRecovery, qxtest::readText(conf));
    unlink(taken.c_str());
  }
  ASSERT_FALSE(PostgresHelperClass::cleanupRecoveryConfigAfterServerStart(conf, data, cleanCopy).IsError());
  EXPECT_EQ(original, qxtest::readText(conf));
  struct stat st;
  ASSERT_EQ(0, lstat(conf.c_str(), &st));
  EXPECT_EQ(kOther, st.st_uid);
}

// Drops this process's right to give files away: root then stands as it
// does on a share that maps root to another account.
bool dropChownRight() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_CHOWN);
  data[0].permitted &= ~(1u << CAP_CHOWN);
  return syscall(SYS_capset, &header, data) == 0;
}

// When the server's account cannot be given a file written for it (the
// change is refused, or the data directory's status cannot be read), the
// failure is logged, its cause on a line of its own, and the step goes on:
// what root made is left readable by the server's account.
TEST_F(RecoveryConfigInTheirFolders, AnOwnerThatCannotBeGivenIsLoggedAndTheStepGoesOn) {
  struct Case {
    const char* name;
    const char* version;
    bool refused;  // the change is refused; else the data directory's status cannot be read
    std::vector<std::string> made;       // in the data directory, made by root
    std::vector<std::string> notGiven;   // logged, in order: "D/" for the data directory, "C" the configuration file
    const char* cause;
  };
  const Case cases[] = {
      {"before 12, refused", "9.6", true, {"recovery.conf"}, {"D/recovery.conf"}, "Operation not permitted"},
      {"from 12, refused", "16.1", true, {"recovery.signal", "standby.signal"},
       {"C", "D/recovery.signal", "D/standby.signal"}, "Operation not permitted"},
      {"data directory's status unreadable", "12.3", false, {"recovery.signal", "standby.signal"},
       {"C", "D/recovery.signal", "D/standby.signal"}, "Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<qx::LogRecord> records;
    qx::readLog(records);  // none yet, or those of the cases before
    const size_t seen = records.size();
    records.clear();
    root.setKnobs(c.refused ? "" : "heldFolder.status.failed = " + data + "\n");
    const qxtest::ChildResult run = qxtest::runInChild([&] {
      if (c.refused && !dropChownRight()) return 101;
      const CWuError rc = add(c.version);
      return rc.IsError() ? 102 : 0;
    });
    root.setKnobs("");
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(0, run.status);

    const std::string recovery = c.made[0] == "recovery.conf" ? data + "/recovery.conf" : conf;
    EXPECT_NE(std::string::npos, qxtest::readText(recovery).find("restore_command = 'cp /arch/%f %p'\n"));
    for (const std::string& name : c.made) {
      struct stat st;
      ASSERT_EQ(0, lstat((data + "/" + name).c_str(), &st)) << name;
      EXPECT_EQ(0u, st.st_uid) << name;
      EXPECT_EQ(0644u, st.st_mode & 07777) << name;
    }
    struct stat st;
    ASSERT_EQ(0, lstat(conf.c_str(), &st));
    EXPECT_EQ(kOther, st.st_uid);

    std::vector<std::string> expected, told;
    for (const std::string& p : c.notGiven) {
      expected.push_back("Unable to change ownership on " + (p == "C" ? conf : data + p.substr(1)));
      expected.push_back(std::string("Error String:") + c.cause);
    }
    ASSERT_TRUE(qx::readLog(records));
    for (size_t i = seen; i + 1 < records.size(); ++i) {
      if (records[i].message.compare(0, 30, "Unable to change ownership on ") != 0) continue;
      told.push_back(records[i].message);
      told.push_back(records[i + 1].message);
    }
    EXPECT_EQ(expected, told);

    // Starting over: the folders as they were.
    qxtest::removeTree(data);
    qxtest::removeTree(etc);
    SetUp();
  }
}

// The recovery file of a server before 12 is removed and made anew; a link
// put at its name in between is never written through.
TEST_F(RecoveryConfigInTheirFolders, ALinkPutBetweenRemovalAndMakingIsNeverWrittenThrough) {
  const std::string recoveryConf = data + "/recovery.conf";
  const std::string hold = tmp.file("hold");
  qxtest::writeText(recoveryConf, "stale\n");
  qxtest::writeText(hold, "");
  root.setKnobs("heldFolder.create.nth = 1\nheldFolder.create.while = " + hold + "\n");
  CWuError rc;
  std::thread call([&] { rc = add("9.6"); });
  // The call holds right before it makes the name, after the removal.
  const std::string held = "Holding the making of " + recoveryConf + " while " + hold + " exists";
  for (int i = 0; i < 60000 && !qxtest::logged(held); ++i) usleep(1000);
  plant(recoveryConf);
  unlink(hold.c_str());
  call.join();
  EXPECT_TRUE(rc.IsError());
  EXPECT_NE(std::string::npos, rc.AsString().find("File exists")) << rc.AsString();
  EXPECT_EQ(secretBefore, fingerprint(secret));
}

}  // namespace
