// Marker files: which entries at a marker's name count, the log line of one
// that does not, and the waits that last while one counts.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kit.h"
#include "marker_files.h"
#include "qx/log.h"
#include "qx/marker.h"

namespace {

using qxtest::Planted;

TEST(Marker, OnlyAnEntryOfRootOrOfTheProcessUserWithoutLinksCounts) {
  const struct {
    Planted how;
    bool counts;
    uid_t loggedOwner;  // owner named by the log line of an ignored marker
  } cases[] = {
      {Planted::kOwnFile, true, 0},
      {Planted::kOwnDirectory, true, 0},
      {Planted::kOtherUser, false, qxtest::kOtherUser},
      {Planted::kLink, false, geteuid()},
      {Planted::kDanglingLink, false, geteuid()},
      {Planted::kSecondName, false, geteuid()},
  };
  for (const auto& c : cases) {
    qxtest::TempRoot root;
    qx::resetMarkerLogForTests();
    const std::string marker = root.file("marker");
    const std::string target = root.file("target");
    qxtest::plantMarker(marker, c.how, target);
    EXPECT_EQ(c.counts, qx::markerPresent(marker)) << describe(c.how);
    EXPECT_EQ(c.counts, qx::markerPresent(marker)) << describe(c.how) << ", asked again";
    // An ignored marker is logged once, naming it and its owner, and left
    // as it was.
    EXPECT_EQ(c.counts ? 0u : 1u, qxtest::ignoredMarkerLines(marker, c.loggedOwner)) << describe(c.how);
    struct stat st;
    EXPECT_EQ(0, lstat(marker.c_str(), &st)) << describe(c.how);
    if (c.how == Planted::kLink || c.how == Planted::kSecondName) {
      EXPECT_EQ("keep\n", qxtest::readText(target)) << describe(c.how);
    }
  }
}

TEST(Marker, NothingAtTheNameIsNoMarkerAndNoLogLine) {
  qxtest::TempRoot root;
  qx::resetMarkerLogForTests();
  const std::string missing = root.file("missing");
  EXPECT_FALSE(qx::markerPresent(missing));
  EXPECT_FALSE(qx::markerPresent(root.file("missing/below")));
  std::vector<qx::LogRecord> records;
  qx::readLog(records);
  for (const qx::LogRecord& record : records) EXPECT_EQ(std::string::npos, record.message.find("marker")) << record.message;
}

// Once per name and process: a second ignored marker is logged, the same
// one again is not, until the tests forget what was logged.
TEST(Marker, EachIgnoredNameIsLoggedOncePerProcess) {
  qxtest::TempRoot root;
  qx::resetMarkerLogForTests();
  const std::string first = root.file("first");
  const std::string second = root.file("second");
  qxtest::plantMarker(first, Planted::kOtherUser, "");
  qxtest::plantMarker(second, Planted::kOtherUser, "");
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(qx::markerPresent(first));
    EXPECT_FALSE(qx::markerPresent(second));
  }
  EXPECT_EQ(1u, qxtest::ignoredMarkerLines(first, qxtest::kOtherUser));
  EXPECT_EQ(1u, qxtest::ignoredMarkerLines(second, qxtest::kOtherUser));
  qx::resetMarkerLogForTests();
  EXPECT_FALSE(qx::markerPresent(first));
  EXPECT_EQ(2u, qxtest::ignoredMarkerLines(first, qxtest::kOtherUser));
}

// The holds end at once for a marker that does not count, and last while
// one does. The alarm only catches a hold that never ends.
TEST(Marker, HoldsWaitOnlyWhileAMarkerCounts) {
  qxtest::TempRoot root;
  const std::string planted = root.file("planted");
  const std::string own = root.file("own");
  qxtest::plantMarker(planted, Planted::kOtherUser, "");
  qxtest::plantMarker(own, Planted::kOwnFile, "");
  const qxtest::ChildResult held = qxtest::runInChild([&] {
    alarm(60);
    qx::holdWhileMarkerPresent(planted.c_str(), 1);
    EvDebug::debugBreak(planted.c_str(), nullptr, 0, 0, true);
    EvDebug::debugBreak(static_cast<const EvDebug*>(nullptr), planted.c_str(), 0, 0, true);
    // The own marker holds until it is gone; the child removes it from a
    // second process after a moment.
    if (fork() == 0) {
      sleep(1);
      unlink(own.c_str());
      _exit(0);
    }
    EvDebug::debugBreak(own.c_str(), nullptr, 0, 0, true);
    return qx::markerPresent(own) ? 1 : 0;
  });
  EXPECT_TRUE(held.exited) << "a hold did not end (signal " << held.status << ")";
  EXPECT_EQ(0, held.status);
}

}  // namespace
