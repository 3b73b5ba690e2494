/*
 * Puts a file, directory or link of a chosen kind where a marker file is expected, and counts the
 * log records that say a marker there was ignored. A test plants first, runs the code that meets
 * the marker, then counts.
 */
#include "marker_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kit.h"
#include "qx/log.h"

namespace qxtest {

const char* describe(Planted how) {
  switch (how) {
    case Planted::kOwnFile: return "own file";
    case Planted::kOwnDirectory: return "own directory";
    case Planted::kOtherUser: return "file of another user";
    case Planted::kLink: return "link to an own file";
    case Planted::kDanglingLink: return "link to nothing";
    case Planted::kSecondName: return "second name of an own file";
  }
  return "?";
}

// Each ASSERT_EQ returns from this function alone, so the caller runs on after a failure unless it
// checks for one. Only the link cases use `target`.
void plantMarker(const std::string& path, Planted how, const std::string& target) {
  switch (how) {
    case Planted::kOwnFile:
      writeText(path, "");
      break;
    case Planted::kOwnDirectory:
      ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path << ": " << std::strerror(errno);
      break;
    case Planted::kOtherUser:
      writeText(path, "");
      ASSERT_EQ(0, chown(path.c_str(), kOtherUser, kOtherUser)) << path << ": " << std::strerror(errno);
      break;
    case Planted::kLink:
      writeText(target, "keep\n");
      ASSERT_EQ(0, symlink(target.c_str(), path.c_str())) << path << ": " << std::strerror(errno);
      break;
    case Planted::kDanglingLink:
      // Nothing creates `target` here; the link dangles only if the caller names a path that does
      // not exist.
      ASSERT_EQ(0, symlink(target.c_str(), path.c_str())) << path << ": " << std::strerror(errno);
      break;
    case Planted::kSecondName:
      writeText(target, "keep\n");
      // A hard link needs both paths on one file system.
      ASSERT_EQ(0, link(target.c_str(), path.c_str())) << path << ": " << std::strerror(errno);
      break;
  }
}

size_t ignoredMarkerLines(const std::string& path, uid_t owner) {
  // The closing colon keeps user 10 from matching a record about user 100; the reason after it is
  // not compared.
  const std::string prefix = "Ignoring the marker file '" + path + "' of user " + std::to_string(owner) + ":";
  std::vector<qx::LogRecord> records;
  qx::readLog(records);
  size_t count = 0;
  for (const qx::LogRecord& record : records)
    if (record.level == 0 && record.message.compare(0, prefix.size(), prefix) == 0) ++count;
  return count;
}

}  // namespace qxtest
