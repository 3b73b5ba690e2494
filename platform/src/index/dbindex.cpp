// The database path translator: archive files of a snapshot job from the
// archive catalog, and what it tells the index, in the job's journal; and
// the metadata object of a database log backup.

#include "qx/dbindex.h"

#include <string>

#include "qx/archive.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "qx/platform.h"

namespace {

uint64_t processJob() { return static_cast<uint64_t>(EvDebug::getJobId()); }

}  // namespace

int OzuSnapUtilDb::deleteIndex(EvEvent*, unsigned long& hivemarkId, int& appId, int& appType, int& cacheType,
                               std::string& indexServer, std::string& path) {
  if (qx::knob::refuses("OzuSnapUtilDb::deleteIndex")) return -1;
  path.clear();
  qx::journal(processJob(), "deleteIndex",
              {{"hivemarkId", std::to_string(hivemarkId)},
               {"appId", std::to_string(appId)},
               {"appType", std::to_string(appType)},
               {"cacheType", std::to_string(cacheType)},
               {"indexServer", indexServer}});
  return 0;
}

int DBPathTranslator::getArchiveFileIdsFromIndexForAJob() {
  std::vector<qx::ArchiveCatalogEntry> entries;
  if (!qx::readArchiveCatalog(entries)) return -1;
  std::vector<uint32_t> ids;
  for (const qx::ArchiveCatalogEntry& entry : entries) {
    if (entry.jobId != m_snapshotJobId) continue;
    if (m_hivemarkId != 0 && entry.hivemarkId != m_hivemarkId) continue;
    ids.push_back(entry.archiveId);
  }
  m_archiveFileIds = ids;
  return 0;
}

int DBPathTranslator::updateBrowsableIndex(QXJobCtrlClient*, int& backupLevel, const std::string& jobToken) {
  if (qx::knob::refuses("DBPathTranslator.updateBrowsableIndex")) return -1;
  std::string ids;
  for (uint32_t id : m_archiveFileIds) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  int rc = qx::journal(processJob(), "updateBrowsableIndex",
                       {{"snapshotJob", std::to_string(m_snapshotJobId)},
                        {"archiveFiles", ids},
                        {"backupLevel", std::to_string(backupLevel)},
                        {"jobToken", jobToken},
                        {"indexServer", m_indexServer},
                        {"serverName", m_serverName}});
  return rc == 0 ? 0 : -1;
}

int DBPathTranslator::getSybManifestFiles(std::list<std::string>&) { return -1; }

int DBPathTranslator::UpdateSybaseCatalog(uint32_t archiveFileId, const std::string& name) {
  int rc = qx::journal(processJob(), "updateSybaseCatalog",
                       {{"snapshotJob", std::to_string(m_snapshotJobId)},
                        {"archiveFile", std::to_string(archiveFileId)},
                        {"name", name}});
  return rc == 0 ? 0 : -1;
}

namespace {
const char kDBLogMetadataTag[] = "%DBLOGBKPMETADATAFILE%";
}  // namespace

const size_t DBLogBackupMetadata::s_metadataLength = sizeof(kDBLogMetadataTag) - 1;

int DBLogBackupMetadata::CreateMetadataObject(const std::string& line, std::unique_ptr<DBLogBackupMetadata>& object) {
  if (line.compare(0, s_metadataLength, kDBLogMetadataTag) != 0) return -1;
  object.reset(new DBLogBackupMetadata(line.substr(s_metadataLength)));
  return 0;
}
