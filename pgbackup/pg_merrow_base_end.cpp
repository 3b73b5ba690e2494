// PostGresMerrowBase: the end of a PostgreSQL process, and the job's size
// estimate from the databases' sizes.

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>

#include "PostGresMerrowBase.h"
#include "qx/jobmgr.h"
#include "qx/postgres.h"

namespace {

// Database name -> size in bytes, as "PGDBSize.qxf" gives them; loaded once
// per process.
std::map<std::string, uint64_t>& dbSizeMap() {
  static std::map<std::string, uint64_t> sizes;
  return sizes;
}

// One "<name> <bytes>" line (the name may hold blanks: the size is the last
// word). False for a line without a whole number after its last blank.
bool parseSizeLine(const std::string& line, std::string& name, uint64_t& size) {
  const size_t blank = line.rfind(' ');
  if (blank == std::string::npos || blank == 0 || blank + 1 == line.size()) return false;
  size = 0;
  for (size_t i = blank + 1; i < line.size(); ++i) {
    if (!isdigit(static_cast<unsigned char>(line[i]))) return false;
    size = size * 10 + static_cast<uint64_t>(line[i] - '0');
  }
  name = line.substr(0, blank);
  return true;
}

}  // namespace

void PostGresMerrowBase::exitHere(int exitCode) {
  if (!m_bFSSubclient && buResults != nullptr) {
    m_event.Debug("PostGresMerrowBase::exitHere", "[%lld] going to buResults.closeFile",
                  static_cast<long long>(bkArgs.jobId));
    if (m_pResultsFile != nullptr) {
      fclose(m_pResultsFile);
      m_pResultsFile = nullptr;
    }
    delete buResults;
    buResults = nullptr;
  }
  raiseLastPostgresError();
  // The parent's own end of a PostgreSQL job (scan failures, failed
  // databases, the table-level index, the log numbers of file-system
  // subclients) is not built: every process ends as the base ends it.
  MerrowBase::exitHere(exitCode);
}

int PostGresMerrowBase::MarkEstimatedBytes(bool estimate) {
  static const char* const tag = "PostGresMerrowBase::MarkEstimatedBytes";
  std::map<std::string, uint64_t>& sizes = dbSizeMap();
  if (sizes.empty()) {
    const std::string path =
        PGCommon::GetPGJobResultsDir(static_cast<long>(bkArgs.hiveMarkId), bkArgs.jobId) + "/PGDBSize.qxf";
    m_event.Debug(tag, "Reading [%s] file", path.c_str());
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) {
      m_event.Error(tag, "Failed to open the db size details, error [%d]", errno);
      return -1;
    }
    char buffer[1024];
    while (fgets(buffer, sizeof buffer, file) != nullptr) {
      std::string line = buffer;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      std::string name;
      uint64_t size = 0;
      if (!parseSizeLine(line, name, size)) continue;
      m_event.DebugLvl(tag, 2, "[%s]=>[%llu]", name.c_str(), static_cast<unsigned long long>(size));
      sizes[name] = size;
    }
    fclose(file);
  }
  if (!estimate) {
    m_event.Error(tag, "The report of the databases' sizes is not available");
    return -1;
  }
  uint64_t total = 0;
  for (const auto& entry : sizes) total += entry.second;
  if (jobObject == nullptr) {
    m_event.Error(tag, "Error, QXBkpJobClient object is NULL");
    return -1;
  }
  m_event.Debug(tag, "Backup size estimated [%llu](actual size of dbs;may differ from dump sizes)",
                static_cast<unsigned long long>(total));
  jobObject->setUncompBytesToXfer(total);
  jobObject->setFilesToXfer(sizes.size());
  jobObject->updateInfo(false, nullptr);
  return 0;
}
