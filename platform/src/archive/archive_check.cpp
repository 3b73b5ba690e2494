// Whether an archive file is whole for what its catalog line says of it.

#include "qx/archive_check.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "archive_internal.h"

namespace qx {

bool processRuns(pid_t pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  // "pid (name) S ...": the state follows the last parenthesis.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

namespace archive_detail {

ArchiveFileStatus readArchiveFile(const ArchiveCatalogEntry& entry, const std::string& path,
                                  const std::function<bool(const QxFrameHeader_t&)>& wanted,
                                  const std::function<void(const QxFrame&)>& onFrame) {
  ArchiveFileStatus status;
  struct stat st;
  status.exists = ::stat(path.c_str(), &st) == 0;
  const bool closed = entry.state == "closed";
  if (!status.exists) {
    if (closed) status.damage = "the catalog says closed, but the file is missing";
    return status;
  }
  if (!S_ISREG(st.st_mode)) {
    status.damage = "not a regular file";
    return status;
  }
  FrameReader reader(path);
  QxFrame frame;
  int rc;
  bool lastIsClose = false;
  while ((rc = reader.next(frame, wanted)) == 1) {
    const QxFrameHeader_t& h = frame.header;
    lastIsClose = h.kind == QX_FRAME_CONTROL && h.type == QX_CTL_CLOSE;
    if (h.kind == QX_FRAME_CONTROL &&
        (h.type == QX_CTL_SETUP_PIPELINE || h.type == QX_CTL_CREATE || h.type == QX_CTL_OPEN))
      status.writer = h.pid;
    if (onFrame) onFrame(frame);
  }
  status.records = reader.records();
  status.endsClosed = rc == 0 && lastIsClose;
  if (rc < 0)
    status.damage = reader.error();
  else if (closed && status.records == 0)
    status.damage = "the catalog says closed, but the file is empty: it holds no record, not even its close record";
  else if (closed && !status.endsClosed)
    status.damage = "the catalog says closed, but the file does not end with its close record: it was cut short "
                    "after " + std::to_string(status.records) + " records";
  if (entry.state == "open" && status.writer != 0) status.writerRuns = processRuns(static_cast<pid_t>(status.writer));
  return status;
}

}  // namespace archive_detail

ArchiveFileStatus checkArchiveFile(const ArchiveCatalogEntry& entry, const std::string& path) {
  return archive_detail::readArchiveFile(
      entry, path, [](const QxFrameHeader_t&) { return false; }, nullptr);
}

}  // namespace qx
