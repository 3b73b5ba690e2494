/*
 * Checks the PostgreSQL helpers in three groups. The text helpers for versions, hosts, command
 * lines, paths and configuration files run on tables of input and expected output. The command
 * helpers start real child processes and compare exit codes and captured output. The last tests
 * need a live server, where they feed quoted text and generated WAL queries through ExecutePostgre
 * and read parameters through libpqInterface. Output arguments often start with a stale value,
 * which shows whether a helper replaces them or leaves them alone.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kit.h"
#include "pgaccess/execute_postgre.h"
#include "pgserver.h"
#include "qx/postgres.h"

namespace {

// The expected value is the sign of the comparison: -1 when version is below threshold, 0 when
// equal, 1 when above.
struct VersionCase {
  const char* version;
  const char* threshold;
  int expected;
};

// Parts compare as numbers, so 9.6.24 is below 10.0 although the character 9 sorts after 1. Only
// the first two parts count, which makes 9.2.1 equal to 9.2, and a missing second part counts as
// zero, so 10 equals 10.0. Words before the number are skipped, and an empty text is below 9.2.
TEST(PGCommonVersions, VersionTextsCompareByTheirLeadingNumber) {
  const VersionCase cases[] = {
      {"15.18 (Debian 15.18-0+deb12u1)", "12.0", 1},
      {"15.18 (Debian 15.18-0+deb12u1)", "15.18", 0},
      {"9.6.24", "10.0", -1},
      {"9.6.24", "9.2", 1},
      {"9.2.1", "9.2", 0},
      {"10", "10.0", 0},
      {"11.0", "11.0", 0},
      {"16beta1", "11.0", 1},
      {"PostgreSQL 9.1.3 on x86_64-pc-linux-gnu", "9.2", -1},
      {"12.3", "9.2", 1},
      {"", "9.2", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, PGCommon::PGMajorCompareVersion(c.version, c.threshold, ".")) << c.version << " vs "
                                                                                         << c.threshold;
  // The border for an old server lies between 8.0.26 and 8.1.
  EXPECT_TRUE(PGCommon::IsOldPGVersion("8.0.26"));
  EXPECT_FALSE(PGCommon::IsOldPGVersion("8.1"));
  EXPECT_FALSE(PGCommon::IsOldPGVersion("15.18 (Debian 15.18-0+deb12u1)"));
}

// A text of digits alone is a port and any other text without a colon is a host. An IPv6 address
// has several colons, so ::1 is taken whole as a host, and a port can follow it only after
// brackets.
TEST(PGCommonText, HostAndPortSplitIntoTheirParts) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
  } cases[] = {
      {"5432", "", "5432"},          {" 5433 ", "", "5433"},        {"dbhost:5434", "dbhost", "5434"},
      {"10.1.2.3:6000", "10.1.2.3", "6000"}, {"dbhost", "dbhost", ""}, {"[::1]:5435", "::1", "5435"},
      {"::1", "::1", ""},            {"", "", ""},
  };
  for (const auto& c : cases) {
    // A part missing from the text must come back empty, not keep what the caller's string held.
    std::string host = "stale", port = "stale";
    PGCommon::ParseHostAndPort(c.text, host, port);
    EXPECT_EQ(c.host, host) << c.text;
    EXPECT_EQ(c.port, port) << c.text;
  }
  // An address is returned as it is, and a name that can't be resolved comes back unchanged. The
  // invalid top-level domain is reserved, so that lookup isn't expected to find a host.
  EXPECT_EQ("127.0.0.1", PGCommon::ConvertHostToIP("127.0.0.1"));
  EXPECT_EQ("127.0.0.1", PGCommon::ConvertHostToIP("localhost"));
  EXPECT_EQ("no.such.host.invalid", PGCommon::ConvertHostToIP("no.such.host.invalid"));
}

// Adjacent quoted pieces join into one word, so 'c'"d" gives cd, and an empty pair of quotes still
// makes one empty word. Inside double quotes a backslash escapes a quote or a dollar sign. Shell
// operators and variables are ordinary text.
TEST(PGCommonText, CommandLinesSplitLikeASimpleShellCommandWithoutExpansion) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> words;
  } cases[] = {
      {"psql -c 'SELECT 1'", true, {"psql", "-c", "SELECT 1"}},
      {"  a   b\tc ", true, {"a", "b", "c"}},
      {"-d \"we'ird db\"", true, {"-d", "we'ird db"}},
      {"x \"q\\\"uote \\$HOME\"", true, {"x", "q\"uote $HOME"}},
      {"a\\ b 'c'\"d\"", true, {"a b", "cd"}},
      {"$HOME ; rm `x` > f", true, {"$HOME", ";", "rm", "`x`", ">", "f"}},
      {"''", true, {""}},
      {"open 'quote", false, {}},
      {"open \"quote", false, {}},
      {"trailing \\", false, {}},
  };
  for (const auto& c : cases) {
    // On an unclosed quote or a trailing backslash the words must be emptied, so a caller can't
    // run part of a command.
    std::vector<std::string> words = {"stale"};
    EXPECT_EQ(c.ok, PGCommon::SplitCommandLine(c.text, words)) << c.text;
    EXPECT_EQ(c.words, words) << c.text;
  }
}

// Repeated slashes, single-dot components, a trailing slash and surrounding blanks go away, while
// the root keeps its one slash. A double-dot component stays, since dropping /a/.. would name
// another directory if /a were a symbolic link. A name that merely begins with a dot is kept too.
TEST(PGCommonText, DirectoryPathsAreNormalised) {
  const std::pair<const char*, const char*> cases[] = {
      {"/var/lib/pg/", "/var/lib/pg"}, {"//var//lib///pg", "/var/lib/pg"}, {"/var/./lib/.", "/var/lib"},
      {"/", "/"},                      {" /data/ ", "/data"},             {"/a/../b", "/a/../b"},
      {"/a/.b/", "/a/.b"},
  };
  for (const auto& c : cases) {
    std::string path = c.first;
    PGCommon::FixDirPath(path);
    EXPECT_EQ(c.second, path) << c.first;
  }
}

// The name must match whole, so data_directory_x and a commented line are passed over. The equals
// sign may be missing, and a doubled quote inside quotes stands for one. A line whose quote never
// closes is skipped and the search goes on to the next line.
TEST(PGCommonText, TokenIsReadFromAConfigurationStyleFile) {
  const struct {
    const char* file;
    int rc;
    const char* value;
  } cases[] = {
      {"# data_directory = '/commented'\ndata_directory_x = '/wrong'\n  data_directory = '/srv/pg data'  # here\n", 0,
       "/srv/pg data"},
      // Quotes first, then comments: a '#' inside quotes is part of the value.
      {"data_directory = '/srv/pg#15/main'\n", 0, "/srv/pg#15/main"},
      {"data_directory='/srv/it''s' # note\n", 0, "/srv/it's"},
      {"data_directory = /srv/plain#comment\n", 0, "/srv/plain"},
      {"data_directory\t/srv/tab\n", 0, "/srv/tab"},
      {"data_directory = '/srv/never closed\ndata_directory = '/srv/next'\n", 0, "/srv/next"},
      {"hba_file = '/etc/hba'\n", -1, "unchanged"},
  };
  for (const auto& c : cases) {
    qxtest::TempDir dir;
    const std::string path = dir.file("conf");
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs(c.file, f);
    fclose(f);
    f = fopen(path.c_str(), "r");
    // When the name isn't found the result is -1 and this value has to survive.
    std::string value = "unchanged";
    EXPECT_EQ(c.rc, PGCommon::ReadTokenFromFile(f, "data_directory", &value)) << c.file;
    EXPECT_EQ(c.value, value) << c.file;
    // The helper reads from the stream but leaves it open, so closing it is the caller's job.
    fclose(f);
  }
}

// Encrypts and decrypts texts up to the buffer's limit: 1025 bytes hold 1024 characters and the
// terminating null, so 1024 x's just fit. The 1025 y's at the end need one byte more and are
// refused.
TEST(PGCommonPassword, StoredFormDecodesAndBadFormsAreRefused) {
  QXPassword pw(0);
  const std::string plains[] = {"secret", "pw'with space", "\xc3\xa9t\xc3\xa9", "", std::string(1024, 'x')};
  for (const std::string& plain : plains) {
    std::string stored = pw.encrypt(plain);
    char buffer[1025] = {0};
    ASSERT_EQ(1, pw.decrypt(stored.c_str(), buffer, sizeof buffer)) << stored;
    EXPECT_EQ(plain, buffer);
  }
  char buffer[1025] = {0};
  // An empty stored text is accepted as a password that is empty, unlike the malformed texts
  // below.
  EXPECT_EQ(1, pw.decrypt("", buffer, sizeof buffer));
  for (const char* bad : {"secret", "qx1:abc", "qx1:zz", "qx2:00"}) {
    // Clearing the buffer first makes the check on its first byte show that a refused form left no
    // text behind.
    memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(0, pw.decrypt(bad, buffer, sizeof buffer)) << bad;
    EXPECT_EQ('\0', buffer[0]);
  }
  // Too long for the buffer: refused, never cut short.
  std::string stored = pw.encrypt(std::string(1025, 'y'));
  EXPECT_EQ(0, pw.decrypt(stored.c_str(), buffer, sizeof buffer));
}

// PGLastError records the text it is given, and with a null argument it only returns the recorded
// one, null if there is none. Text and code outlive the test within the process, hence the reset
// at both ends.
TEST(PGCommonLastError, RecordsTextAndCode) {
  ResetPGLastErrorForTests();
  EXPECT_EQ(nullptr, PGLastError(nullptr));
  EXPECT_EQ(0, GetPGLastErrCode());
  PGLastError("Failed to connect to PostgreSQL server");
  SetPGLastErrCode(2);
  ASSERT_NE(nullptr, PGLastError(nullptr));
  EXPECT_STREQ("Failed to connect to PostgreSQL server", PGLastError(nullptr));
  EXPECT_EQ(2, GetPGLastErrCode());
  ResetPGLastErrorForTests();
}

// GetPGJobResultsDir also creates the directory it names, as the stat right after it shows.
TEST(PGCommonFiles, LogBackupListFileIsNamedAndCleanedUp) {
  qxtest::TempRoot root;
  const std::string dir = PGCommon::GetPGJobResultsDir(2, 1234);
  struct stat st;
  ASSERT_EQ(0, stat(dir.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  std::string name;
  EXPECT_EQ(0, PGCommon::GenerateLogBackupFile(dir, 1234, &name));
  EXPECT_EQ(dir + "/PGLogBackupList_1234.qxf", name);
  // The write helper takes a path relative to the temporary root, so the root's path and the slash
  // after it are cut from the absolute name.
  root.write(name.substr(root.path().size() + 1), "000000010000000000000003\n");
  EXPECT_EQ(0, PGCommon::CleanUpLogFileForPG8(dir, 1234));
  EXPECT_NE(0, stat(name.c_str(), &st));
  // Cleaning up a second time finds no file and still succeeds.
  EXPECT_EQ(0, PGCommon::CleanUpLogFileForPG8(dir, 1234));
}

// The result is the program's exit status, or -1 when it can't be started or its command line
// doesn't split. RunUnixCommandErrorOutputInFile drops the newline that echo adds to the error
// text, while RunProgram returns it as written.
TEST(PGCommonCommands, CommandRunsWithoutAShellAndReturnsItsErrorOutput) {
  qxtest::TempDir dir;
  std::string error;
  // The argument reaches the program as one word, nothing expanded.
  EXPECT_EQ(2, PGCommon::RunUnixCommandErrorOutputInFile("/bin/sh -c 'echo \"$1\" >&2; exit 2' sh 'a;b $HOME `x`'",
                                                         dir.path(), "pg_dump", error));
  EXPECT_EQ("a;b $HOME `x`", error);
  // A quiet command must empty the error text left from the call before.
  EXPECT_EQ(0, PGCommon::RunUnixCommandErrorOutputInFile("/bin/true", dir.path(), "pg_dump", error));
  EXPECT_EQ("", error);
  EXPECT_EQ(-1, PGCommon::RunUnixCommandErrorOutputInFile("/no/such/tool", dir.path(), "pg_dump", error));
  EXPECT_NE(std::string::npos, error.find("/no/such/tool")) << error;
  EXPECT_EQ(-1, PGCommon::RunUnixCommandErrorOutputInFile("/bin/true 'open", dir.path(), "pg_dump", error));
  // The error files are gone.
  std::string listing;
  // The -A option also lists names beginning with a dot, so a hidden leftover would show up as
  // well.
  EXPECT_EQ(0, PGCommon::RunProgram({"/bin/ls", "-A", dir.path()}, {}, &listing, &error));
  EXPECT_EQ("", listing);

  std::string out;
  // The second argument adds variables to the child's environment. The value with a blank and a
  // quote must arrive in one piece, and standard output and error output are kept apart.
  EXPECT_EQ(3, PGCommon::RunProgram({"/bin/sh", "-c", "printf %s \"$QX_V\"; echo oops >&2; exit 3"},
                                    {"QX_V=a b'c"}, &out, &error));
  EXPECT_EQ("a b'c", out);
  EXPECT_EQ("oops\n", error);
}

TEST(PGCommonCommands, StandardInputComesFromTheNamedFileOrPipe) {
  qxtest::TempDir dir;
  // Copies standard input to error output, the one stream the helper hands back, so the test can
  // see what the child read.
  const std::vector<std::string> echoInput = {"/bin/sh", "-c", "cat >&2; exit 1"};
  std::string error;
  FILE* f = fopen(dir.file("in").c_str(), "w");
  ASSERT_NE(nullptr, f);
  fputs("from a file", f);
  fclose(f);
  EXPECT_EQ(1, PGCommon::RunUnixCommandErrorOutputInFile(echoInput, dir.path(), "t", error, dir.file("in")));
  EXPECT_EQ("from a file", error);

  // A named pipe is opened once, when its writer comes, and read whole.
  ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
  // Opening a named pipe for writing waits until a reader opens it, so the writer needs a thread
  // of its own; in this thread it would block before the command was started.
  std::thread writer([&] {
    int fd = open(dir.file("fifo").c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string text(100000, 'p');
    // The text is larger than a Linux pipe holds by default, 65536 bytes, so the write has to wait
    // for the reader, and one call may take only part of it.
    for (size_t at = 0; at < text.size();) {
      ssize_t n = write(fd, text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    // Closing the only writing end gives cat its end of file; without it the command would not
    // finish.
    close(fd);
  });
  EXPECT_EQ(1, PGCommon::RunUnixCommandErrorOutputInFile(echoInput, dir.path(), "t", error, dir.file("fifo")));
  // The thread uses dir by reference, so it has to end before the test leaves this scope.
  writer.join();
  EXPECT_EQ(std::string(100000, 'p'), error);

  // A missing input runs nothing.
  EXPECT_EQ(-1, PGCommon::RunUnixCommandErrorOutputInFile({"/bin/sh", "-c", "touch \"$0\"", dir.file("ran")},
                                                          dir.path(), "t", error, dir.file("absent")));
  EXPECT_NE(std::string::npos, error.find(dir.file("absent"))) << error;
  struct stat st;
  // The command would have created this file, so its absence shows that the child was not started.
  EXPECT_NE(0, stat(dir.file("ran").c_str(), &st));
}

TEST(PGCommonCommands, ErrorOutputIsKeptWhenThisProcessRunsWithoutStandardDescriptors) {
  qxtest::TempDir dir;
  // Closed descriptors 0 to 2 are handed out again to the error file and
  // pipes; the child must still get each on its own place.
  auto result = qxtest::runInChild([&] {
    // The descriptors are closed in a child process, so the test program keeps its own output.
    close(0);
    close(1);
    close(2);
    std::string error, out;
    // Each check sets its own bit and the sum becomes the child's exit status: 1 for the error
    // file, 2 for the pipes, 3 for both.
    int failures = 0;
    if (PGCommon::RunUnixCommandErrorOutputInFile("/bin/sh -c 'echo e1 >&2; exit 1'", dir.path(), "t", error) != 1 ||
        error != "e1")
      failures |= 1;
    if (PGCommon::RunProgram({"/bin/sh", "-c", "echo o; echo e2 >&2"}, {}, &out, &error) != 0 || out != "o\n" ||
        error != "e2\n")
      failures |= 2;
    return failures;
  });
  // Tells an ordinary exit from a child ended by a signal, whose status would not carry the bits.
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(0, result.status);
}

// Each text goes to the server twice in one statement, as a literal and as the column's name, and
// the value is read back. A quoting mistake would give a syntax error or a changed value.
TEST(PGCommonText, QuotedLiteralsAndIdentifiersReachTheServerUnchanged) {
  QX_REQUIRE_PGSERVER();
  const qxtest::PgServer& s = *qxtest::pgServer();
  ExecutePostgre exepg;
  ASSERT_EQ(0, exepg.init("", s.binDir, s.user, s.password, s.database, s.host, s.port));
  const std::string texts[] = {"plain", "it's", "back\\slash", "both ' and \\", "semi; DROP TABLE x; --", "\"dq\""};
  for (const auto& t : texts) {
    ASSERT_EQ(0, exepg.postgre_Query("SELECT " + PGCommon::QuoteLiteral(t) + " AS " + PGCommon::QuoteIdentifier(t)))
        << t;
    std::vector<std::string> col;
    exepg.getCol(0, col);
    // Two entries are the filler at index 0 and the one value.
    ASSERT_EQ(2u, col.size());
    EXPECT_EQ(t, col[1]);
  }
}

TEST(PGCommonQueries, WalQueriesRunOnTheServer) {
  QX_REQUIRE_PGSERVER();
  const qxtest::PgServer& s = *qxtest::pgServer();
  ExecutePostgre exepg;
  ASSERT_EQ(0, exepg.init("", s.binDir, s.user, s.password, s.database, s.host, s.port));
  std::vector<std::string> col;
  // With the default segment size of 16 MB, hexadecimal 1000000, position 3000028 lies in segment
  // 3. The first eight digits of the file name are the timeline, here 1.
  ASSERT_EQ(0, exepg.postgre_Query(PGCommon::GetQueryForXLogFileName("0/3000028", s.version)));
  exepg.getCol(0, col);
  ASSERT_EQ(2u, col.size());
  EXPECT_EQ("000000010000000000000003", col[1]);
  ASSERT_EQ(0, exepg.postgre_Query(PGCommon::GetQueryForSwitchXLog(s.version)));
  exepg.getCol(0, col);
  ASSERT_EQ(2u, col.size());
  // Which file is current depends on what the server has done so far, so only the length of a WAL
  // file name, 24 hexadecimal digits, is checked.
  EXPECT_EQ(24u, col[1].size());
  // A primary has replayed nothing: one row holding null.
  ASSERT_EQ(0, exepg.postgre_Query(PGCommon::GetQueryForLastXlogReplayLocation(s.version)));
  EXPECT_EQ(1, exepg.rows);
  // Older servers get the older function names.
  EXPECT_NE(std::string::npos, PGCommon::GetQueryForSwitchXLog("9.6.2").find("pg_switch_xlog()"));
  // These checks look only at the generated text, as the server in use may not know the older
  // functions.
  EXPECT_NE(std::string::npos, PGCommon::GetQueryForXLogFileName("0/1", "9.6").find("pg_xlogfile_name('0/1')"));
  EXPECT_NE(std::string::npos,
            PGCommon::GetQueryForLastXlogReplayLocation("9.4").find("pg_last_xlog_replay_location()"));
}

// GetServerParameter has to ask the server without replacing the result of the last ExecQuery, so
// the value kept is selected first and read after three parameter calls. GetValue counts rows and
// columns from 0 and has no filler entry.
TEST(PGCommonClient, ServerParametersAreReadWithoutDisturbingTheLastResult) {
  QX_REQUIRE_PGSERVER();
  const qxtest::PgServer& s = *qxtest::pgServer();
  libpqInterface pq(s.binDir, "", s.database, s.user, s.password, s.port, "", "", s.host, "", false);
  ASSERT_TRUE(pq.ExecQuery("SELECT 'kept'"));
  std::string value;
  ASSERT_TRUE(pq.GetServerParameter("data_directory", &value));
  EXPECT_EQ(s.dataDir, value);
  ASSERT_TRUE(pq.GetServerParameter("hba_file", &value));
  EXPECT_EQ(s.dataDir + "/pg_hba.conf", value);
  // An unknown parameter returns false and must leave the caller's string alone.
  value = "unchanged";
  EXPECT_FALSE(pq.GetServerParameter("no_such_parameter", &value));
  EXPECT_EQ("unchanged", value);
  EXPECT_EQ("kept", pq.GetValue(0, 0));
  // Outside the result: empty text, never a crash.
  EXPECT_EQ("", pq.GetValue(1, 0));
  EXPECT_EQ("", pq.GetValue(0, 1));
  EXPECT_EQ("", pq.GetValue(-1, -1));

  // The constructor itself connects, so a refused password appears as an exception and no object
  // comes into being.
  EXPECT_THROW(libpqInterface(s.binDir, "", s.database, s.user, "wrong", s.port, "", "", s.host, "", false),
               std::runtime_error);
}

}  // namespace
