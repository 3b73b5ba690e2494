// The timing monitor of the table-level index: counts, the summary's order,
// and the marker file that turns it off.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kit.h"
#include "pgbackup/PgPerfMonitor.h"
#include "private_tmp.h"
#include "qx/log.h"

namespace {

using PGPERFMONITOR::PGTimer;

const char* const kOffMarker = "/tmp/turnPGPerfOff";

// Depends on the marker being absent: a /tmp of its own, when it can have
// one.
TEST(PgPerfMonitor, TimersCountTheirStartsAndTheSummaryIsInNameOrder) {
  qxtest::privateTmp();
  qxtest::TempRoot root;
  root.write("platform.ini", "[Platform]\nClientName = pghost\nLogLevel = 0\n");
  qx::reloadLogLevel();
  PGTimer::resetForTests();

  for (const char* name : {"pg_objects.displayObjects", "ListItemIterate", "ListItemDbSCPush"}) {
    PGTimer::StartMyTimer(name);
    EXPECT_GE(PGTimer::StopMyTimer(name), 0.0);
  }
  // Started twice before its stop: two calls.
  PGTimer::StartMyTimer("ListItemIterate");
  PGTimer::StartMyTimer("ListItemIterate");
  PGTimer::StopMyTimer("ListItemIterate");
  EXPECT_EQ(0.0, PGTimer::StopMyTimer("neverStarted"));
  EXPECT_EQ(3u, PGTimer::getTimerMap().size()) << "a stop creates no timer";
  EXPECT_EQ(3, PGTimer::getTimerMap()["ListItemIterate"].m_calls);
  EXPECT_EQ(999, PGPERFMONITOR::monitorOn);

  PGTimer::logSummary();
  std::vector<qx::LogRecord> records;
  ASSERT_TRUE(qx::readLog(records));
  std::vector<std::string> lines;
  for (const auto& r : records)
    if (r.function == "static void PGPERFMONITOR::PGTimer::logSummary()") lines.push_back(r.message.substr(0, 20));
  const std::vector<std::string> expected = {"Function/query   #of", "ListItemDbSCPush   1",
                                             "ListItemIterate   3 ", "pg_objects.displayOb"};
  EXPECT_EQ(expected, lines);
  PGTimer::resetForTests();
}

// Whatever is at the marker's name turns the monitor off, whoever put it
// there: the marker only turns the timing off.
TEST(PgPerfMonitor, MarkerFileTurnsTheMonitorOffForTheProcess) {
  QX_REQUIRE_PRIVATE_TMP();
  qxtest::TempDir dir;
  const std::string target = dir.file("target");
  qxtest::writeText(target, "");
  const struct {
    const char* name;
    bool asRoot;  // the case needs root
    std::function<int()> plant;
  } cases[] = {
      {"a file of ours", false, [] { return close(open(kOffMarker, O_CREAT | O_WRONLY, 0600)); }},
      {"another account's file", true,
       [] {
         const int fd = open(kOffMarker, O_CREAT | O_WRONLY, 0600);
         return fd < 0 ? -1 : fchown(fd, 65534, 65534) | close(fd);
       }},
      {"a link", false, [&] { return symlink(target.c_str(), kOffMarker); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asRoot && geteuid() != 0) continue;
    PGTimer::resetForTests();
    ASSERT_EQ(0, c.plant());
    PGTimer::StartMyTimer("sendMetadataIndex");
    unlink(kOffMarker);
    EXPECT_EQ(0, PGPERFMONITOR::monitorOn);
    EXPECT_TRUE(PGTimer::getTimerMap().empty());
  }
  PGTimer::resetForTests();
}

}  // namespace
