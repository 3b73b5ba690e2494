/*
 * Tests the platform layer: errors, the log, the event journal, performance counters, the stop
 * watch, string helpers and the network attach. The log tests mostly follow one path: a TempRoot
 * with a level in platform.ini, a child process that reloads the level and logs, then the parent
 * reading the file back as records and, where bytes matter, as raw lines. Level, job id and
 * process name are state of the process, so a child can change them without disturbing later
 * tests. The root has to be set up before the child starts, and the level reloaded before its
 * first record.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "kit.h"
#include "qx/error.h"
#include "qx/event.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "qx/network.h"
#include "qx/perf.h"
#include "qx/platform.h"
#include "qx/snapshot.h"
#include "qx/strings.h"

using qxtest::TempRoot;

// Copies and assigned errors refer to the same detail, so a Push on one shows in the others, even
// in one assigned before the Push. The text puts the outermost context first: "reading cfg", then
// "open(/x) failed", then the system's text for ENOENT.
TEST(PlatformBase, ErrorCopiesShareDetailAndPushAddsOuterContext) {
  CWuError success = CWuError::Success();
  EXPECT_FALSE(success.IsError());
  EXPECT_EQ(0, success.GetErrorCode());
  EXPECT_EQ("Success", success.AsString());

  CWuError made = FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ENOENT, "open(%s) failed", "/x");
  CWuError copy = made;
  CWuError assigned;
  assigned = made;
  CWuError& pushed = copy.Push(QX_CODE_LOCATION, "reading %s", "cfg");
  EXPECT_EQ(&copy, &pushed);

  const std::string expected = std::string("reading cfg: open(/x) failed: ") + strerror(ENOENT);
  for (const CWuError* e : {&made, &copy, &assigned}) {
    EXPECT_TRUE(e->IsError());
    // The code is the negated errno, and pushing context leaves it unchanged.
    EXPECT_EQ(-ENOENT, e->GetErrorCode());
    // A find result of 0 means the text starts with the expected words; more may follow them.
    EXPECT_EQ(0u, e->AsString().find(expected)) << e->AsString();
  }
  // The long form adds the code location. gtest names the class around this body after the test,
  // so the recorded function contains ErrorCopiesShareDetail.
  const std::string longForm = made.AsString(eErrorFormatLong);
  EXPECT_NE(std::string::npos, longForm.find("base_test.cpp:")) << longForm;
  EXPECT_NE(std::string::npos, longForm.find("ErrorCopiesShareDetail")) << longForm;
}

// Positive codes are stored negated, 259 as -259, while -1 stays -1. Zero becomes -1 as well, so
// an error built from code 0 can't be mistaken for success.
TEST(PlatformBase, BuildersCarryTheirCodeAndFamily) {
  enum Family { kErrNo, kWin32, kInt };
  struct Case {
    Family family;
    int code;
    int32_t errorCode;
  } cases[] = {
      {kErrNo, EISDIR, -EISDIR}, {kErrNo, ESTALE, -ESTALE}, {kErrNo, -1, -1},
      {kWin32, 259, -259},       {kWin32, 1630, -1630},     {kWin32, -1, -1},
      {kInt, 1, -1},             {kInt, 0, -1},
  };
  for (const Case& c : cases) {
    CWuError e = c.family == kErrNo   ? FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, c.code)
                 : c.family == kWin32 ? FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, c.code, "w %d", c.code)
                                      : FXErrorUtil::ErrorInt(QX_CODE_LOCATION, c.code, "i %d", c.code);
    SCOPED_TRACE(e.AsString());
    EXPECT_TRUE(e.IsError());
    EXPECT_EQ(c.errorCode, e.GetErrorCode());
    // The number alone doesn't decide a match: an error built by ErrorWin32 with 259 is no errno
    // 259, and the other way round.
    EXPECT_EQ(c.family == kErrNo, FXErrorUtil::IsErrNo(e, c.code));
    EXPECT_EQ(c.family == kWin32, FXErrorUtil::IsWin32(e, c.code));
    EXPECT_FALSE(FXErrorUtil::IsErrNo(e, c.code + 1));
    EXPECT_FALSE(FXErrorUtil::IsWin32(e, c.code + 1));
  }
  // Success has code 0 but belongs to no family, and neither does an error made from a bare
  // number, so both checks must say no.
  EXPECT_FALSE(FXErrorUtil::IsErrNo(CWuError::Success(), 0));
  EXPECT_FALSE(FXErrorUtil::IsWin32(CWuError(-259), 259));
}

// Keep this function on one line with kKeptLine directly below it. The constant is computed as
// __LINE__ - 1, so a line put between the two makes the check of the recorded line number fail.
static void logKeptLine() { QX_LOG(2, 77, "kept %s\tand\nmore", "two"); }
static const int kKeptLine = __LINE__ - 1;

// Lines logged by a checked-in child under a configured level of 2.
TEST(PlatformBase, LogWritesOnlyAdmittedLevelsInOneLinePerRecord) {
  TempRoot root;
  root.write("platform.ini", "[Platform]\nLogLevel = 2\n");
  qxtest::ChildResult child = qxtest::runInChild([] {
    qx::reloadLogLevel();
    EvDebug::setJobId(77);
    // The name checked in here becomes the process field of the records that follow.
    if (uxsvc_checkin("merrowChild_77") != 0) return 1;
    QX_LOG(3, 77, "dropped %d", 3);
    logKeptLine();
    QX_LOG(-1, 0, "error %d\n", -1);  // a trailing line feed ends the record
    EvDebug log;
    log.DebugLvl("tagged", 3, "dropped debug");
    log.DebugLvl("tagged", 2, "kept debug %d", 2);
    // Debug takes no level and records at 1; Error below records at -1. Both use the job id set
    // above, whereas QX_LOG carries its own, which is why the "error -1" row has job 0.
    log.Debug("tagged", "plain debug");
    log.Error("tagged", "debug error\n");
    return EvDebug::getDebugLevel() == 2 ? 0 : 2;
  });
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(0, child.status);

  std::vector<std::string> raw = qxtest::lines(qxtest::readText(root.file("log/merrow.log")));
  // Seven records are attempted and the two at level 3 are dropped, which leaves five. The raw
  // line count must agree, as the line feed inside the first message must not start a new line.
  ASSERT_EQ(5u, raw.size());
  std::vector<qx::LogRecord> records;
  ASSERT_TRUE(qx::readLog(records));
  ASSERT_EQ(5u, records.size());
  using Row = std::tuple<int, int64_t, std::string>;
  const Row expected[] = {Row{2, 77, "kept two\tand\nmore"}, Row{-1, 0, "error -1"},
                          Row{2, 77, "kept debug 2"}, Row{1, 77, "plain debug"},
                          Row{-1, 77, "debug error"}};
  for (size_t i = 0; i < records.size(); ++i) {
    const qx::LogRecord& r = records[i];
    EXPECT_EQ(expected[i], (Row{r.level, r.jobId, r.message})) << raw[i];
    EXPECT_NE(getpid(), r.pid);
    EXPECT_EQ(records[0].pid, r.pid);
    EXPECT_EQ("merrowChild_77", r.process);
    EXPECT_EQ(23u, r.time.size()) << r.time;
    EXPECT_NE('n', raw[i].back()) << raw[i];  // no escaped line feed ends a record
  }
  // QX_LOG records the full signature of the calling function, while the EvDebug methods record
  // the tag they are given.
  EXPECT_EQ("void logKeptLine()", records[0].function);
  EXPECT_EQ(kKeptLine, records[0].line);
  EXPECT_EQ("tagged", records[2].function);
}

// Every text field is escaped, whatever its length, and reads back as given;
// the process name follows its changes.
TEST(PlatformBase, LogRecordsReadBackAsGiven) {
  TempRoot root;
  root.write("platform.ini", "[Platform]\nLogLevel = 2\n");
  // 1605 bytes, of which 902 need escaping: the tab, 900 backslashes and the line feed. The
  // written line is therefore much longer than the message, so space reckoned from the message
  // length would not do.
  const std::string longText = std::string(700, 'x') + "\t" + std::string(900, '\\') + "\nend";
  // 307200 plain bytes with the one byte to escape at the very end. The short message after it
  // shows that a huge record leaves nothing behind for the next.
  const std::string hugeText = std::string(300 * 1024, 'y') + "\t";  // past any buffer kept
  const struct {
    const char* process;
    const char* tag;
    std::string message;  // logged with "%s"
    // Differs from the message in trailing line feeds alone: two at the end are both dropped, and
    // a message that is just a line feed still makes a record, an empty one.
    std::string expected;
  } cases[] = {
      {"plain", "f", "no specials", "no specials"},
      {"tab\there", "tag\twith\\specials", "a\\b\tc\nd", "a\\b\tc\nd"},
      {"plain", "f", longText, longText},
      {"plain", "f", hugeText, hugeText},
      {"plain", "f", "after the huge one", "after the huge one"},
      {"line\nfeed", "f", "ends with line feeds\n\n", "ends with line feeds"},
      {"plain", "f", "\n", ""},
      {"plain", "f", "\\", "\\"},
      // What would act on a terminal is escaped too; UTF-8 text stays as
      // it is.
      {"plain", "f", "a\x1b[31mred\rback\a\x7f\xc2\x9b\xe9", "a\x1b[31mred\rback\a\x7f\xc2\x9b\xe9"},
      {"plain", "f", "caf\xc3\xa9 \\x41", "caf\xc3\xa9 \\x41"},
  };
  qxtest::ChildResult child = qxtest::runInChild([&] {
    qx::reloadLogLevel();
    EvDebug log;
    for (const auto& c : cases) {
      qx::setProcessName(c.process);
      // Messages go through "%s" so that a percent sign in one would not be taken for a
      // conversion.
      log.DebugLvl(c.tag, 2, "%s", c.message.c_str());
    }
    return 0;
  });
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(0, child.status);
  const std::vector<std::string> raw = qxtest::lines(qxtest::readText(root.file("log/merrow.log")));
  std::vector<qx::LogRecord> records;
  ASSERT_TRUE(qx::readLog(records));
  // Asserted rather than expected, because the loop below uses one index for records, raw lines
  // and cases.
  ASSERT_EQ(std::size(cases), records.size());
  ASSERT_EQ(std::size(cases), raw.size());
  for (size_t i = 0; i < records.size(); ++i) {
    // A tab is let through because it separates the fields of a line; that tabs within a field are
    // escaped shows in the fields reading back intact.
    for (const char c : raw[i])
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\t') << "a raw control byte: " << raw[i].substr(0, 80);
    // C2 9B is the UTF-8 form of the control U+009B. Neither byte is below 0x20, so the loop above
    // can't notice it.
    EXPECT_EQ(raw[i].find("\xc2\x9b"), std::string::npos) << "a raw C1 control";
    EXPECT_EQ(cases[i].process, records[i].process) << raw[i].substr(0, 80);
    EXPECT_EQ(cases[i].tag, records[i].function) << raw[i].substr(0, 80);
    EXPECT_EQ(cases[i].expected, records[i].message) << raw[i].substr(0, 80);
  }
}

// Declared apart from its definition because GCC rejects this attribute on a definition. The 1 and
// 2 are the positions of the format and of the first argument checked against it.
static std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
static std::string printed(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // Text past 511 characters would be cut off here; the cases below stay far shorter.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// A message reads as printf formats it, whether the log formats it itself
// (the common conversions) or leaves it to vsnprintf (every other one, and
// formats mixing both).
TEST(PlatformBase, LogMessagesReadAsPrintfFormatsThem) {
  TempRoot root;
  root.write("platform.ini", "[Platform]\nLogLevel = 2\n");
// Uses the same arguments twice: once in a lambda that logs them, once in printed() for the
// expected text. The lambda captures nothing, so that it converts to the plain function pointer in
// the table; arguments therefore can't name local variables.
#define QX_CASE(...) \
  { [](const EvDebug& log) { log.DebugLvl("f", 2, __VA_ARGS__); }, printed(__VA_ARGS__) }
  const struct {
    void (*log)(const EvDebug&);
    std::string expected;
  } cases[] = {
      QX_CASE("no conversion"),
      QX_CASE("%s, '%s' and [%s]", "one", "", "three"),
      QX_CASE("%d %i %u %d %u", INT_MIN, INT_MAX, 0u, 0, UINT_MAX),
      QX_CASE("%ld %lu %lld %llu", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX),
      QX_CASE("%zu %zd %zu", SIZE_MAX, static_cast<ssize_t>(-5), sizeof(int)),
      QX_CASE("%c%c%c 100%% done%%", 'a', '/', 'z'),
      QX_CASE("[%5d] [%-3s] [%.2s] [%x] [%08.3f] %s", 42, "a", "abc", 255u, 3.14159, "after"),
      QX_CASE("%lu%s%hd%s", 7ul, "x", static_cast<short>(-3), "y"),
      QX_CASE("%p", static_cast<void*>(nullptr)),
  };
#undef QX_CASE
  qxtest::ChildResult child = qxtest::runInChild([&] {
    qx::reloadLogLevel();
    EvDebug log;
    // The expected strings were built when the table was, before the child started; the child does
    // nothing but log.
    for (const auto& c : cases) c.log(log);
    return 0;
  });
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(0, child.status);
  std::vector<qx::LogRecord> records;
  ASSERT_TRUE(qx::readLog(records));
  ASSERT_EQ(std::size(cases), records.size());
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(cases[i].expected, records[i].message);
}

// Whether `text` is well-formed UTF-8 with no C1 control and no line or
// paragraph separator: what a terminal shows as text.
static bool terminalSafeUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Tab passes because it separates the fields of a log line; 0x7f is the one control
      // character at the top of the ASCII range.
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
      ++i;
      continue;
    }
    // The sequence length comes from the lead byte: E2 gives 3 and C3 gives 2. Stray continuation
    // bytes, 80 to BF, and the leads C0 and C1, which could only start overlong forms, give 0 and
    // are refused.
    const size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    // Leads above F4 would pass U+10FFFF. The size test keeps the loop below from reading past the
    // end when the text stops within a character.
    if (n == 0 || c > 0xf4 || i + n > text.size()) return false;
    // The mask keeps the payload bits of the lead: 1F for two bytes, 0F for three, 07 for four.
    // For C3 A9 that leaves 3, and 3 << 6 | 0x29 gives E9.
    uint32_t point = c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      point = point << 6 | (next & 0x3f);
    }
    // Refuses overlong forms: E0 80 80 would decode to 0 although three bytes start at 0x800.
    // Two-byte forms need no such test, as C2 is the lowest lead let through.
    if ((n == 3 && point < 0x800) || (n == 4 && (point < 0x10000 || point > 0x10ffff))) return false;
    // Refuses surrogates, the C1 controls and both separators. E2 80 A8, for instance, decodes to
    // 0x2028 and is rejected although it is well formed.
    if ((point >= 0xd800 && point <= 0xdfff) || (point >= 0x80 && point <= 0x9f) || point == 0x2028 ||
        point == 0x2029)
      return false;
    i += n;
  }
  return true;
}

// The log looks at messages a word at a time: a byte to escape is found
// wherever it stands in a word and in the bytes past the last whole word,
// alone or after a run of plain text; UTF-8 text stays as it is.
TEST(PlatformBase, LogEscapesWhatActsOnATerminalWhereverItStands) {
  TempRoot root;
  root.write("platform.ini", "[Platform]\nLogLevel = 2\n");
  const struct {
    std::string bytes;
    // The false cases include bytes that are no valid UTF-8 at all, such as a lone 80, the cut-off
    // E2 82 and the overlong C0 AF. They still have to read back as given.
    bool kept;  // appears in the line as it is
  } inserts[] = {
      {"\x01", false},         {"\x1b", false},         {"\r", false},           {"\x1f", false},
      {"\x7f", false},         {"\x80", false},         {"\xff", false},         {"\xc2\x85", false},
      {"\xc2\x9b", false},     {"\xe2\x80\xa8", false}, {"\xe2\x80\xa9", false}, {"\xe2\x82", false},
      {"\xc0\xaf", false},     {"\xed\xa0\x80", false}, {"\t", false},           {"\n", false},
      {"\\", false},           {"\xc3\xa9", true},      {"\xe2\x82\xac", true},  {"\xf0\x9f\x98\x80", true},
      {"\xc2\xa0", true},      {"~ ", true},
  };
  // Plain text before the insert: every offset within two 16-byte blocks,
  // and long runs; plain text after it: none, some, a long run.
  std::vector<size_t> before;
  for (size_t n = 0; n <= 33; ++n) before.push_back(n);
  before.insert(before.end(), {63, 64, 65, 1000, 4099});
  const size_t after[] = {0, 5, 8, 777};
  // 22 inserts, 39 lengths before and 4 after make 3432 messages, less the 39 where a line feed
  // would come last. With the 41 plain ones added below, 3434 are logged.
  std::vector<std::string> messages;
  for (const auto& insert : inserts)
    for (const size_t b : before)
      for (const size_t a : after) {
        if (insert.bytes == "\n" && a == 0) continue;  // a trailing line feed ends the record
        std::string message;
        // The letters run through the alphabet, small before the insert and capital after it, so
        // text lost, doubled or shifted by a few bytes fails the comparison.
        for (size_t i = 0; i < b; ++i) message += static_cast<char>('a' + i % 26);
        message += insert.bytes;
        for (size_t i = 0; i < a; ++i) message += static_cast<char>('A' + i % 26);
        messages.push_back(message);
      }
  // Plain text of every length up to three words, and long runs.
  for (size_t n = 1; n <= 40; ++n) messages.push_back(std::string(n, '~'));
  messages.push_back(std::string(5000, ' '));
  qxtest::ChildResult child = qxtest::runInChild([&] {
    qx::reloadLogLevel();
    EvDebug log;
    for (const auto& m : messages) log.DebugLvl("f", 2, "%s", m.c_str());
    return 0;
  });
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(0, child.status);
  const std::vector<std::string> raw = qxtest::lines(qxtest::readText(root.file("log/merrow.log")));
  std::vector<qx::LogRecord> records;
  ASSERT_TRUE(qx::readLog(records));
  ASSERT_EQ(messages.size(), records.size());
  ASSERT_EQ(messages.size(), raw.size());
  // The message as the line holds it: what follows the seventh tab.
  const auto rawMessage = [](const std::string& line) {
    size_t at = 0;
    for (int field = 0; field < 7 && at != std::string::npos; ++field) at = line.find('\t', at) + 1;
    return at == 0 ? std::string() : line.substr(at);
  };
  // Runs through messages in the order they were built. The loops below must nest and skip exactly
  // as the building loops did, or labels and kept flags would be matched with the wrong records.
  size_t i = 0;
  for (const auto& insert : inserts)
    for (const size_t b : before)
      for (const size_t a : after) {
        if (insert.bytes == "\n" && a == 0) continue;
        SCOPED_TRACE("insert " + escapeForTerminal(insert.bytes) + " after " + std::to_string(b) +
                     " bytes, before " + std::to_string(a));
        EXPECT_EQ(messages[i], records[i].message);
        EXPECT_TRUE(terminalSafeUtf8(raw[i])) << escapeForTerminal(raw[i].substr(0, 200));
        // Equality is tested both ways: a kept insert must stand in the line unchanged, and the
        // others must make the line differ from the message.
        EXPECT_EQ(insert.kept, rawMessage(raw[i]) == messages[i]) << escapeForTerminal(raw[i].substr(0, 200));
        ++i;
      }
  for (; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i], records[i].message);
    EXPECT_EQ(messages[i], rawMessage(raw[i]));
  }
}

// Processes that log at once each append whole lines: records of several
// kilobytes from several processes, detail records among job records, never
// interleave, and none is lost by a process that flushes its log before
// _exit.
TEST(PlatformBase, LogRecordsOfProcessesWritingAtOnceNeverInterleave) {
  TempRoot root;
  root.write("platform.ini", "[Platform]\nLogLevel = 2\n");
  qx::reloadLogLevel();
  // Written before the forks so that the writers start with the log already open. It is also the
  // one extra line counted below, and the reason the checking loop starts at 1.
  QX_LOG(0, 0, "before the writers");  // the descriptor the writers inherit
  constexpr int kWriters = 6, kRecords = 300;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Small and large bodies: many detail records wait together, and a
      // large one goes out past the buffer's bound.
      const std::string body(w % 2 == 0 ? 40 + 10 * w : 3000 + 700 * w, static_cast<char>('a' + w));
      // Records 3, 10, 17 and so on go out at level 1 and the rest at level 2, so records that may
      // wait are mixed with ones that push them out.
      for (int i = 0; i < kRecords; ++i) QX_LOG(i % 7 == 3 ? 1 : 2, 0, "%d %d %s", w, i, body.c_str());
      // _exit runs no exit handlers, so records still waiting would be lost without this call.
      qx::flushLog();
      _exit(0);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::vector<std::string> raw = qxtest::lines(qxtest::readText(root.file("log/merrow.log")));
  // One line from before the forks plus 6 writers times 300 records: 1801.
  ASSERT_EQ(1u + kWriters * kRecords, raw.size());
  std::vector<int> next(kWriters, 0);
  for (size_t i = 1; i < raw.size(); ++i) {
    qx::LogRecord r;
    // Each line is parsed by itself, so a torn or merged line fails here and is shown.
    ASSERT_TRUE(qx::parseLogLine(raw[i], r)) << raw[i].substr(0, 80);
    int w = -1, n = -1;
    char space = 0;
    // The third conversion takes the character after the second number, so a message that ends
    // right after its numbers gives 2 and fails.
    ASSERT_EQ(3, sscanf(r.message.c_str(), "%d %d%c", &w, &n, &space)) << r.message.substr(0, 80);
    ASSERT_TRUE(w >= 0 && w < kWriters);
    // next[w] is the number expected next from writer w. A lost, doubled or swapped record breaks
    // the sequence at the place where it happened.
    EXPECT_EQ(next[w]++, n) << "records of one writer stay in order";
    const std::string expected = std::to_string(w) + " " + std::to_string(n) + " " +
                                 std::string(w % 2 == 0 ? 40 + 10 * w : 3000 + 700 * w, static_cast<char>('a' + w));
    EXPECT_EQ(expected, r.message) << "line " << i;
    EXPECT_EQ(n % 7 == 3 ? 1 : 2, r.level) << "line " << i;
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(kRecords, next[w]);
}

// Detail records may wait, but leave in the process's order with its next
// job record, before it forks (so a child never writes them again) and when
// it exits; a child writes its own.
TEST(PlatformBase, LogDetailRecordsLeaveInOrderOnceAndBeforeTheProcessEnds) {
  TempRoot root;
  root.write("platform.ini", "[Platform]\nLogLevel = 2\n");
  int pipeEnds[2];
  // The records carry process ids, which the test must know to build its expected rows; the child
  // sends its own and the grandchild's through this pipe.
  ASSERT_EQ(0, pipe(pipeEnds));
  qxtest::ChildResult child = qxtest::runInChild([&] {
    qx::reloadLogLevel();
    EvDebug log;
    QX_LOG(2, 0, "detail 1");
    QX_LOG(3, 0, "dropped");
    log.DebugLvl("tagged", 2, "detail 2");
    // Details 1 and 2 may still be waiting in memory, which the fork copies. They must be written
    // before it, or the grandchild's exit would write them a second time.
    const pid_t grandchild = fork();
    if (grandchild < 0) return 2;
    if (grandchild == 0) {
      QX_LOG(2, 0, "grandchild detail");
      exit(0);  // its exit writes what waits
    }
    int status = 0;
    // Waiting here fixes the order in the file: the grandchild's record has been written before
    // detail 3 is logged.
    if (waitpid(grandchild, &status, 0) != grandchild || status != 0) return 3;
    QX_LOG(2, 0, "detail 3");
    // A level 1 record doesn't wait, and it must take detail 3 out ahead of itself.
    QX_LOG(1, 0, "job record");
    log.DebugLvl("tagged", 5, "dropped");
    // No further record follows, so this one depends on the exit below to reach the file.
    QX_LOG(2, 0, "detail 4");
    const int pids[2] = {getpid(), grandchild};
    if (write(pipeEnds[1], pids, sizeof pids) != static_cast<ssize_t>(sizeof pids)) return 4;
    exit(0);
  });
  int pids[2] = {0, 0};
  ASSERT_EQ(static_cast<ssize_t>(sizeof pids), read(pipeEnds[0], pids, sizeof pids));
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  const int childPid = pids[0];
  const int grandchildPid = pids[1];
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(0, child.status);

  std::vector<qx::LogRecord> records;
  ASSERT_TRUE(qx::readLog(records));
  using Row = std::tuple<int, int, std::string>;
  const std::vector<Row> expected = {Row{childPid, 2, "detail 1"},           Row{childPid, 2, "detail 2"},
                                     Row{grandchildPid, 2, "grandchild detail"}, Row{childPid, 2, "detail 3"},
                                     Row{childPid, 1, "job record"},         Row{childPid, 2, "detail 4"}};
  std::vector<Row> got;
  for (const qx::LogRecord& r : records) got.push_back(Row{r.pid, r.level, r.message});
  EXPECT_EQ(expected, got);
}

// A process that moves a descriptor of its own onto a low number (as one
// about to start another program does) loses nothing to the log and gives
// the log nothing of its own, whatever its limit on open files.
TEST(PlatformBase, LogKeepsOutOfDescriptorsAProcessMovesAround) {
  TempRoot root;
  root.write("platform.ini", "[Platform]\nLogLevel = 0\n");
  // 0: the limit the test runs under; the others are below the number the
  // log would rather use.
  for (const rlim_t openFiles : {rlim_t{0}, rlim_t{256}, rlim_t{16}}) {
    SCOPED_TRACE("open-file limit " + std::to_string(openFiles));
    // Each round starts without a log, so exactly the two records of this round are counted at the
    // end.
    unlink(root.file("log/merrow.log").c_str());
    qxtest::ChildResult child = qxtest::runInChild([openFiles] {
      // Closes everything above standard error, whatever the test process had open, so that 3 is
      // the lowest free number in each round.
      closefrom(3);
      // The numbers just closed may still be remembered inside the library and will soon be given
      // out again, so that state is dropped before anything is logged.
      qx::forgetClosedStoreForTests();
      struct rlimit limit;
      if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 6;
      // Lowers the soft limit and leaves the hard one as it was, which needs no privileges.
      if (openFiles != 0) limit.rlim_cur = openFiles;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 7;
      qx::reopenLogFile();  // opened again under this limit
      qx::reloadLogLevel();
      QX_LOG(0, 0, "first");  // opens the log, on the lowest number free
      int report[2];
      if (pipe(report) != 0) return 2;
      // Takes the lowest free number from 10 up, which moves the read end out of the way of 3.
      // Even under the limit of 16 the numbers 10 to 15 can be used.
      const int reader = fcntl(report[0], F_DUPFD, 10);  // its write end goes to 3
      close(report[0]);
      report[0] = reader;
      // dup2 silently closes whatever was open on 3. A log that still took 3 for its own file
      // would write its next record into this pipe.
      if (dup2(report[1], 3) != 3) return 3;
      QX_LOG(0, 0, "second");
      if (write(3, "reply\n", 6) != 6) return 4;
      close(3);
      close(report[1]);
      char got[256];
      // The pipe must hold the six bytes of the reply and nothing else; a record written to
      // descriptor 3 would come first and change both length and text.
      const ssize_t n = read(report[0], got, sizeof got);
      return n == 6 && std::string(got, 6) == "reply\n" ? 0 : 5;
    });
    ASSERT_TRUE(child.exited) << "signal " << child.status;
    // The child returns a different number for each step that can fail; 5 is the one for a pipe
    // that held more or other than the reply.
    EXPECT_EQ(0, child.status) << "the pipe got a log record";
    std::vector<qx::LogRecord> records;
    ASSERT_TRUE(qx::readLog(records));
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("second", records[1].message);
  }
}

// Detail records made before a process blocks (in a read of a hung mount, a
// wait for a child) reach the file while it blocks, once and in order, in a
// child it forked too: a process killed there has lost none of them.
TEST(PlatformBase, LogDetailRecordsOfABlockedProcessReachTheFileBeforeItIsKilled) {
  TempRoot root;
  root.write("platform.ini", "[Platform]\nLogLevel = 2\n");
  int hold[2], report[2];
  ASSERT_EQ(0, pipe(hold));
  ASSERT_EQ(0, pipe(report));
  // Empties the stdio buffers so that the child doesn't start with a copy of pending output.
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With this copy closed before the second fork, the test process is the sole holder of the
    // write end. The reads on hold block while the test keeps it open, and would end if the test
    // itself died.
    close(hold[1]);
    qx::reloadLogLevel();
    QX_LOG(1, 0, "job record");
    QX_LOG(2, 0, "detail 1");
    EvDebug().DebugLvl("tagged", 2, "detail 2");
    const pid_t grandchild = fork();  // details 1 and 2 are written before it
    char byte = 0;
    if (grandchild == 0) {
      QX_LOG(2, 0, "grandchild detail");
      (void)!read(hold[0], &byte, 1);  // nobody writes: blocks until killed
      _exit(0);
    }
    QX_LOG(2, 0, "detail 3");
    // Followed by no other record and no exit: the child goes on to block, so details 3 and 4 must
    // reach the file without any further log call.
    EvDebug().DebugLvl("tagged", 2, "detail 4");
    (void)!write(report[1], &grandchild, sizeof grandchild);
    int status = 0;
    waitpid(grandchild, &status, 0);  // blocks until the test kills it
    (void)!write(report[1], &byte, 1);
    (void)!read(hold[0], &byte, 1);
    _exit(0);
  }
  close(hold[0]);
  // Without this the test would hold a write end itself, and its reads could never see end of file
  // if both processes were gone.
  close(report[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(static_cast<ssize_t>(sizeof grandchild), read(report[0], &grandchild, sizeof grandchild));
  ASSERT_GT(grandchild, 0);

  // Both block; their records must come without any further record.
  std::vector<qx::LogRecord> records;
  // Waits up to 20 seconds, 200 times 100 ms, for six records: the job record, four details and
  // the grandchild's one.
  for (int i = 0; i < 200 && records.size() < 6; ++i) {
    usleep(100 * 1000);
    records.clear();
    ASSERT_TRUE(qx::readLog(records));
  }
  // The grandchild goes first, since its death is what ends the child's waitpid and lets the child
  // send its byte.
  kill(grandchild, SIGKILL);
  char byte = 0;
  EXPECT_EQ(1, read(report[0], &byte, 1)) << "the child reaped its killed child";
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  close(hold[1]);
  close(report[0]);

  // Read afresh after both kills, so a record written twice or lost in the end would show.
  records.clear();
  ASSERT_TRUE(qx::readLog(records));
  using Row = std::tuple<int, int, std::string>;
  // Split by process because nothing orders the grandchild's record against details 3 and 4;
  // within one process the order is fixed.
  std::vector<Row> ofChild, ofGrandchild;
  for (const qx::LogRecord& r : records)
    (r.pid == grandchild ? ofGrandchild : ofChild).push_back(Row{r.pid, r.level, r.message});
  const std::vector<Row> expectedOfChild = {Row{child, 1, "job record"}, Row{child, 2, "detail 1"},
                                            Row{child, 2, "detail 2"}, Row{child, 2, "detail 3"},
                                            Row{child, 2, "detail 4"}};
  EXPECT_EQ(expectedOfChild, ofChild);
  EXPECT_EQ(std::vector<Row>{Row(grandchild, 2, "grandchild detail")}, ofGrandchild);
}

// The log follows its file: a root changed under the process, and a file
// removed (a new one is made within half a second).
TEST(PlatformBase, LogFollowsANewRootAndARemovedFile) {
  TempRoot first;
  first.write("platform.ini", "[Platform]\nLogLevel = 2\n");
  // Unlike the other log tests this one logs in the test process itself, since the root that
  // changes is the one this process uses.
  qx::reloadLogLevel();
  QX_LOG(0, 0, "into the first");
  QX_LOG(2, 0, "detail into the first");  // written before the root changes
  {
    // Creating a second TempRoot makes it the current root, and the next record must follow it
    // there.
    TempRoot second;
    QX_LOG(0, 0, "into the second");
    std::vector<qx::LogRecord> inSecond;
    ASSERT_TRUE(qx::readLog(inSecond));
    ASSERT_EQ(1u, inSecond.size());
    EXPECT_EQ("into the second", inSecond[0].message);
  }
  // The second root is gone at this point, so the first is made current again by hand.
  qx::resetPlatformRootForTests(first.path());
  QX_LOG(0, 0, "back in the first");
  std::vector<qx::LogRecord> records;
  ASSERT_TRUE(qx::readLog(records));
  // The detail record counts here too: it was still due to the first root when the root changed,
  // and must not turn up in the second.
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ("detail into the first", records[1].message);
  EXPECT_EQ("back in the first", records[2].message);

  ASSERT_EQ(0, unlink(first.file("log/merrow.log").c_str()));
  // Longer than the half second within which the log notices that its file is gone; a record
  // logged at once could still go to the removed file.
  usleep(600 * 1000);
  QX_LOG(0, 0, "into a new file");
  records.clear();
  ASSERT_TRUE(qx::readLog(records));
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("into a new file", records[0].message);
}

TEST(PlatformBase, EventQueuesConvertedArgumentsForOneEventOnly) {
  TempRoot root;
  EvDebug::setJobId(31);
  EvEvent event;
  // Here 1 means success and 0 refusal, the reverse of the event calls below, which return 0 when
  // they succeed.
  ASSERT_EQ(1, event.initialize(2, 0x6B275FFB, 0, nullptr, ""));
  const char* none = nullptr;
  // Each value is queued as text. 1LL << 40 is 1099511627776, too large for 32 bits, and the null
  // pointer, typed so that it picks the string overload, becomes an empty argument.
  event << "disk full" << -5 << 7u << -9L << (1LL << 40) << none;
  ASSERT_EQ(0, event.MajorEvent(0x5E00001C, 0, 0));
  // Sent with nothing queued since the major event, so it must carry no arguments: an event uses
  // up the queue.
  ASSERT_EQ(0, event.MinorEvent(0x70000E8, 0, 0));
  ASSERT_EQ(0, uxsvc_checkin("merrowParent_31"));

  std::vector<qx::JournalLine> lines;
  ASSERT_TRUE(qx::readJournal(31, lines));
  ASSERT_EQ(3u, lines.size());
  const qx::JournalLine& major = lines[0];
  EXPECT_EQ("event", major.call);
  EXPECT_EQ("major", major.arg("severity"));
  EXPECT_EQ("0x5E00001C", major.arg("code"));
  const char* args[] = {"disk full", "-5", "7", "-9", "1099511627776", ""};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(args[i], major.arg("arg" + std::to_string(i + 1)));
  EXPECT_EQ("minor", lines[1].arg("severity"));
  // Codes are written with eight hex digits, so 0x70000E8 gains a leading zero.
  EXPECT_EQ("0x070000E8", lines[1].arg("code"));
  EXPECT_FALSE(lines[1].has("arg1"));
  EXPECT_EQ("checkIn", lines[2].call);
  EXPECT_EQ("merrowParent_31", lines[2].arg("name"));

  // Numbers travel little-endian whatever the host order.
  int wireInt = EvEvent::littleEndianInt(0x01020304);
  long long wireLong = EvEvent::littleEndianLongLong(0x0102030405060708LL);
  const unsigned char intBytes[] = {4, 3, 2, 1};
  const unsigned char longBytes[] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(0, memcmp(&wireInt, intBytes, 4));
  EXPECT_EQ(0, memcmp(&wireLong, longBytes, 8));

  // The same arguments as above now give 0, so the knob is what refuses them.
  root.setKnobs("EvEvent.initialize = refuse\n");
  EXPECT_EQ(0, EvEvent().initialize(2, 0x6B275FFB, 0, nullptr, ""));
}

namespace {

// Records the calls the wrappers make on the set's own operations.
class RecordingCounters : public PerfCounter {
 public:
  std::vector<std::string> calls;

 protected:
  void startCounter(const char* name, int id) override { add("start", name, id); }
  void stopCounter(const char* name, int id, uint64_t bytes) override {
    add("stop", name, id, " " + std::to_string(bytes));
  }
  void resetCounter(const char* name, int id) override { add("reset", name, id); }
  void cancelCounter(const char* name, int id) override { add("cancel", name, id); }
  void reportCounters(const char* name, const char* label, long long value) override {
    calls.push_back(std::string("report ") + name + " [" + label + "] " + std::to_string(value));
  }

 private:
  void add(const char* op, const char* name, int id, const std::string& more = "") {
    calls.push_back(std::string(op) + " " + name + " " + std::to_string(id) + more);
  }
};

}  // namespace

TEST(PlatformBase, PerfWrappersActOnlyWhileEnabledAndReportForAllFiles) {
  TempRoot root;
  const std::string all = " [For All The Files] -1";
  // With reporting on, stop, reset and cancel are each followed by a report for all files,
  // labelled as above with value -1. Start is not, and LogPerfCounters reports once in either
  // case. A disabled set makes no call, whatever the report setting.
  struct Case {
    bool enabled;
    bool report;
    std::vector<std::string> calls;
  } cases[] = {
      {false, true, {}},
      {true, false,
       {"start n 3", "stop n 3 10", "reset n 3", "cancel n 3", "report n [lbl] 5",
        "report n [For All The Files] 6"}},
      {true, true,
       {"start n 3", "stop n 3 10", "report n" + all, "reset n 3", "report n" + all, "cancel n 3",
        "report n" + all, "report n [lbl] 5", "report n [For All The Files] 6"}},
  };
  for (const Case& c : cases) {
    RecordingCounters counters;
    EXPECT_FALSE(counters.IsEnabled());  // off by default
    counters.SetEnabled(c.enabled);
    counters.SetReportForAllFiles(c.report);
    counters.StartPerfCounter("n", 3);
    counters.StopPerfCounter("n", 3, 10);
    counters.ResetPerfCounter("n", 3);
    counters.CancelPerfCounter("n", 3);
    counters.LogPerfCounters("n", "lbl", 5);
    // A null label stands for all files, so the report carries that text with the given value.
    counters.LogPerfCounters("n", nullptr, 6);
    EXPECT_EQ(c.calls, counters.calls) << "enabled " << c.enabled << " report " << c.report;
  }

  // Set before the counters are created. SetEnabled is not called on them, so it is the knob that
  // turns them on.
  root.setKnobs("perfCounters = 1\n");
  PerfCounter real;
  real.AddPerfCounter(5, "NetworkWrite", CTR_BASE_SIZE, false);
  real.StartPerfCounter("w", 5);
  real.StopPerfCounter("w", 5, 4096);
  real.StopPerfCounter("w", 5, 4096);  // a stop without a start measures nothing
  // The second stop adds neither a sample nor its bytes: the size stays 4096 and doesn't become
  // 8192.
  EXPECT_EQ(1u, real.GetStatSize(5).samples);
  EXPECT_EQ(4096u, real.GetStatSize(5).size);
  // Id 6 was never added; asking for it gives an empty statistic.
  EXPECT_EQ(0u, real.GetStatTime(6).samples);
}

TEST(PlatformBase, StopWatchDividesTicksByRate) {
  // Fills in the tick fields directly, so the division can be checked without waiting: 5000 ticks
  // at 2000 per second are 2.5 seconds. A rate of 0 gives 0.0 instead of a division by zero.
  struct FixedWatch : CStopWatch {
    FixedWatch(uint64_t ticks, uint64_t rate) {
      m_elapsedTicks = ticks;
      m_tickRate = rate;
    }
  };
  EXPECT_DOUBLE_EQ(2.5, FixedWatch(5000, 2000).Time());
  EXPECT_DOUBLE_EQ(0.0, FixedWatch(5000, 0).Time());
  CStopWatch watch;
  watch.Start();
  usleep(20000);
  watch.Stop();
  // usleep may sleep longer than asked but, undisturbed, not shorter, so the lower bound is tight
  // while the upper one leaves room for a busy machine.
  EXPECT_GE(watch.GetTime(), 0.02);
  EXPECT_LT(watch.GetTime(), 5.0);
}

TEST(PlatformBase, StringsAppendSplitAndTokenize) {
  CWuString empty;
  EXPECT_STREQ("", empty.c_str());
  // Appending a null pointer adds nothing and doesn't end the chain.
  CWuString joined = CWuString("a") + "b" + nullptr + "c";
  EXPECT_STREQ("abc", joined.c_str());
  EXPECT_STREQ("abc", static_cast<const char*>(joined));

  std::vector<std::string> parts;
  // Split keeps empty parts: the leading slash and the double one each yield an empty string.
  EXPECT_EQ(4u, FXString::Split("/a//b", "/", parts));
  EXPECT_EQ((std::vector<std::string>{"", "a", "", "b"}), parts);
  // The delimiter counts as a whole, so the single bar in x|y doesn't split. The earlier contents
  // of parts are replaced.
  EXPECT_EQ(3u, FXString::Split("1||x|y||z", "||", parts));
  EXPECT_EQ((std::vector<std::string>{"1", "x|y", "z"}), parts);

  // The quoted comma and the one after a backslash stay in their tokens, without the quotes and
  // the backslash. The trailing comma yields a last, empty token.
  EXPECT_EQ(4u, CWuString::Tokenize("1,\"a,b\",c\\,d,", parts, '"', '"', '\\', ',', false));
  EXPECT_EQ((std::vector<std::string>{"1", "a,b", "c,d", ""}), parts);
  // The free Tokenize drops empty tokens, so the outer and doubled blanks leave just two.
  EXPECT_EQ(2u, Tokenize(" 12  34 ", parts, " "));
  EXPECT_EQ((std::vector<std::string>{"12", "34"}), parts);

  std::string text = " \tx y\r\n\t ";
  // Takes off blanks and tabs at both ends and stops at the line feed, so "\r\n" survives.
  // TrimRight then removes it because its set names those characters.
  FXString::TrimWhiteSpace(text);
  EXPECT_EQ("x y\r\n", text);
  FXString::TrimRight(text, "\r\n\t");
  EXPECT_EQ("x y", text);
  EXPECT_TRUE(FXString::MatchRightNoCase("photo.JPG", ".jpg"));
  // The text is shorter than the suffix, which must give false and not a partial match.
  EXPECT_FALSE(FXString::MatchRightNoCase("jpg", ".jpg"));
  EXPECT_EQ(0, FXString::CompareNoCase("AbC", "aBc"));
}

TEST(PlatformBase, BackupReturnJournalsEachItem) {
  TempRoot root;
  EvDebug::setJobId(515);
  EvBackupReturn receiver;
  EXPECT_EQ(0, receiver.returnItem(1, "/data/a b", 1700000000, 4096, 0, 0));
  // A null name still makes a journal entry, with an empty name, so the item is not lost from the
  // count.
  EXPECT_EQ(0, receiver.returnItem(1, nullptr, 0, 0, 0, 0));
  std::vector<qx::JournalLine> lines;
  ASSERT_TRUE(qx::readJournal(515, lines));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("returnItem", lines[0].call);
  EXPECT_EQ("/data/a b", lines[0].arg("name"));
  EXPECT_EQ("1700000000", lines[0].arg("mtime"));
  EXPECT_EQ("4096", lines[0].arg("size"));
  EXPECT_EQ("", lines[1].arg("name"));
  // The job id belongs to the whole process, so it is cleared for the tests that follow.
  EvDebug::setJobId(0);
}

TEST(PlatformBase, LogWriterKeepsTheDebugMaskItIsGiven) {
  const unsigned long before = g_ptrLogWriter->getDebugMask();
  g_ptrLogWriter->setDebugMask(0x30);
  EXPECT_EQ(0x30ul, g_ptrLogWriter->getDebugMask());
  // The log writer is shared by the process, so the mask found at the start is put back.
  g_ptrLogWriter->setDebugMask(before);
}

TEST(PlatformBase, AttachingBackWithoutARemoteCommandFailsClearly) {
  CQxNetwork network;
  // Starts as true so that the check at the end proves the failing call cleared it.
  bool flag = true;
  char program[] = "merrow";
  char* argv[] = {program, nullptr};
  CWuError error = network.AttachBackToCaller(1, argv, flag);
  EXPECT_TRUE(error.IsError());
  EXPECT_TRUE(FXErrorUtil::IsErrNo(error, ENOTCONN));
  EXPECT_NE(std::string::npos, error.AsString().find("not started by a remote command"));
  EXPECT_FALSE(flag);
}

