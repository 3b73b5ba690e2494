// The snapshot information file: the job's snapshot content list written by
// the parent that took the snapshots, so that a later job can release them
// when that parent died before it did.
//
// One "key=value" line per value:
//   snapInfo.count=<entries>
//   snapInfo.filelist[i].content=<path>
//   snapInfo.filelist[i].snapcount=<records>
//   snapInfo.filelist[i].vSnapdevmntpath[j].sOrigMntpath=<path>
//   snapInfo.filelist[i].vSnapdevmntpath[j].sSnapDevname=<device>
//   snapInfo.filelist[i].vSnapdevmntpath[j].sSnapMntpath=<path>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "MerrowBase.h"
#include "qx/files.h"
#include "qx/log.h"

namespace {

constexpr const char kFilePrefix[] = "snapInfo.dat.";
constexpr const char kCountKey[] = "snapInfo.count=";
constexpr const char kEntryKey[] = "snapInfo.filelist[";
constexpr const char kRecordKey[] = ".vSnapdevmntpath[";

// No snapshot set holds this many entries or records; a larger index in a
// file is damage, and is refused rather than grown into.
constexpr long kMaxSnapIndex = 65535;

std::string snapInfoDirectory(const MerrowBase& job) {
  return std::string(job.baseDir) + "/../Fernwork/FileSystemAgent";
}

// The index between "[" at `open` and the next "]": its value and the
// position after "]". False for a missing "]" or a text that is not a
// decimal index of at most kMaxSnapIndex.
bool readIndex(const std::string& line, size_t open, long& index, size_t& after) {
  const size_t close = line.find(']', open);
  if (close == std::string::npos) return false;
  const std::string digits = line.substr(open + 1, close - open - 1);
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  index = strtol(digits.c_str(), nullptr, 10);
  if (index > kMaxSnapIndex) return false;
  after = close + 1;
  return true;
}

bool startsWith(const std::string& text, size_t at, const char* prefix) {
  return text.compare(at, strlen(prefix), prefix) == 0;
}

// Applies one "snapInfo.filelist[" line. 0 when applied, else the number of
// the message that says what is wrong with it (1 to 4).
int applyEntryLine(const std::string& line, qx_subclient_contentlist& list) {
  long i = 0;
  size_t at = 0;
  if (!readIndex(line, strlen(kEntryKey) - 1, i, at)) return 1;
  if (static_cast<size_t>(i) >= list.filelist.size()) list.filelist.resize(static_cast<size_t>(i) + 1);
  qx_contenttosnapmnt& entry = list.filelist[static_cast<size_t>(i)];
  if (startsWith(line, at, ".content=")) {
    entry.content = line.substr(at + 9);
    return 0;
  }
  if (startsWith(line, at, ".snapcount=")) {
    entry.snapcount = atoi(line.c_str() + at + 11);
    return 0;
  }
  if (!startsWith(line, at, kRecordKey)) return 4;
  long j = 0;
  if (!readIndex(line, at + strlen(kRecordKey) - 1, j, at)) return 2;
  if (static_cast<size_t>(j) >= entry.vSnapdevmntpath.size()) entry.vSnapdevmntpath.resize(static_cast<size_t>(j) + 1);
  qx_snapdevmntpath& record = entry.vSnapdevmntpath[static_cast<size_t>(j)];
  const std::string value = line.substr(std::min(at + 14, line.size()));
  if (startsWith(line, at, ".sOrigMntpath="))
    record.sOrigMntpath = value;
  else if (startsWith(line, at, ".sSnapDevname="))
    record.sSnapDevname = value;
  else if (startsWith(line, at, ".sSnapMntpath="))
    record.sSnapMntpath = value;
  else
    return 3;
  return 0;
}

// A file cut short (or one that lost lines) names fewer entries or records
// than its counts say; releasing from it would leave snapshots behind.
bool countsAgree(const qx_subclient_contentlist& list) {
  if (list.count < 0 || static_cast<size_t>(list.count) != list.filelist.size()) return false;
  for (const qx_contenttosnapmnt& entry : list.filelist)
    if (entry.snapcount < 0 || static_cast<size_t>(entry.snapcount) != entry.vSnapdevmntpath.size()) return false;
  return true;
}

// True only when the process is known not to exist: a process that exists
// but may not be signalled (EPERM) still runs.
bool processGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// The process id a foreign snapshot information file is named after; 0
// when the suffix is not a positive decimal process id.
pid_t writerOf(const std::string& name) {
  const std::string suffix = name.substr(strlen(kFilePrefix));
  if (suffix.empty() || suffix.size() > 9 || suffix.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<pid_t>(strtol(suffix.c_str(), nullptr, 10));
}

}  // namespace

bool MerrowBase::saveSnapInfo() {
  char path[2048];
  snprintf(path, sizeof path, "%s/../Fernwork/FileSystemAgent/snapInfo.dat.%d", baseDir, static_cast<int>(getpid()));
  FILE* file = fopen_utf(path, "w");
  if (file == nullptr) {
    QX_LOG(-1, bkArgs.jobId, "Unable create snap info file '%s'. errno:%d", path, errno);
    return false;
  }
  const qx_subclient_contentlist& list = snapContentList;
  fprintf(file, "snapInfo.count=%d\n", list.count);
  const size_t entries = std::min(static_cast<size_t>(std::max(list.count, 0)), list.filelist.size());
  for (size_t i = 0; i < entries; ++i) {
    const qx_contenttosnapmnt& entry = list.filelist[i];
    const int n = static_cast<int>(i);
    fprintf(file, "snapInfo.filelist[%d].content=%s\n", n, entry.content.c_str());
    fprintf(file, "snapInfo.filelist[%d].snapcount=%d\n", n, entry.snapcount);
    const size_t records = std::min(static_cast<size_t>(std::max(entry.snapcount, 0)), entry.vSnapdevmntpath.size());
    for (size_t j = 0; j < records; ++j) {
      const qx_snapdevmntpath& record = entry.vSnapdevmntpath[j];
      const int m = static_cast<int>(j);
      fprintf(file, "snapInfo.filelist[%d].vSnapdevmntpath[%d].sOrigMntpath=%s\n", n, m, record.sOrigMntpath.c_str());
      fprintf(file, "snapInfo.filelist[%d].vSnapdevmntpath[%d].sSnapDevname=%s\n", n, m, record.sSnapDevname.c_str());
      fprintf(file, "snapInfo.filelist[%d].vSnapdevmntpath[%d].sSnapMntpath=%s\n", n, m, record.sSnapMntpath.c_str());
    }
  }
  // The file is the only record of snapshots that must be released: one
  // that did not reach the disk whole is reported as not saved.
  const bool written = fflush(file) == 0 && !ferror(file);
  if (fclose(file) != 0 || !written) {
    QX_LOG(-1, bkArgs.jobId, "Unable create snap info file '%s'. errno:%d", path, errno);
    return false;
  }
  return true;
}

bool MerrowBase::loadSnapInfo(const char* path, qx_subclient_contentlist& list) {
  const int64_t jobId = bkArgs.jobId;
  FILE* file = fopen_utf(path, "r");
  if (file == nullptr) {
    QX_LOG(-1, jobId, "Unable load snap info file '%s'. errno:%d", path, errno);
    return false;
  }
  bool result = true;
  char buffer[1024];
  int lineNumber = 0;
  while (fgets(buffer, sizeof buffer, file) != nullptr) {
    ++lineNumber;
    if (buffer[0] == '#') continue;
    std::string line(buffer);
    const size_t feed = line.find('\n');
    if (feed != std::string::npos) line.erase(feed);
    if (line.empty()) continue;
    if (startsWith(line, 0, kCountKey)) {
      list.count = atoi(line.c_str() + strlen(kCountKey));
      continue;
    }
    if (!startsWith(line, 0, kEntryKey)) continue;
    const int problem = applyEntryLine(line, list);
    if (problem != 0) {
      QX_LOG(-1, jobId, "%d. Invalid format of snap info file '%s', line %d", problem, path, lineNumber);
      result = false;
    }
  }
  fclose(file);
  if (result && !countsAgree(list)) {
    QX_LOG(-1, jobId, "Snap info file '%s' does not hold the entries its counts name; it is incomplete", path);
    result = false;
  }
  return result;
}

bool MerrowBase::deleteSnapInfo() {
  const int64_t jobId = bkArgs.jobId;
  const std::string directory = snapInfoDirectory(*this);
  const std::string ownName = kFilePrefix + std::to_string(getpid());
  CWuDirectory listing;
  if (listing.Open(directory, "*", true).IsError()) {
    QX_LOG(-1, jobId, "Failed open directory [%s]", directory.c_str());
    return false;
  }
  SWuDirEntry entry;
  while (!listing.GetEntry(entry).IsError()) {
    const std::string path = directory + "/" + entry.name;
    if (entry.name == ownName) {
      unlink_utf(path.c_str());
      continue;
    }
    if (entry.name.compare(0, strlen(kFilePrefix), kFilePrefix) != 0) continue;
    // Without the library nothing can be released: the file stays for a
    // job that can.
    if (snapLibEntry == nullptr) continue;
    const pid_t writer = writerOf(entry.name);
    if (writer <= 0 || !processGone(writer)) continue;
    qx_subclient_contentlist left;
    if (!loadSnapInfo(path.c_str(), left)) continue;
    QX_LOG(0, jobId, "Releasing the snapshots of process %d recorded in '%s'", static_cast<int>(writer), path.c_str());
    snapLibEntry(1, &left);
    unlink_utf(path.c_str());
  }
  listing.Close();
  return true;
}
