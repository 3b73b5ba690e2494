// The database path translator: archive files of a snapshot job from the
// archive catalog, and what it tells the index, in the job's journal; and
// the metadata object of a database log backup.

#include "qx/dbindex.h"

#include <errno.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "core/record_line.h"
#include "qx/archive.h"
#include "qx/files.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "qx/message.h"
#include "qx/platform.h"
#include "qx/snapshot.h"

namespace {

using qx::detail::RecordFields;

// Journal entries of the path translator are filed under the job that EvDebug reports for this
// process. The snapshot job being translated travels separately, in the entry's snapshotJob field,
// so the two must not be swapped.
uint64_t processJob() { return static_cast<uint64_t>(EvDebug::getJobId()); }

// "<root>/dbsnap/<snapshotJobId>".
std::string entityRecordsPath(unsigned long long snapshotJobId) {
  return qx::rootPath("dbsnap/" + std::to_string(snapshotJobId));
}

// One entity record as written.
struct EntityRecord {
  // Required: translateWith turns down a record whose host path is empty.
  std::string host;
  // May be empty, and then translateWith works the path out from the snapshot volumes.
  std::string proxy;
  uint64_t id = 0;
  bool log = false;
};

// The volume of `set` whose source path holds `path` most specifically;
// null when none does.
const SMVolumeInfo* volumeHolding(const SMVolSnapInfo& set, const std::string& path) {
  // The longest matching source path wins, because mount points nest. With sources "/" and "/data"
  // both holding "/data/x.db", "/data" is chosen (5 characters against 1). The comparison is
  // strict, so of two equally long sources the first stays.
  const SMVolumeInfo* best = nullptr;
  size_t bestLength = 0;
  for (const SMVolumeInfo& volume : set.volumes()) {
    const std::string& source = volume.getSourcePath();
    // Only whether the result is empty matters here, so the "/" mount is just a placeholder. An
    // empty result means this volume does not hold the path.
    if (qx::snapshotPathOf(path, source, "/").empty()) continue;
    if (best == nullptr || source.size() > bestLength) {
      best = &volume;
      bestLength = source.size();
    }
  }
  return best;
}

// The name the journal records for a translation function.
const char* functionName(DBPathTranslateFn translate) {
  // Functions are recognised by address. One that is not listed still translates, but the journal
  // records it as plain "function", so a new translation function needs a line here to appear by
  // name.
  if (translate == &OraElement::translatePath) return "OraElement::translatePath";
  if (translate == &OzuSnapUtilDb::translatePath) return "OzuSnapUtilDb::translatePath";
  if (translate == &OzuSnapUtilDb::sybiqTranslatePath) return "OzuSnapUtilDb::sybiqTranslatePath";
  return "function";
}

CWuError refused(const FXCodeLocation& location, const char* call) {
  return FXErrorUtil::ErrorErrNo(location, EIO, "%s refused by the knob", call);
}

}  // namespace

// Gives the same result as translateWith's own default when no function is passed. Choosing this
// one changes only the name written to the journal.
std::string OraElement::translatePath(const std::string& hostPath, const std::string& volumeSource,
                                      const std::string& volumeMount) {
  return qx::snapshotPathOf(hostPath, volumeSource, volumeMount);
}

// An element without a path yields an empty string, not the bare prefix, so callers can test for
// empty. A path of "/pg/base" becomes "/+DBDIR+/pg/base".
std::string PostGreSqlDBElementList::getIndexPath(const DBElement& element) const {
  const std::string path = element.getElementPath();
  return path.empty() ? std::string() : "/+DBDIR+" + path;
}

// The request is journaled and no index file is touched here. Of the reference parameters only
// path is an output: it is cleared once the knob lets the call through, and keeps its old value on
// a refusal.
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

// Fills the list that updateBrowsableIndex later reports, so it has to run before that call. The
// ids are gathered in a local vector and assigned at the end, which leaves the earlier list in
// place when the catalog cannot be read. No matching entry is a success with an empty list.
int DBPathTranslator::getArchiveFileIdsFromIndexForAJob() {
  if (qx::knob::countedRefuses("DBPathTranslator.getArchiveFileIdsFromIndexForAJob")) return -1;
  std::vector<qx::ArchiveCatalogEntry> entries;
  if (!qx::readArchiveCatalogOfJob(m_snapshotJobId, entries)) return -1;
  std::vector<uint32_t> ids;
  for (const qx::ArchiveCatalogEntry& entry : entries) {
    if (entry.jobId != m_snapshotJobId) continue;
    // A hivemark id of 0 in the translator means no filter, so entries of any hivemark pass.
    if (m_hivemarkId != 0 && entry.hivemarkId != m_hivemarkId) continue;
    ids.push_back(entry.archiveId);
  }
  m_archiveFileIds = ids;
  return 0;
}

// Passing no function selects the default volume mapping, and the element list is told of the host
// paths as they are translated.
CWuError DBPathTranslator::translateSrcPathIntoMountPath(const SMVolSnapInfo& set, DBElementList& elements) {
  return translateWith(set, elements.kindName(), nullptr, &elements);
}

// Null is rejected here because translateWith reads a null function as "use the default mapping",
// which would hide the caller's mistake.
CWuError DBPathTranslator::translateSrcPathIntoMountPath(const SMVolSnapInfo& set, DBPathTranslateFn translate) {
  if (translate == nullptr)
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EINVAL, "no path-translation function was given");
  return translateWith(set, functionName(translate), translate, nullptr);
}

// Shared body of both overloads. It reads the recorded entities, finds a proxy path for each,
// journals the outcome and only then replaces m_entities and m_logEntities. An error return
// therefore leaves both members with the previous translation.
CWuError DBPathTranslator::translateWith(const SMVolSnapInfo& set, const char* by, DBPathTranslateFn translate,
                                         DBElementList* elements) {
  if (qx::knob::countedRefuses("DBPathTranslator.translateSrcPathIntoMountPath"))
    return refused(QX_CODE_LOCATION, "translateSrcPathIntoMountPath");

  std::vector<EntityRecord> records;
  const std::string path = entityRecordsPath(m_snapshotJobId);
  // The callback rejects a line that is not an entity, lacks a numeric id or log field, or has no
  // host path.
  int rc = qx::detail::readRecordFile(path, [&records](const std::string& kind, const RecordFields& r) {
    EntityRecord record;
    int log = 0;
    if (kind != "entity" || !r.number("id", record.id) || !r.number("log", log)) return false;
    record.host = r.text("host");
    record.proxy = r.text("proxy");
    record.log = log != 0;
    records.push_back(record);
    return !record.host.empty();
  });
  // A missing file gets its own message, since it means nothing was recorded for this job. Other
  // failures arrive as negative errno values and are negated for the error object.
  if (rc == -ENOENT)
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ENOENT, "no database entities are recorded for snapshot job %llu",
                                   m_snapshotJobId);
  if (rc != 0)
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -rc, "the database entities in %s cannot be read", path.c_str());

  std::list<DBFileSnapshotEntity> entities;
  std::set<uint64_t> logEntities;
  for (const EntityRecord& record : records) {
    DBFileSnapshotEntity entity;
    entity.hostPath = record.host;
    entity.entityId = record.id;
    entity.proxyPath = record.proxy;
    // A recorded proxy path takes precedence. The volumes are then not consulted and volumePath is
    // not filled in.
    if (entity.proxyPath.empty()) {
      const SMVolumeInfo* volume = volumeHolding(set, record.host);
      if (volume != nullptr) {
        entity.volumePath = volume->getSourcePath();
        entity.proxyPath = translate != nullptr
                               ? translate(record.host, volume->getSourcePath(), volume->getMountPath())
                               : qx::snapshotPathOf(record.host, volume->getSourcePath(), volume->getMountPath());
      }
      // Catches both cases at once: no volume holds the host path, or the translation function
      // returned nothing. One such entity fails the whole translation.
      if (entity.proxyPath.empty())
        return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ENOENT, "no snapshot volume holds %s", record.host.c_str());
    }
    if (elements != nullptr) elements->addTranslatedPath(record.host);
    // Kept as a set of ids, so several log files of one entity count once.
    if (record.log) logEntities.insert(record.id);
    entities.push_back(entity);
  }

  // The journal entry comes before the swap, so the members never take on a translation that could
  // not be recorded.
  int journaled = qx::journal(processJob(), "translateSrcPathIntoMountPath",
                              {{"snapshotJob", std::to_string(m_snapshotJobId)},
                               {"by", by},
                               {"entities", std::to_string(entities.size())}});
  if (journaled != 0)
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -journaled, "the translation cannot be recorded");
  m_entities.swap(entities);
  m_logEntities.swap(logEntities);
  return CWuError::Success();
}

// Works on the entities left by the last successful translation; with none, it writes no line and
// journals a count of 0. The file stays open and belongs to the caller.
int DBPathTranslator::appendBrowsablePathToDirChange(FILE* file) {
  if (file == nullptr || qx::knob::countedRefuses("DBPathTranslator.appendBrowsablePathToDirChange")) return -1;
  std::set<std::string> written;
  for (const DBFileSnapshotEntity& entity : m_entities) {
    // Several entities may share a host path, and insert reports false for one already seen. Host
    // paths a, b, a give two lines and a journaled count of 2.
    if (!written.insert(entity.hostPath).second) continue;
    if (fprintf(file, "%s\n", entity.hostPath.c_str()) < 0) return -1;
  }
  // Flushed before journaling, so a write error that buffering had held back is noticed before the
  // entry claims the paths were written.
  if (fflush(file) != 0) return -1;
  int rc = qx::journal(processJob(), "appendBrowsablePathToDirChange",
                       {{"snapshotJob", std::to_string(m_snapshotJobId)}, {"paths", std::to_string(written.size())}});
  return rc == 0 ? 0 : -1;
}

int DBPathTranslator::updateBrowsableIndex(QXJobCtrlClient*, QXBkpLevel& backupLevel, const std::string& jobToken) {
  if (qx::knob::refuses("DBPathTranslator.updateBrowsableIndex")) return -1;
  std::string ids;
  // Joins the ids with commas and no trailing one: 7 and 9 become "7,9", and an empty list stays
  // an empty string.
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

// The manifest is the entity record file itself, the same one translateWith reads. It must exist
// as a regular file, and it is added behind whatever the caller's list already holds.
int DBPathTranslator::getSybManifestFiles(std::list<std::string>& paths) {
  if (qx::knob::countedRefuses("DBPathTranslator.getSybManifestFiles")) return -1;
  const std::string manifest = entityRecordsPath(m_snapshotJobId);
  struct stat st;
  if (stat_utf(manifest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  paths.push_back(manifest);
  return 0;
}

// Only a journal entry is made; the archive file id and name are not checked against anything.
int DBPathTranslator::UpdateSybaseCatalog(uint32_t archiveFileId, const std::string& name) {
  if (qx::knob::countedRefuses("DBPathTranslator.UpdateSybaseCatalog")) return -1;
  int rc = qx::journal(processJob(), "updateSybaseCatalog",
                       {{"snapshotJob", std::to_string(m_snapshotJobId)},
                        {"archiveFile", std::to_string(archiveFileId)},
                        {"name", name}});
  return rc == 0 ? 0 : -1;
}

namespace {
const char kDBLogMetadataTag[] = "%DBLOGBKPMETADATAFILE%";
}  // namespace

// One less than sizeof, to leave out the terminating null. The same length serves to test the tag
// and to cut it off, so the two cannot drift apart when the tag changes.
const size_t DBLogBackupMetadata::s_metadataLength = sizeof(kDBLogMetadataTag) - 1;

// A line shorter than the tag compares unequal and is rejected like any other, leaving object
// untouched. What follows the tag becomes the metadata text and may be empty.
int DBLogBackupMetadata::CreateMetadataObject(const std::string& line, std::unique_ptr<DBLogBackupMetadata>& object) {
  if (line.compare(0, s_metadataLength, kDBLogMetadataTag) != 0) return -1;
  object.reset(new DBLogBackupMetadata(line.substr(s_metadataLength)));
  return 0;
}

// The result is 1 when the item was recorded and 0 when it was refused or failed, the reverse of
// the 0 and -1 used by the neighbouring calls. The entry goes under the caller's job id, not the
// process's.
int DBLogBackupMetadata::updateLogItem(int64_t jobId, const std::string& indexingName) const {
  if (qx::knob::countedRefuses("DBLogBackupMetadata.updateLogItem")) return 0;
  int rc = qx::journal(static_cast<uint64_t>(jobId), "dbLogBackupItem", {{"name", indexingName}, {"metadata", m_text}});
  return rc == 0 ? 1 : 0;
}

// Each path that returns -1 sets error first; on success error keeps whatever the caller had in
// it.
int OzuDBUtil::updateDbInfo(const CNMessageBase& message, std::string& error, void*) {
  if (message.getFamily() != Ozu::DBInfoUpdate::kFamily || message.getType() != Ozu::DBInfoUpdate::kType) {
    error = "not a database information update";
    return -1;
  }
  if (qx::knob::countedRefuses("OzuDBUtil.updateDbInfo")) {
    error = "updateDbInfo refused";
    return -1;
  }
  int64_t jobId = 0;
  // Without a usable job id in the message, the entry is filed under the process's own job.
  if (!message.getint64(2, -1, jobId)) jobId = EvDebug::getJobId();
  const int rc = qx::journal(static_cast<uint64_t>(jobId), "updateDbInfo", {{"message", message.serialize()}});
  if (rc != 0) {
    error = "the update cannot be recorded";
    return -1;
  }
  return 0;
}
