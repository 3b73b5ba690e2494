// PostGresSnapBackup: the table-level browse index of a snapshot job: the
// databases and data directories, at block level also the schemas and
// catalogue objects, handed to the index.

#include <map>
#include <vector>

#include "PgPerfMonitor.h"
#include "PostGresSnapBackup.h"
#include "pg_catalogue_index.h"
#include "qx/appconfig.h"
#include "qx/idxutil.h"
#include "qx/installation.h"
#include "qx/log.h"
#include "qx/registry.h"

namespace {

// Collects browse entries in m_browsePaths and sends them to the index in one call. PrepareIndex
// adds databases and data directories, and for a block-level job also walks the catalogues of the
// databases named in walkList. SendIndexMetaData adds no entries, so PrepareIndex has to run
// first. Timers run around the slow steps, and their summary is logged at the end of both phases.
const char* const kTag = "PostGresSnapBackup::PrepareIndex";
const char* const kSendTag = "PostGresSnapBackup::SendIndexMetaData";
const char* const kTemplate0 = "template0";
const char* const kNoObjectList = "NOOBJLIST";
constexpr uint32_t kMetadataEncodeType = 0x2693795B;
constexpr int kPostgresAppType = 125;

// Send flags of the index.
constexpr uint64_t kSendDefault = 0x1;
constexpr uint64_t kMetadataNotCollected = 0x8;  // IC_UPDATE_INDEX_METADATA_NOT_COLLECTED
constexpr uint64_t kBlockLevelIndex = 0x10;      // IC_UPDATE_INDEX_BLOCKLEVEL

unsigned long registryNumber(const char* name) {
  unsigned long value = 0;
  QXPlatformInfo registry;
  // A value that cannot be read counts as 0, which leaves the option off.
  if (!registry.getNumber("PostGres", name, &value)) return 0;
  return value;
}

void logTimingSummary() {
  // Only 0 suppresses the summary; the undecided start value 999 counts as on.
  if (PGPERFMONITOR::monitorOn != 0) PGPERFMONITOR::PGTimer::logSummary();
}

}  // namespace

int PostGresSnapBackup::PrepareIndex() {
  const int64_t jobId = m_pJobArgs->jobId;
  // If the list was already made from the live directories, nothing is mounted here.
  if (m_nDoNotMountSnap == 0 && CreatePostSnapEntityList() != 0) {
    m_event.Error(kTag, "CreatePostSnapEntityList failed");
    return -1;
  }
  std::vector<std::string> walkList;
  // The order of the entries depends on the kind of job: databases come before the directories
  // here, but after them at block level.
  if (!m_bBlockLevel && addDatabaseEntries(walkList) != 0) return -1;
  for (const std::string& path : m_dataPaths) {
    // The same text serves as path and as metadata, for example "/+DBDIR+/var/lib/pgsql/data".
    const std::string text = "/+DBDIR+" + path;
    m_browsePaths.push_back(pgindex::entry(text, text));
  }
  if (m_bBlockLevel) {
    if (addDatabaseEntries(walkList) != 0) return -1;
    const unsigned long skip = registryNumber("nSkipPgTblMetadata");
    // Skipping the catalogues is a success: the directory and database entries added so far stay
    // in the list and can be sent.
    if (skip != 0) {
      QX_LOG(0, jobId, "nSkipPgTblMetadata is set to %d. Not capturing table metadata", static_cast<int>(skip));
      return 0;
    }
    if (addCatalogueEntries(walkList) != 0) return -1;
  }
  logTimingSummary();
  QX_LOG(0, jobId, "prepareIndex done.");
  return 0;
}

int PostGresSnapBackup::addDatabaseEntries(std::vector<std::string>& walkList) {
  // Without block level no catalogue is walked, so walkList stays empty, and template0 is listed
  // like the other databases.
  if (!m_bBlockLevel) {
    for (const std::string& name : m_dbList)
      m_browsePaths.push_back(pgindex::entry(pgindex::databaseEntryPath(name),
                                             pgindex::serializeMeta(pgindex::kindOnly(0))));
    return 0;
  }
  m_event.Debug(kTag, "Here ");
  const std::string noObjectList = kNoObjectList;
  for (const std::string& name : m_dbList) {
    // PostgreSQL by default allows no connections to template0, so it is kept out of the walk, and
    // at block level out of the entries as well.
    if (name == kTemplate0) continue;
    m_event.DebugLvl(kTag, 5, "database = [%s]", name.c_str());
    walkList.push_back(name);
    pgindex::MetaFields f = pgindex::kindOnly(0);
    // The fields hold addresses, not copies. Both strings therefore have to live until
    // serializeMeta has read them, which is why the constant is first put into a named local.
    f.text = &m_pgInfo.postgresVersion;
    f.detail = &noObjectList;
    m_browsePaths.push_back(pgindex::entry(pgindex::databaseEntryPath(name), pgindex::serializeMeta(f)));
  }
  return 0;
}

int PostGresSnapBackup::addCatalogueEntries(const std::vector<std::string>& walkList) {
  const unsigned long dependencies = registryNumber("nComputeDependencies");
  QX_LOG(0, m_pJobArgs->jobId, "nComputeDependencies is set to %d", static_cast<int>(dependencies));
  // Each database is connected by itself for its walk.
  Postgres_objects walker;
  walker.init(m_pgInfo.datafilePath, m_pgInfo.binaryPath, m_pgInfo.saUser, m_pgInfo.decryptedPassword,
              m_pgInfo.configFile, m_pgInfo.HostAddr, m_pgInfo.Port, m_pgInfo.postgresVersion);
  std::map<std::string, int> allowed;
  // Whether a database accepts connections is read over the existing connection before the walk,
  // which receives the answers in allowed.
  if (pgindex::readConnectionAllowed(m_pgExec, allowed, m_event, kTag) != 0) return -1;
  static const pgindex::WalkTimers timers = {"pg_objects.fillSchemas", "pg_objects.displayObjects",
                                             "MapDatabaseConnAllow.867"};
  if (pgindex::walkCatalogues(m_pgExec, walkList, allowed, walker, timers, m_event, kTag) != 0) return -1;

  std::vector<object_prop> records;
  pgindex::startTimer("getObjects(VecObjProp");
  const int got = walker.getObjects(records);
  // The timer is stopped before the result is tested, so a failed call is timed too and no timer
  // stays running.
  pgindex::stopTimer("getObjects(VecObjProp");
  if (got != 0) {
    m_event.Error(kTag, "pg_objects.getObjects failed");
    return -1;
  }
  static const pgindex::CatalogueForm form = {true,
                                              5,
                                              6,
                                              "ListItemPrepare",
                                              "ListItemDesc",
                                              "ListItemPush",
                                              "ListItem.size=%d|VecObjProp.size=%d",
                                              true,
                                              9,
                                              true,
                                              5};
  // The entries are appended to m_browsePaths, behind the directories and databases already there.
  // A nonzero nComputeDependencies is passed on as true.
  pgindex::appendCatalogueEntries(records, m_pgInfo.saUser, dependencies != 0, form, m_event, kTag,
                                  m_pJobArgs->jobId, m_browsePaths);
  return 0;
}

int PostGresSnapBackup::SendIndexMetaData() {
  const int64_t jobId = m_pJobArgs->jobId;
  std::string clientName;
  QXClient(QXPI_Focus::getFocusClientName(true), false, 0).getNetworkHostnameMangled(clientName, nullptr);
  IdxUtil index(&m_event, false, m_pJobCtrl, clientName);
  index.InitEncodeType(kMetadataEncodeType);
  for (const browseablePath_t& e : m_browsePaths)
    m_event.DebugLvl(kSendTag, 5, "Table : %s \n Dependency : %s", e.path.c_str(), e.metadata.c_str());

  uint64_t flags = kSendDefault;
  bool indexingV2 = false;
  // The query must succeed and also answer yes; if it fails, the default flags are sent. A job
  // with the new indexing sends 0x1 + 0x8 = 0x9, at block level 0x19.
  if (shouldUseIndexingV2(m_pJobArgs->hiveMarkId, m_pJobArgs->appId, indexingV2) == 0 && indexingV2) {
    flags |= kMetadataNotCollected;
    m_event.DebugLvl(kSendTag, 2, "IC_UPDATE_INDEX_METADATA_NOT_COLLECTED added for Snap Block Level Backup");
    if (m_bBlockLevel) {
      flags |= kBlockLevelIndex;
      m_event.DebugLvl(kSendTag, 2, "IC_UPDATE_INDEX_BLOCKLEVEL added for Snap Block Level Backup");
    }
  }
  std::string ward = m_pJobArgs->indexVQ;
  // The index VQ takes precedence and the data VQ is only the substitute. With both empty there is
  // no destination, and the function fails before anything is sent.
  if (ward.empty() && !m_pJobArgs->dataVQ.empty()) {
    ward = m_pJobArgs->dataVQ;
    QX_LOG(6, jobId, "idxVQ not passed in the command line. Using data VQ");
  }
  if (ward.empty()) {
    QX_LOG(-1, jobId, "No VQ information passed on command line. Return failure");
    return -1;
  }
  QX_LOG(10, jobId, "VQ = %s", ward.c_str());

  pgindex::startTimer("IdxUtilAddBrowseAblePath");
  const int rc = index.addBrowseAblePath(m_browsePaths, m_pJobArgs->backupLevel, ward,
                                         static_cast<int>(m_pJobArgs->hiveMarkId),
                                         static_cast<int>(static_cast<uint32_t>(m_pJobArgs->appId)), kPostgresAppType,
                                         jobId, &m_event, true, static_cast<int>(flags), m_pJobArgs->jobToken);
  pgindex::stopTimer("IdxUtilAddBrowseAblePath");
  // Only a negative result is a failure; zero and positive values both pass.
  if (rc < 0) {
    m_event.Error(kSendTag, "addBrowseAblePath Failed to send metadata index. Error:  %d ", rc);
    return -1;
  }
  // Stopping a timer adds to its total, so within one process this summary repeats the times of
  // PrepareIndex along with that of the sending.
  logTimingSummary();
  return 0;
}
