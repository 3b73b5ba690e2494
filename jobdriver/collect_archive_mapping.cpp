// The collect-to-archive mapping of snapshot jobs: "reusecollect.qxf" in the
// job-results directory says which archive (and, for snap-to-tape jobs,
// which archive type) each collect file belongs to.

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MerrowBase.h"
#include "qx/log.h"
#include "qx/read_stream.h"

namespace {

// Widths the file's fields are read with: a line, the keyword, a number.
constexpr size_t kLineWidth = 255;
constexpr size_t kKeywordWidth = 31;
constexpr size_t kNumberWidth = 127;

// Reads a decimal int; false for text that is not one or does not fit.
bool toInt(const std::string& text, int& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long parsed = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX) return false;
  value = static_cast<int>(parsed);
  return true;
}

// Up to four white-space separated fields of a line, each cut to its width.
std::vector<std::string> fieldsOf(const std::string& line) {
  std::istringstream in(line.substr(0, kLineWidth));
  std::vector<std::string> fields;
  std::string field;
  while (fields.size() < 4 && in >> field)
    fields.push_back(field.substr(0, fields.empty() ? kKeywordWidth : kNumberWidth));
  return fields;
}

}  // namespace

CWuError MerrowBase::getCollectFileMapping() {
  const int64_t jobId = bkArgs.jobId;
  const std::string path = std::string(subclientInfo.subclientDir) + "/reusecollect.qxf";
  qx::ReadStream in(path);
  if (!in.is_open()) {
    QX_LOG(-1, jobId, "Unable open configuration file '%s'.", path.c_str());
    return CWuError::Success();
  }
  collectToArchiveId.clear();
  resourceToPid.clear();
  collectToArchiveType.clear();

  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields = fieldsOf(line);
    if (fields.empty() || strcasecmp(fields[0].c_str(), "collect2archid") != 0) continue;
    if (fields.size() < 3) {
      QX_LOG(1, jobId, "Snap or Snap2Tape Backup but less than 3 fields (%d) in reusecollect.qxf",
             static_cast<int>(fields.size()));
      continue;
    }
    int collectNum = 0, archiveId = 0, archiveType = 0;
    if (!toInt(fields[1], collectNum) || !toInt(fields[2], archiveId) ||
        (bkArgs.bSnap2TapeBkp && fields.size() > 3 && !toInt(fields[3], archiveType))) {
      QX_LOG(-1, jobId, "Line '%s' of reusecollect.qxf does not hold valid numbers; skipped", line.c_str());
      continue;
    }
    if (archiveId == -1) archiveId = 0;
    collectToArchiveId[collectNum] = archiveId;
    resourceToPid[archiveId] = 0;
    QX_LOG(1, jobId, "Collect file %d belongs to Archive %d", collectNum, archiveId);
    collectToArchiveType[collectNum] = 0;
    if (bkArgs.bSnap2TapeBkp) {
      if (fields.size() < 4) {
        QX_LOG(1, jobId, "Snap2Tape Backup but less than 4 fields in reusecollect.qxf");
      } else {
        collectToArchiveType[collectNum] = archiveType;
        QX_LOG(1, jobId, "Collect file %d belongs to Archive %d %s", collectNum, archiveId,
               archiveType != 0 ? "Log" : "Data");
      }
    }
  }
  in.close();

  // Members of a split group absent from the file share their head's archive.
  for (const RestartInfo_t& entry : restartList) {
    if (entry.origCollectNum <= 0 || collectToArchiveId.count(entry.collectNum) != 0) continue;
    auto head = collectToArchiveId.find(entry.origCollectNum);
    collectToArchiveId[entry.collectNum] = head != collectToArchiveId.end() ? head->second : 0;
  }
  return CWuError::Success();
}
