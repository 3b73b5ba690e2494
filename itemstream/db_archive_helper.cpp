// Browse views of archived database tables: the once-per-subclient
// publication of the tables named in "Browsable.qxf".

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "ItemPath.h"
#include "KXFileHeader.h"
#include "MerrowVolume.h"
#include "ResultLists.h"
#include "dbArchiveHelper.h"
#include "qx/files.h"
#include "qx/fsread.h"
#include "qx/process.h"
#include "qx/read_stream.h"
#include "qx/subclient.h"

namespace {

const char* const kTag = "dbArchiveHelper::sendBrowseViewPaths";
const char* const kTableView = "ARCHTABLE_VIEW";
const char* const kInputName = "Browsable.qxf";
const char* const kMarkerName = "SendBrowsePaths.done";

bool fileExists(const std::string& path) {
  struct stat st;
  return stat_utf(path.c_str(), &st) == 0;
}

// The size after a line's last space, as the leading decimal digits of the
// text (0 when there are none). False when it does not fit 32 bits.
bool parseSize(const std::string& text, long long& size) {
  errno = 0;
  char* end = nullptr;
  size = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str()) size = 0;
  return errno != ERANGE && size <= INT32_MAX && size >= INT32_MIN;
}

// Reads at most `limit` characters, stopping before a line feed (which stays
// in the stream).
std::string readMetadata(std::istream& in, long long limit) {
  std::string text;
  for (long long left = limit; left > 0; --left) {
    const int c = in.peek();
    if (c == std::char_traits<char>::eof() || c == '\n') break;
    text.push_back(static_cast<char>(in.get()));
  }
  return text;
}

}  // namespace

// One entry of the input file.
struct dbArchiveHelper::Table {
  std::string name;
  std::string metadata;  // the text form of its OracleArchiveData message
};

int dbArchiveHelper::sendBrowseViewPaths(int hivemarkId, int appId) {
  char lockName[64];
  snprintf(lockName, sizeof lockName, "dbArchiveHelper_%d.lck", appId);
  QxNamedMutex mutex(lockName);
  log().Debug(kTag, "Acquire mutex name=%s|pid=%d", lockName, static_cast<int>(getpid()));
  if (!mutex.lock()) {
    log().Error(kTag, "Unable to acquire mutex %s", lockName);
    return -1;
  }
  log().DebugLvl(kTag, 2, "Lock acquired pid=%d", static_cast<int>(getpid()));

  char dir[1025];
  if (GetSubclientDir(static_cast<unsigned long>(hivemarkId), static_cast<unsigned long>(appId), dir,
                      sizeof dir) != 0) {
    log().Error(kTag, "Unable to get subclient directory");
    return -1;
  }
  log().DebugLvl(kTag, 2, "subclientDir=%s", dir);

  const std::string marker = std::string(dir) + "/" + kMarkerName;
  if (fileExists(marker)) {
    log().Debug(kTag, "File %s exists. No need to resend browse paths", marker.c_str());
    return 0;
  }
  if (m_indexV2 && GetObjectGuid("/", 0, '/', m_rootGuid) != 0) {
    log().Error(kTag, "Unable to make the object GUID of /");
    return -1;
  }
  if (publishTables(dir) != 0) return -1;
  return writeMarker(marker);
}

int dbArchiveHelper::publishTables(const std::string& dir) {
  const std::string input = dir + "/" + kInputName;
  // Version 1: the items lie in the table view under the view root; version
  // 2: directly below "/", the view named in their metadata.
  std::string prefix = std::string("/") + kViewRoot + "/" + kTableView;
  m_dbInfo.reset();
  if (m_indexV2) {
    prefix.clear();
    m_dbInfo.setstring(2, 5, kTableView);
  }

  int failedTables = 0;
  int retriedTables = 0;
  try {
    qx::ReadStream in(input);
    std::string line;
    while (in.is_open() && std::getline(in, line)) {
      const size_t space = line.rfind(' ');
      if (space == std::string::npos) continue;
      long long size = 0;
      const bool fits = parseSize(line.substr(space + 1), size);
      if (size <= 0 || !fits) {
        if (fits)
          log().Error(kTag, "Bad size %d in file %s", static_cast<int>(size), input.c_str());
        else
          log().Error(kTag, "Bad size %s in file %s: too large to read", line.substr(space + 1).c_str(),
                      input.c_str());
        return -1;
      }
      Table table;
      table.name = line.substr(0, space);
      table.metadata = readMetadata(in, size);
      if (table.metadata.empty()) {
        log().Error(kTag, "Unable to read Metadata for table %s from file %s", table.name.c_str(), input.c_str());
        return -1;
      }
      const std::string path = prefix + "/" + table.name;
      bool lasting = false;
      const std::string failure = sendTable(table, path, lasting);
      if (!failure.empty()) {
        // One table that cannot be sent does not hold back the others.
        ++failedTables;
        if (!lasting) ++retriedTables;
        log().Error(kTag, "Table %s was not published: %s", table.name.c_str(), failure.c_str());
        WriteResultsLine(m_results, EscapeListName(table.name) + " " + failure);
      }
    }
    if (in.bad()) {
      log().Error(kTag, "Bad bit set while reading from file %s, errno=%d", input.c_str(), errno);
      return -1;
    }
  } catch (const std::exception&) {
    log().Error(kTag, "Error reading from file %s, errno=%d", input.c_str(), errno);
    return -1;
  }
  if (retriedTables != 0) {
    // The pipeline, the archive or the GUID service may well work for the
    // next job: without the marker it sends every view again.
    log().Error(kTag, "%d table(s) of %s could not be sent; the browse views are sent again by the next job",
                retriedTables, input.c_str());
    return -1;
  }
  // A table that can never be sent must not fail every later job: the
  // marker is written.
  if (failedTables != 0)
    log().Error(kTag, "%d table(s) of %s were not published; they are listed in the job's results", failedTables,
                input.c_str());
  return 0;
}

std::string dbArchiveHelper::sendTable(const Table& input, const std::string& path, bool& lasting) {
  lasting = path.size() >= sizeof(KXFileHeader::h_filename);
  if (lasting) {
    log().Error(kTag, "Item name of table %s is %zu characters long, more than a file header holds",
                input.name.c_str(), path.size());
    return "Table name too long for a browse item";
  }
  log().DebugLvl(kTag, 2, "serialized_data=%s", input.metadata.c_str());
  IdxMetadata::OracleArchiveData archive;
  archive.unserialize(input.metadata);  // a text that does not parse leaves no row count
  const int32_t rows = archive.getint32(18);
  IdxMetadata::IdxMetaData message;
  if (!buildMetadata(path, input.metadata, message)) return "Unable to make the GUIDs of the browse item";

  log().Debug(kTag, "call sendHeader for %s, %lu rows (indexing %s) time %lu", path.c_str(),
              static_cast<unsigned long>(static_cast<int64_t>(rows)), m_indexV2 ? "V2" : "V1",
              static_cast<unsigned long>(m_cat ? m_cat->time : 0));
  const uint64_t size = static_cast<uint64_t>(static_cast<int64_t>(rows));
  if (sendFileHeader(path.c_str(), size, false, false, 0, 0, 0, 0) != kOk) return "Browse item could not be sent";
  // A header that went out always gets its end record.
  const bool metadataSent = sendIdxMetadata(message) == kOk;
  const bool ended = sendEOF(metadataSent) == kOk;
  if (!metadataSent) return "Metadata of the browse item could not be sent";
  if (!ended) return "End of the browse item could not be sent";
  log().DebugLvl(kTag, 2, "Send metaData for [%s] completed..", input.name.c_str());
  return "";
}

bool dbArchiveHelper::buildMetadata(const std::string& path, const std::string& metadata,
                                    IdxMetadata::IdxMetaData& message) {
  IdxMetadata::OracleData oracle;
  oracle.setstring(3, 9, metadata);
  message.setObjectAccessor(2, 2, oracle);
  if (!m_indexV2) return true;

  std::string objectGuid, versionGuid;
  if (GetObjectGuid(path, 0, '/', objectGuid) != 0 ||
      GetVersionGuid(path, m_seed, static_cast<uint64_t>(EvDebug::getJobId()), 0, 0, 0, 0, '/', versionGuid,
                     nullptr) != 0) {
    log().Error(kTag, "Unable to make the GUIDs of %s", path.c_str());
    return false;
  }
  IdxMetadata::IndexingData indexing;
  indexing.setObjectAccessor(12, 15, m_dbInfo);
  indexing.setstring(13, 16, objectGuid);
  indexing.setstring(14, 20, m_rootGuid);
  indexing.setstring(15, 24, versionGuid);
  message.setObjectAccessor(1, 1, indexing);
  IdxMetadata::GranularAgingData aging;
  aging.setstring(1, 1, versionGuid);
  message.setObjectAccessor(11, 11, aging);
  return true;
}

int dbArchiveHelper::writeMarker(const std::string& markerPath) {
  FILE* marker = fopen_utf(markerPath.c_str(), "w");
  if (marker == nullptr) {
    log().Error(kTag, "Unable to open file %s for writing; errno=%d", markerPath.c_str(), errno);
    return -1;
  }
  const long long jobId = static_cast<long long>(EvDebug::getJobId());
  const bool written = fprintf(marker, "JobID:%lld sent browse path", jobId) > 0;
  if (fclose(marker) != 0 || !written) {
    // A marker that says nothing would still stop every later call.
    log().Error(kTag, "Unable to write file %s; errno=%d", markerPath.c_str(), errno);
    unlink_utf(markerPath.c_str());
    return -1;
  }
  log().Debug(kTag, "Done..");
  return 0;
}
