/*
 * Checks the configuration layer against files written into a temporary root: registry.ini,
 * platform.ini and the ini and xml files under config. The first tests cover registry lookups,
 * edits that keep the rest of the file, and agreement between processes. The later ones follow an
 * ApplicationId to its subclient, backup set, instance and client, and then cover subclient paths,
 * host name text and error rules. Tests that use files create their TempRoot before touching any
 * configuration, and outputs are often preset to a marker so that a failing call which still
 * writes is noticed. With one environment variable set, the program instead reads a single
 * registry value and exits during static initialization.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "kit.h"
#include "qx/config.h"
#include "qx/message.h"
#include "qx/platform.h"

using qxtest::TempRoot;

namespace {

// Set in a process started by RegistryValueWrittenHereIsReadByAnExecedProcess:
// "section|name|expected text" for the reader below.
const char* const kExpectEnv = "QX_CONFIG_TEST_EXPECT";

// In a process started by the exec test, reads the value named in the
// environment as text and as number, prints what it read and ends the
// process (status 0 when both match) before any test runs. Elsewhere it does
// nothing.
const bool g_execReaderRan = [] {
  // The lambda initializes a namespace-scope constant, so it runs before main and before gtest
  // sees any argument. Without the variable it returns at once and the tests run as usual.
  const char* expect = getenv(kExpectEnv);
  if (expect == nullptr) return false;
  std::string spec(expect);
  // For "FileSystemAgent|nForcedFullRefTime.v2_29|1700000123" a is 15 and b is 40, so the name is
  // the 24 characters from 16 on. With no separator at all, a + 1 wraps round to 0 and the second
  // search also ends in npos, so testing b alone catches both malformed forms.
  auto a = spec.find('|'), b = spec.find('|', a + 1);
  if (b == std::string::npos) _exit(2);
  std::string section = spec.substr(0, a), name = spec.substr(a + 1, b - a - 1), want = spec.substr(b + 1);
  QXPlatformInfo registry;
  std::string text;
  unsigned long number = 0;
  bool found = registry.getString(section.c_str(), name.c_str(), &text) &&
               registry.getNumber(section.c_str(), name.c_str(), &number);
  printf("read %s/%s: found %d, text '%s', number %lu\n", section.c_str(), name.c_str(), found ? 1 : 0,
         text.c_str(), number);
  // _exit does not flush stdio buffers. Without this the printed line would be lost, since stdout
  // is a file here, and the parent looks for that line.
  fflush(stdout);
  // The statuses tell the parent what went wrong: 1 for a value missing or different, 2 above for
  // a malformed request, and 127 in the parent's code for an exec that failed.
  _exit(found && text == want && number == std::strtoul(want.c_str(), nullptr, 10) ? 0 : 1);
}();

}  // namespace

// The reader is started with exec, not just fork, so it holds nothing of the writer's memory.
// Whatever it finds must have come from what setNumber left on disk.
TEST(ConfigRegistry, RegistryValueWrittenHereIsReadByAnExecedProcess) {
  TempRoot root;
  // A value name with dots must survive as one name.
  ASSERT_TRUE(QXPlatformInfo().setNumber("FileSystemAgent", "nForcedFullRefTime.v2_29", 1700000123UL));
  const std::string log = root.file("child.out");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set after the fork, so only the child's environment changes. In the parent the variable
    // stays unset for this and later tests.
    setenv(kExpectEnv, "FileSystemAgent|nForcedFullRefTime.v2_29|1700000123", 1);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    // /proc/self/exe starts this same test program again, and its static initializer ends the
    // process before main, so the tests do not start over inside the child. execl returns only
    // when it fails.
    execl("/proc/self/exe", "config_test_child", (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  std::string out = qxtest::readText(log);
  // The exit status has a meaning only if the child ended normally, so this must hold before
  // WEXITSTATUS is used. The child's output is attached to explain a failure.
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(0, WEXITSTATUS(status)) << out;
  // Status 0 alone does not show that the reader ran, so the line it printed is checked too.
  EXPECT_NE(std::string::npos, out.find("text '1700000123', number 1700000123")) << out;
}

TEST(ConfigRegistry, GettersReportFoundAndWriteOnlyWhenFound) {
  TempRoot root;
  root.write("registry.ini",
             "# comment\n"
             "[FileSystemAgent]\n"
             "  sSupportLongPath =  no \n"
             "nDumpErrorControl=1\n"
             "nHex = 0x1F\n"
             "nNegative = -1\n"
             "nBig = 4294967302\n"
             "nBad = 12abc\n"
             "nEmpty =\n"
             "a.b.c = dotted\n"
             "bOn = Yes\n"
             "bOff = off\n"
             "bOdd = maybe\n"
             "nTwice = 1\n"
             "nTwice = 2\n"
             "; another comment\n"
             "[Fernwork]\n"
             "DisableHoleCalculation = 7\n");
  // None of the expected numbers is 4242, so a getter that writes its output and then reports "not
  // found" is caught.
  const unsigned long kUntouched = 4242;
  // A number must be well formed to its end: "12abc" is not found rather than read as 12, and an
  // empty value is not found rather than 0. Hexadecimal is accepted (0x1F is 31), -1 wraps to the
  // largest unsigned long, and of two lines with the same name the first counts, so nTwice is 1.
  struct NumberCase {
    const char* section;
    const char* name;
    bool found;
    unsigned long value;
  } numbers[] = {
      {"FileSystemAgent", "nDumpErrorControl", true, 1},
      {"FileSystemAgent", "nHex", true, 0x1F},
      {"FileSystemAgent", "nNegative", true, ~0UL},
      {"FileSystemAgent", "nBig", true, 4294967302UL},
      {"FileSystemAgent", "nTwice", true, 1},
      {"Fernwork", "DisableHoleCalculation", true, 7},
      {"FileSystemAgent", "nBad", false, 0},
      {"FileSystemAgent", "nEmpty", false, 0},
      {"FileSystemAgent", "DisableHoleCalculation", false, 0},  // other section's value
      {"Nowhere", "nDumpErrorControl", false, 0},
      {"fernwork", "DisableHoleCalculation", false, 0},  // names match exactly
  };
  QXPlatformInfo registry;
  for (const auto& c : numbers) {
    unsigned long out = kUntouched;
    EXPECT_EQ(c.found, registry.getNumber(c.section, c.name, &out)) << c.section << "/" << c.name;
    EXPECT_EQ(c.found ? c.value : kUntouched, out) << c.section << "/" << c.name;
  }

  // The 32-bit form stores the truncated 64-bit value, and nothing when absent.
  unsigned int small = 9;
  // 4294967302 is 2^32 + 6, so the low 32 bits that remain are 6.
  EXPECT_TRUE(registry.getNumber("FileSystemAgent", "nBig", &small));
  EXPECT_EQ(6u, small);
  small = 9;
  EXPECT_FALSE(registry.getNumber("FileSystemAgent", "nBad", &small));
  EXPECT_EQ(9u, small);

  // Blanks around the name and the value are dropped, so "  sSupportLongPath =  no " gives "no".
  // nEmpty is found here with an empty text although it is not found as a number. "a" and "a.b"
  // must not match the line "a.b.c".
  struct TextCase {
    const char* name;
    bool found;
    const char* value;
  } texts[] = {{"sSupportLongPath", true, "no"}, {"a.b.c", true, "dotted"}, {"nEmpty", true, ""},
               {"a", false, nullptr}, {"a.b", false, nullptr}};
  for (const auto& c : texts) {
    std::string out = "untouched";
    EXPECT_EQ(c.found, registry.getString("FileSystemAgent", c.name, &out)) << c.name;
    // The marker is chosen before c.value is touched, because c.value is null for the absent names
    // and cannot be made into a string.
    EXPECT_EQ(c.found ? c.value : "untouched", out) << c.name;
  }

  // Yes, off and 1 are all understood as booleans. A word that is neither true nor false, such as
  // "maybe", counts as not found rather than as false.
  struct BoolCase {
    const char* name;
    bool found;
    bool value;
  } bools[] = {{"bOn", true, true}, {"bOff", true, false}, {"nDumpErrorControl", true, true},
               {"bOdd", false, false}, {"bMissing", false, false}};
  for (const auto& c : bools) {
    bool out = true;  // untouched marker: every absent case must leave it true
    EXPECT_EQ(c.found, registry.getBoolean("FileSystemAgent", c.name, &out)) << c.name;
    EXPECT_EQ(c.found ? c.value : true, out) << c.name;
  }
}

// No registry.ini is written, and the getters must answer as they do for an absent name: false,
// with the output left alone.
TEST(ConfigRegistry, MissingRegistryFileFindsNothing) {
  TempRoot root;
  std::string text = "untouched";
  unsigned long number = 5;
  EXPECT_FALSE(QXPlatformInfo().getString("FileSystemAgent", "x", &text));
  EXPECT_FALSE(QXPlatformInfo().getNumber("FileSystemAgent", "x", &number));
  EXPECT_EQ("untouched", text);
  EXPECT_EQ(5u, number);
}

// Each question reads the registry as it stands: what another process
// changed, however it changed it, is read at the next question, also when
// the earlier answer rests on a read a second or more old (one answered
// again while the file stands unchanged).
TEST(ConfigRegistry, ChangesOfAnotherProcessAreReadAtTheNextQuestion) {
  // Both texts are 10 bytes long, so a change from one to the other cannot be told by the file's
  // size.
  const std::string kOne = "[S]\nv = 1\n", kTwo = "[S]\nv = 2\n";
  enum Change { kInPlace, kReplaced, kRemoved, kMade };
  const struct {
    const char* name;
    Change change;
    const char* before;  // nullptr: not found
    const char* after;
  } cases[] = {
      {"rewritten in place, same size", kInPlace, "1", "2"},
      {"replaced by another file", kReplaced, "1", "2"},
      {"removed", kRemoved, "1", nullptr},
      {"made where there was none", kMade, nullptr, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    const std::string path = root.file("registry.ini");
    if (c.change != kMade) root.write("registry.ini", kOne);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Sleeps until 10 ms into the next second. At 0.3 s past a second this is 700000 + 10000
    // microseconds. The file was written before the clock was read, so its times then belong to an
    // earlier second than the reads that follow.
    usleep(static_cast<useconds_t>(1000000 - now.tv_nsec / 1000) + 10000);
    // The second question comes with the file unchanged and must give the same answer as the
    // first, whether the file is read again or not.
    for (int ask = 0; ask < 2; ++ask) {
      std::string value = "none";
      EXPECT_EQ(c.before != nullptr, QXPlatformInfo().getString("S", "v", &value));
      EXPECT_EQ(c.before != nullptr ? c.before : "none", value);
    }
    // The change is made in a child process, so nothing in the asking process can take note of it.
    // The lambda's result is the child's exit status, with 0 for a change that was made.
    const qxtest::ChildResult changed = qxtest::runInChild([&] {
      switch (c.change) {
        case kInPlace: {
          // "r+" does not truncate or replace the file. The same file keeps its size and only its
          // bytes differ, which is the hardest of these changes to notice.
          FILE* f = fopen(path.c_str(), "r+");
          const bool ok = f != nullptr && fputs(kTwo.c_str(), f) >= 0;
          // fclose stands before ok so that the file is closed even when fputs failed. Its result
          // counts because buffered text may reach the file only at the close.
          return f != nullptr && fclose(f) == 0 && ok ? 0 : 1;
        }
        case kReplaced:
        case kMade: {
          // The text is completed under another name and then renamed, so registry.ini becomes a
          // different file in one step. Where there was none, the same step creates it.
          FILE* f = fopen((path + ".new").c_str(), "w");
          const bool ok = f != nullptr && fputs(kTwo.c_str(), f) >= 0;
          return f != nullptr && fclose(f) == 0 && ok && rename((path + ".new").c_str(), path.c_str()) == 0 ? 0 : 1;
        }
        case kRemoved:
          return unlink(path.c_str()) == 0 ? 0 : 1;
      }
      return 1;
    });
    ASSERT_TRUE(changed.exited && changed.status == 0);
    std::string value = "none";
    EXPECT_EQ(c.after != nullptr, QXPlatformInfo().getString("S", "v", &value));
    EXPECT_EQ(c.after != nullptr ? c.after : "none", value);
  }
}

// An edit touches one line only. The existing value changes where it stands, a new name goes after
// the section's last entry and before the blank line that follows it, and a new section is added
// at the end after a blank line. Comments and other sections stay as they were.
TEST(ConfigRegistry, SetNumberReplacesValueAndKeepsTheRest) {
  TempRoot root;
  root.write("registry.ini", "# keep me\n[EventManager]\nmerrowChild_DEBUGMASK = 3\nother = x\n\n[Fernwork]\nA = 1\n");
  QXPlatformInfo registry;
  ASSERT_TRUE(registry.setNumber("EventManager", "merrowChild_DEBUGMASK", 8));
  ASSERT_TRUE(registry.setNumber("EventManager", "added", 9));
  ASSERT_TRUE(registry.setNumber("UnixFsTidewell", "fresh", 10));
  EXPECT_EQ("# keep me\n[EventManager]\nmerrowChild_DEBUGMASK = 8\nother = x\nadded = 9\n\n[Fernwork]\nA = 1\n"
            "\n[UnixFsTidewell]\nfresh = 10\n",
            qxtest::readText(root.file("registry.ini")));
  // Names that could not be read back are refused.
  EXPECT_FALSE(registry.setNumber("EventManager", "a=b", 1));
  EXPECT_FALSE(registry.setNumber("Event]Manager", "a", 1));
}

// The knob makes setNumber fail on request. The caller must see false, and the file must still
// hold the old value.
TEST(ConfigRegistry, RefusedSetNumberLeavesFileUnchanged) {
  TempRoot root;
  root.write("registry.ini", "[FileSystemAgent]\nn = 1\n");
  root.setKnobs("registry.setNumber = refuse\n");
  EXPECT_FALSE(QXPlatformInfo().setNumber("FileSystemAgent", "n", 2));
  EXPECT_EQ("[FileSystemAgent]\nn = 1\n", qxtest::readText(root.file("registry.ini")));
}

// Both processes add different names to the same section of one file. If setNumber read, changed
// and rewrote the file without keeping the other process out, one writer would drop names the
// other had just added.
TEST(ConfigRegistry, ConcurrentSetNumberFromTwoProcessesLosesNoUpdate) {
  TempRoot root;
  const int perProcess = 150;
  // Returns a code instead of using ASSERT macros, which need a function returning void, and so
  // that the forked process can pass the code on as its exit status: 1 for a refused write, 2 for
  // a value that did not read back.
  auto writer = [&](const char* prefix) {
    QXPlatformInfo registry;
    for (int i = 0; i < perProcess; ++i) {
      std::string name = std::string(prefix) + std::to_string(i);
      if (!registry.setNumber("FileSystemAgent", name.c_str(), i)) return 1;
      // Readers running beside the writers never see a partial file.
      unsigned long seen = 0;
      if (!registry.getNumber("FileSystemAgent", name.c_str(), &seen) || seen != static_cast<unsigned long>(i))
        return 2;
    }
    return 0;
  };
  pid_t other = fork();
  ASSERT_GE(other, 0);
  // _exit runs no destructors, so the child's copy of root is not destroyed while the parent still
  // works in the directory.
  if (other == 0) _exit(writer("b"));
  // The result is kept and checked only after waitpid, so the child is reaped even if this writer
  // failed.
  int rc = writer("a");
  int status = 0;
  ASSERT_EQ(other, waitpid(other, &status, 0));
  ASSERT_EQ(0, rc);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status));
  QXPlatformInfo registry;
  // Checked once both writers have ended: 300 names in all. The preset 9999 lies outside the
  // written range of 0 to 149.
  for (const char* prefix : {"a", "b"})
    for (int i = 0; i < perProcess; ++i) {
      unsigned long value = 9999;
      std::string name = std::string(prefix) + std::to_string(i);
      ASSERT_TRUE(registry.getNumber("FileSystemAgent", name.c_str(), &value)) << name;
      EXPECT_EQ(static_cast<unsigned long>(i), value);
    }
}

// A file without a PlatformType makes a valid client but not a valid media installation, type 2 is
// the reverse, and type 6 is both. The host and the role are judged separately: in the third case
// the host name is still given although the last error is the wrong role, and in the second the
// role is right but the missing host is the error.
TEST(ConfigInstallation, RolesAndManagementHostFollowPlatformFile) {
  TempRoot root;
  struct Case {
    const char* platformIni;  // null: no file
    bool clientInvalid, mediaInvalid;
    const char* host;  // null: none
    unsigned long clientError;
  } cases[] = {
      {nullptr, true, true, nullptr, QXPI_ERROR_NO_PLATFORM_FILE},
      {"[Platform]\nClientName = c1\n", false, true, nullptr, QXPI_ERROR_NO_MANAGEMENT_HOST},
      {"[Platform]\nPlatformType = 2\nManagementHost = mgr\n", true, false, "mgr", QXPI_ERROR_WRONG_ROLE},
      {"[Platform]\nPlatformType = 6\nManagementHost = mgr\n", false, false, "mgr", QXPI_ERROR_NONE},
  };
  for (const auto& c : cases) {
    ::unlink(root.file("platform.ini").c_str());
    if (c.platformIni) root.write("platform.ini", c.platformIni);
    // The objects are made after the case's platform.ini is in place, and anew for each case, so
    // no answer or error is carried over from the case before.
    QXPI_HiveClient client;
    QXPI_Spoolward media;
    EXPECT_EQ(c.clientInvalid, client.invalidQXPlatform()) << c.platformIni;
    EXPECT_EQ(c.mediaInvalid, media.invalidQXPlatform()) << c.platformIni;
    const char* host = client.getHelmsteaderHostName();
    if (c.host) {
      ASSERT_NE(nullptr, host);
      EXPECT_STREQ(c.host, host);
      EXPECT_STREQ(c.host, media.getHelmsteaderHostName());
    } else {
      EXPECT_EQ(nullptr, host);
    }
    EXPECT_EQ(c.clientError, client.getLastError()) << c.platformIni;
  }
}

TEST(ConfigInstallation, LocalClientAndDirectories) {
  TempRoot root;
  root.write("platform.ini", "[Platform]\nClientName = hostA\nClientId = 12\nAgentTypes = 29, 105\n");
  EXPECT_STREQ("hostA", QXPI_Focus::getFocusClientName(true));
  QXClient local(QXPI_Focus::getFocusClientName(true), false, 0);
  uint64_t id = 0;
  // No client file exists in this root, so the id 12 can only come from ClientId in platform.ini.
  ASSERT_EQ(0, local.getClientId(id, nullptr));
  EXPECT_EQ(12u, id);

  char buffer[1025];
  QXPI_HiveClient client;
  ASSERT_TRUE(client.getJobResultsDirectory("hostA", buffer, sizeof buffer));
  EXPECT_EQ(root.file("JobResults"), buffer);
  // Four bytes cannot hold the path. The refusal leaves an empty string in the buffer, unlike
  // GetSubclientDir, which leaves its buffer as it was.
  char tiny[4];
  EXPECT_FALSE(client.getJobResultsDirectory("hostA", tiny, sizeof tiny));
  EXPECT_STREQ("", tiny);
  EXPECT_EQ(QXPI_ERROR_BUFFER_TOO_SMALL, client.getLastError());

  // The result is 0 for a type listed under AgentTypes and 1 for one that is not: 105 is in "29,
  // 105" and 10 is not.
  EXPECT_EQ(0, QXPI_ApplicationAgentBase(105).invalidApplicationAgentType("hostA"));
  EXPECT_EQ(1, QXPI_ApplicationAgentBase(10).invalidApplicationAgentType("hostA"));
}

namespace {

// The application file shared by the tests below. It belongs to hivemark 2 and points to instance
// 4 and client hostA, whose own files a test must write if it needs them. The stream count is not
// a number on purpose, to show how a malformed value is reported.
const char* const kApp =
    "[Application]\nHivemarkId = 2\nAppType = 29\nInstanceId = 4\nClientName = hostA\n"
    "[Subclient]\nName = default\nGUID = 1234-abcd\nSetATime = yes\nReadBufferSizeInKB = 512\n"
    "DataBackupStreams = bad\n"
    "[BackupSet]\nName = defaultBackupSet\nSingleInstanceSilo = true\n"
    "[Content]\nPath = /data\nPath = /home/a b\n";

}  // namespace

TEST(ConfigObjects, MissingConfigurationGivesNullAndErrorText) {
  TempRoot root;
  root.write("platform.ini", "[Platform]\nClientName = hostA\n");
  root.write("config/app_7.ini", kApp);
  root.write("config/app_8.ini", "[Application]\nAppType = 29\n");  // no subclient, backup set, instance
  root.write("config/app_9.ini", "[Application]\nHivemarkId = 2\nAppType = 29\nClientName = ghost\n");

  struct Case {
    // The text is the hivemark, a colon and the application number. "3:7" finds app_7.ini but is
    // refused, because that file says HivemarkId = 2.
    const char* text;
    const char* expectInError;
  } missing[] = {
      {"2:99", "app_99.ini"},        // no file
      {"3:7", "hivemark"},            // another installation's application
      {"0:0", "names no application"},
      {"garbage", "no application ids"},
  };
  for (const auto& c : missing) {
    ApplicationId app(c.text);
    EXPECT_NE(0, app.getApplicationId()) << c.text;
    EXPECT_EQ(nullptr, app.getSubclient(nullptr)) << c.text;
    EXPECT_EQ(nullptr, app.getBackupSet(nullptr)) << c.text;
    EXPECT_EQ(nullptr, app.getInstance(nullptr)) << c.text;
    EXPECT_EQ(nullptr, app.getClient(nullptr)) << c.text;
    EXPECT_EQ(0u, app.getAppType()) << c.text;
    EXPECT_NE(0, app.getLastError()) << c.text;
    EXPECT_NE(std::string::npos, std::string(app.getErrorString()).find(c.expectInError))
        << c.text << ": " << app.getErrorString();
  }

  // app_8.ini has no HivemarkId and is still accepted for hivemark 2, so only a differing id is
  // refused. The application itself is valid, and each missing part shows up when it is asked for.
  // The error text belongs to the latest failure, which is why it is checked right after each
  // call.
  ApplicationId partial(2, 8);
  EXPECT_EQ(0, partial.getApplicationId());
  EXPECT_EQ(29u, partial.getAppType());
  EXPECT_EQ(nullptr, partial.getSubclient(nullptr));
  EXPECT_NE(std::string::npos, std::string(partial.getErrorString()).find("[Subclient]"));
  EXPECT_EQ(nullptr, partial.getBackupSet(nullptr));
  EXPECT_NE(std::string::npos, std::string(partial.getErrorString()).find("[BackupSet]"));
  EXPECT_EQ(nullptr, partial.getInstance(nullptr));
  EXPECT_NE(std::string::npos, std::string(partial.getErrorString()).find("no instance"));

  ApplicationId withInstance(2, 7);  // names instance 4, which has no file
  EXPECT_EQ(nullptr, withInstance.getInstance(nullptr));
  EXPECT_NE(std::string::npos, std::string(withInstance.getErrorString()).find("instance_4.ini"));

  // The application loads although its client has no file. The failure comes only from getClient,
  // and its text names the file that was looked for.
  ApplicationId ghostClient(2, 9);
  EXPECT_EQ(nullptr, ghostClient.getClient(nullptr));
  EXPECT_NE(std::string::npos, std::string(ghostClient.getErrorString()).find("client_ghost.ini"));
  EXPECT_FALSE(QXClient(uint64_t(77)).valid());
}

TEST(ConfigObjects, PropertiesReadTheApplicationFile) {
  TempRoot root;
  root.write("platform.ini", "[Platform]\nClientName = hostA\nClientId = 3\n");
  root.write("config/app_7.ini", kApp);
  root.write("config/instance_4.ini", "[Instance]\nType = 3\nSnapEngine = 0x20\n");
  root.write("config/client_hostA.ini", "[Client]\nOSId = 41\n[ClientProperties]\nOpenVMSProxyClientId = 5\n");
  // This client is later looked up by number, so it is the Id inside the file that must match
  // OpenVMSProxyClientId, not the file's name.
  root.write("config/client_proxy.ini", "[Client]\nId = 5\nHostName = proxy.example\n");

  ApplicationId app("2:7");
  Subclient* subclient = app.getSubclient(nullptr);
  ASSERT_NE(nullptr, subclient);
  std::string text;
  EXPECT_EQ(0, subclient->getGUIDStr(text, nullptr));
  EXPECT_EQ("1234-abcd", text);
  bool flag = false;
  EXPECT_EQ(0, subclient->getSetATime(flag, nullptr));
  EXPECT_TRUE(flag);
  uint64_t size = 0;
  EXPECT_EQ(0, subclient->getReadBufferSizeInKiloBytes(size, nullptr));
  EXPECT_EQ(512u, size);
  // Absent: the default with success; malformed: an error and the value untouched.
  flag = true;
  // The flag was set to true just before, so reading false shows that the default was really
  // written.
  EXPECT_EQ(0, subclient->getUseBlockLevelBackup(flag, nullptr));
  EXPECT_FALSE(flag);
  int streams = -7;
  EXPECT_EQ(QXCFG_BAD_VALUE, subclient->getDataBackupStreams(streams, nullptr));
  EXPECT_EQ(-7, streams);
  // The two ends of the range come from two separate calls, so getBackupContent has to hand out
  // the same container each time. Both Path lines are kept, in file order, and the blank inside
  // "/home/a b" survives.
  std::vector<std::string> content(subclient->getBackupContent().begin(), subclient->getBackupContent().end());
  EXPECT_EQ((std::vector<std::string>{"/data", "/home/a b"}), content);

  BackupSet* set = app.getBackupSet(nullptr);
  ASSERT_NE(nullptr, set);
  EXPECT_EQ(0, set->hasSingleInstanceSilo(flag, nullptr));
  EXPECT_TRUE(flag);

  Instance* instance = app.getInstance(nullptr);
  ASSERT_NE(nullptr, instance);
  unsigned long engine = 0;
  EXPECT_EQ(0, instance->getSnapEngine(engine, nullptr));
  EXPECT_EQ(0x20u, engine);
  int type = 0;
  // Opened directly by instance number, without an application, and reads the same instance_4.ini.
  EXPECT_EQ(0, CloudAppsInstance(4).getInstanceType(type, nullptr));
  EXPECT_EQ(3, type);

  QXClient* client = app.getClient(nullptr);
  ASSERT_NE(nullptr, client);
  unsigned int os = 0;
  EXPECT_EQ(0, client->getOSId(os, nullptr));
  EXPECT_EQ(41u, os);
  ClientProperties* properties = client->getClientProperties(nullptr);
  ASSERT_NE(nullptr, properties);
  uint64_t proxyId = 0;
  EXPECT_EQ(0, properties->getOpenVMSProxyClientId(proxyId, nullptr));
  QXClient proxy(proxyId);
  ASSERT_TRUE(proxy.valid()) << proxy.getErrorString();
  EXPECT_EQ(0, proxy.getNetworkHostname(text, nullptr));
  EXPECT_EQ("proxy.example", text);
  EXPECT_EQ(nullptr, proxy.getClientProperties(nullptr));  // its file has no [ClientProperties]

  // Copies share what was handed out.
  ApplicationId copy = app;
  EXPECT_EQ(subclient, copy.getSubclient(nullptr));
}

// The class of the object behind the Subclient pointer is chosen from the application file. Types
// 61, 104 and 5 decide it alone, while type 29 gives a DistributedSubclient only when ClusterType
// is present, as the last two cases show.
TEST(ConfigObjects, SubclientKindFollowsApplicationType) {
  TempRoot root;
  struct Case {
    const char* appFile;
    bool oracle, mysql, sybase, distributed;
  } cases[] = {
      {"[Application]\nAppType = 61\n[Subclient]\n", true, false, false, false},
      {"[Application]\nAppType = 104\n[Subclient]\n", false, true, false, false},
      {"[Application]\nAppType = 5\n[Subclient]\n", false, false, true, false},
      {"[Application]\nAppType = 29\n[Subclient]\nClusterType = 3\n", false, false, false, true},
      {"[Application]\nAppType = 29\n[Subclient]\n", false, false, false, false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so the new ApplicationId must read it afresh and not
    // reuse what the previous case loaded.
    root.write("config/app_5.ini", c.appFile);
    ApplicationId app(2, 5);
    Subclient* subclient = app.getSubclient(nullptr);
    ASSERT_NE(nullptr, subclient) << c.appFile;
    EXPECT_EQ(c.oracle, dynamic_cast<OracleBackpack*>(subclient) != nullptr) << c.appFile;
    EXPECT_EQ(c.mysql, dynamic_cast<MySqlSubclient*>(subclient) != nullptr) << c.appFile;
    EXPECT_EQ(c.sybase, dynamic_cast<SybaseSubclient*>(subclient) != nullptr) << c.appFile;
    auto* distributed = dynamic_cast<DistributedSubclient*>(subclient);
    EXPECT_EQ(c.distributed, distributed != nullptr) << c.appFile;
    int cluster = 0;
    if (distributed) {
      EXPECT_EQ(0, distributed->getClusterType(1, cluster, nullptr));
      EXPECT_EQ(3, cluster);
    }
  }
}

TEST(ConfigObjects, SettersPersistForLaterObjects) {
  TempRoot root;
  root.write("config/app_7.ini", kApp);
  root.write("config/instance_4.ini", "[Instance]\n# PostgreSQL instance\nLastSyncTime = 5\n");
  {
    // These objects live only in this inner block. What is read after it comes from new objects,
    // so the values must have reached the files.
    ApplicationId app(2, 7);
    ASSERT_NE(nullptr, app.getInstance(nullptr));
    EXPECT_EQ(0, app.getInstance(nullptr)->setLastSyncTime(1, nullptr));
    EXPECT_EQ(0, app.getInstance(nullptr)->setProperty("pgDataDir", "/var/lib/pg data"));
    // A value takes one line of the file, so one with a line break is refused. Further down the
    // name "bad" is shown to have no value, so nothing of it was stored.
    EXPECT_EQ(QXCFG_BAD_VALUE, app.getInstance(nullptr)->setProperty("bad", "two\nlines"));
    std::string refTime;
    Subclient* subclient = app.getSubclient(nullptr);
    ASSERT_EQ(0, subclient->setProperty("BkpRefTime", "<ref/>"));
    ASSERT_EQ(0, subclient->copyBkpRefTime(refTime, false, false, nullptr));
    EXPECT_EQ("<ref/>", refTime);
  }
  Instance later(4);
  std::string text;
  EXPECT_EQ(0, later.getProperty("LastSyncTime", text));
  EXPECT_EQ("1", text);
  EXPECT_EQ(0, later.getProperty("pgDataDir", text));
  EXPECT_EQ("/var/lib/pg data", text);
  EXPECT_EQ(QXCFG_NO_VALUE, later.getProperty("bad", text));
  EXPECT_NE(std::string::npos, qxtest::readText(root.file("config/instance_4.ini")).find("# PostgreSQL instance"));

  Subclient subclient(7);
  // Removing the reference time is seen by another Subclient object for the same application.
  // Reading it then succeeds with an empty text rather than failing.
  EXPECT_EQ(0, subclient.removeBkpRefTime(false, true, nullptr));
  EXPECT_EQ(0, Subclient(7).copyBkpRefTime(text, false, false, nullptr));
  EXPECT_EQ("", text);
}

TEST(ConfigSubclientFiles, LookupNamesTheSubclientFiles) {
  TempRoot root;
  root.write("platform.ini", "[Platform]\nClientName = hostA\n");
  root.write("config/app_7.ini", kApp);
  subclientFiles files;
  // currentDirchange points into the record itself. The lookup fills the path fields but must
  // leave this pointer and extra2 alone, so both get recognisable values first.
  files.currentDirchange = files.dirchangeIncr;
  std::strcpy(files.extra2, "kept");
  ASSERT_EQ(0, GetSubclientDirAndFilesUsingClientName(2, 7, "hostA", &files, 1, nullptr));
  // Without a status directory the path is built from the job results directory, then the
  // hivemark, then the application: JobResults/QX_JobResults/2/7.
  const std::string dir = root.file("JobResults/QX_JobResults/2/7");
  EXPECT_EQ(dir, files.subclientDir);
  struct Field {
    const char* value;
    const char* name;
  } fields[] = {{files.collect, "CollectTot.qxf"}, {files.filter, "FilterTot.qxf"},
                {files.dirchangeFull, "DCTot.qxf"}, {files.dirchangeIncr, "DCInc.qxf"},
                {files.dirchangeTmp, "DCTmp.qxf"}, {files.failures, "Failures.qxf"}};
  for (const auto& f : fields) EXPECT_EQ(dir + "/" + f.name, f.value);
  EXPECT_EQ(0, access(dir.c_str(), F_OK)) << "the directory is created";
  EXPECT_EQ(files.dirchangeIncr, files.currentDirchange);
  EXPECT_STREQ("kept", files.extra2);

  // A status directory given by the caller takes the place of the job results path. With 2 instead
  // of 1 as the fourth argument, the collect file is CollectInc.qxf rather than CollectTot.qxf.
  ASSERT_EQ(0, GetSubclientDirAndFiles(2, 7, &files, 2, root.file("status").c_str()));
  EXPECT_EQ(root.file("status"), files.subclientDir);
  EXPECT_EQ(root.file("status/CollectInc.qxf"), files.collect);
}

TEST(ConfigSubclientFiles, SubclientDirFollowsTheLookupRule) {
  TempRoot root;
  root.write("platform.ini", "[Platform]\nClientName = hostA\n");
  root.write("config/app_7.ini", kApp);
  subclientFiles files;
  ASSERT_EQ(0, GetSubclientDirAndFiles(2, 7, &files, 1, nullptr));
  char dir[1025] = "previous";
  ASSERT_EQ(0, GetSubclientDir(2, 7, dir, sizeof dir));
  // GetSubclientDir must give the very directory that the full lookup puts in its record, so
  // callers can use either one.
  EXPECT_STREQ(files.subclientDir, dir);

  // Unknown application, or a buffer too small for the path: refused, the
  // buffer as it was.
  char small[8] = "before";
  EXPECT_EQ(-1, GetSubclientDir(2, 7, small, sizeof small));
  EXPECT_STREQ("before", small);
  EXPECT_EQ(-1, GetSubclientDir(2, 99, dir, sizeof dir));
  EXPECT_STREQ(files.subclientDir, dir);
}

TEST(ConfigSubclientFiles, FailedLookupLeavesRecordUnchanged) {
  TempRoot root;
  root.write("config/app_7.ini", kApp);
  // The directory fits its field, the names of its files do not.
  std::string longDir = root.path();
  while (longDir.size() < 1015) longDir += "/" + std::string(std::min<size_t>(200, 1014 - longDir.size()), 'd');
  // The loop above ends at exactly 1015 characters for a shorter root path, in components of at
  // most 200. From 30 the length goes 231, 432, 633, 834, and then 180 more letters and a slash
  // make 1015. "/CollectTot.qxf" would bring that to 1030.
  struct Case {
    unsigned long hivemark, app;
    const char* client;
    const char* statusDir;
  } cases[] = {
      {2, 99, "hostA", nullptr},          // unknown application
      {2, 7, "", nullptr},                // no client name
      {2, 7, "hostA", longDir.c_str()},   // paths too long for their fields
  };
  for (const auto& c : cases) {
    subclientFiles files, before;
    std::strcpy(files.collect, "previous");
    // Copied as raw bytes because memcmp below also compares any padding between the fields, which
    // an ordinary assignment need not copy. The comparison covers the whole record, so even a
    // partly filled path is noticed.
    std::memcpy(&before, &files, sizeof files);
    EXPECT_EQ(-1, GetSubclientDirAndFilesUsingClientName(c.hivemark, c.app, c.client, &files, 1, c.statusDir));
    EXPECT_EQ(0, std::memcmp(&before, &files, sizeof files));
  }
}

// The text is host*second*number1*number2, where everything after the host may be left out. A
// missing or empty second part takes the host's name, so "host**7" gives host, host and 7, and
// missing numbers become 0.
TEST(ConfigHostNames, DemangleSplitsTheHostNameText) {
  struct Case {
    const char* text;
    const char* host;
    const char* second;
    int number1, number2;
  } cases[] = {
      {"client1", "client1", "client1", 0, 0},
      {"host*x*1", "host", "x", 1, 0},
      {"host*idx*3*4", "host", "idx", 3, 4},
      {"host**7", "host", "host", 7, 0},
  };
  for (const Case& c : cases) {
    std::string host = "?", second = "?";
    int number1 = -1, number2 = -1;
    ASSERT_EQ(0, DemangleHostName(c.text, host, second, number1, number2)) << c.text;
    EXPECT_EQ(c.host, host) << c.text;
    EXPECT_EQ(c.second, second) << c.text;
    EXPECT_EQ(c.number1, number1) << c.text;
    EXPECT_EQ(c.number2, number2) << c.text;
  }
  std::string host = "kept", second = "kept";
  int number1 = 5, number2 = 6;
  // Empty and null texts are both refused, and the values the caller had must remain.
  EXPECT_EQ(-1, DemangleHostName("", host, second, number1, number2));
  EXPECT_EQ(-1, DemangleHostName(nullptr, host, second, number1, number2));
  EXPECT_EQ("kept", host);
  EXPECT_EQ(5, number1);
}

TEST(ConfigAppType, ProcessApplicationTypeIsZeroUntilSet) {
  EXPECT_EQ(0ul, GetAppType());
  qx::setProcessAppType(29);
  EXPECT_EQ(29ul, GetAppType());
  // The type is state of the whole process. Without this reset, running the test again in the same
  // process would fail at its first line.
  qx::setProcessAppType(0);
}

TEST(ConfigErrorRules, RulesAreFoundByTheEntitysClientAndTheApplicationType) {
  TempRoot root;
  const std::string rules = "<msg family=\"30\" type=\"354\"></msg>";
  root.write("config/errorrules_7_29.xml", rules + "\n");
  QxEntities::GenericEntity entity;
  // The value under 17, 47 supplies the client: here 7, which together with application type 29
  // selects errorrules_7_29.xml. The entity below that has only the value under 0, 0 is refused as
  // having no client.
  entity.setint64(17, 47, 7);
  entity.setint64(0, 0, 3);

  std::string text = "untouched";
  App_JobErrorControlManager manager;
  EXPECT_EQ(QXCFG_OK, manager.getJobErrorRules(entity.serialize(), 29, text, 1));
  EXPECT_EQ(rules, text);  // without the file's line end

  struct Case {
    const char* name;
    std::string entity;
    unsigned long appType;
    int result;
  };
  QxEntities::GenericEntity otherClient, noClient;
  otherClient.setint64(17, 47, 8);
  noClient.setint64(0, 0, 3);
  // Two kinds of failure are kept apart. QXCFG_NOT_FOUND means the client was read but no rules
  // file matches it and the type, while QXCFG_BAD_ID means no client could be taken from the text
  // at all.
  const Case misses[] = {
      {"other application type", entity.serialize(), 30, QXCFG_NOT_FOUND},
      {"other client", otherClient.serialize(), 29, QXCFG_NOT_FOUND},
      {"entity without a client", noClient.serialize(), 29, QXCFG_BAD_ID},
      {"not an entity", "<msg family=\"30\" type=\"354\"></msg>", 29, QXCFG_BAD_ID},
      {"not a message", "7", 29, QXCFG_BAD_ID},
  };
  for (const Case& c : misses) {
    SCOPED_TRACE(c.name);
    // A new manager for each case, so the error text checked at the end cannot be left over from
    // an earlier failure.
    App_JobErrorControlManager m;
    std::string out = "untouched";
    EXPECT_EQ(c.result, m.getJobErrorRules(c.entity, c.appType, out, 1));
    EXPECT_EQ("untouched", out);
    EXPECT_STRNE("", m.getLastErrorString());
  }
}
