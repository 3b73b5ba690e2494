// Line counts of collect files (progress counts, catalog intervals) and the
// empty-file test.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "MerrowBase.h"
#include "qx/log.h"
#include "qx/read_stream.h"

// Gives the number of lines in a collect file, and never 0: a count set on the command line wins
// without the file being opened, and an unreadable or empty file counts as 1. IsFileEmpty does its
// own read and takes a file it cannot open for empty.
uint64_t MerrowBase::countLines(const std::string& path) {
  const int64_t jobId = bkArgs.jobId;
  if (bkArgs.collectCount != 0) {
    QX_LOG(1, jobId, "using count %llu from nuvik", static_cast<unsigned long long>(bkArgs.collectCount));
    return bkArgs.collectCount;
  }
  qx::ReadStream in(path);
  if (!in.is_open()) {
    // Saved first, because the event and log calls below may overwrite errno.
    const int error = errno;
    jobEvent << subclientInfo.collect << error << strerror(error);
    jobEvent.MajorEvent(0x600000b, 0, 0);
    QX_LOG(-1, jobId, "[%lld] failed to open collect file [%s] to count lines, error=[%s]",
           static_cast<long long>(jobId), path.c_str(), strerror(error));
    return 1;
  }
  uint64_t lines = 0;
  std::string line;
  while (std::getline(in, line)) ++lines;
  in.close();
  QX_LOG(2, jobId, "lines = [%lu].", static_cast<unsigned long>(lines));
  return lines == 0 ? 1 : lines;
}

bool MerrowBase::IsFileEmpty(const std::string& path) {
  qx::ReadStream in(path);
  if (!in.is_open()) {
    QX_LOG(-1, bkArgs.jobId, "Can not open input file [%s] : %s.", path.c_str(), strerror(errno));
    return true;
  }
  std::string line;
  // Blank lines do not count as content, so a file of nothing but newlines is empty.
  while (std::getline(in, line))
    if (!line.empty()) return false;
  return true;
}
