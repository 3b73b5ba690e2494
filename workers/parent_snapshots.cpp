// The snapshots a job reads from, prepared by the parent before the workers
// start and released when the job ends: volume snapshots taken through the
// volume-snapshot library, or the mounted snapshots of an earlier snapshot
// job that a catalog pass or a snapshot-to-tape copy reads.

#include <cstdlib>
#include <string>

#include "MerrowBase.h"
#include "qx/appconfig.h"
#include "qx/files.h"
#include "qx/installation.h"
#include "qx/log.h"
#include "qx/snapshot.h"
#include "workers/parent_run.h"

namespace {

// The agent type of the block filter driver that volume snapshots need.
constexpr int kBlockFilterAgentType = 105;

void failJob(MerrowBase& job) {
  job.backupState = 0;
  job.jobFailure = 1;
}

}  // namespace

namespace workers {

void ParentRun::prepareSnapshots() {
  ApplicationId application(m_args.hiveMarkId, m_args.appId);
  Subclient* subclient = application.getSubclient();
  bool enabled = false;
  if (subclient != nullptr) subclient->getVolumeSnapshotEnabled(enabled);
  m_job.snapLibLoaded = enabled;
  // The driver is looked for in every job, snapshots on or not: a host
  // without it says so in the log.
  const char* client = QXPI_Focus::getFocusClientName(true);
  if (QXPI_ApplicationAgentBase(kBlockFilterAgentType).invalidApplicationAgentType(client) == 1) {
    QX_LOG(0, m_jobId, "KXBF driver is not installed on this host. QX SNAP will be skipped.");
    m_job.snapLibLoaded = false;
  }
  if (m_job.snapLibLoaded) takeVolumeSnapshots();
  if (!enabled) QX_LOG(0, m_jobId, "Veilshot is not enabled.");
  if (m_args.bCatalogBkp || m_args.bSnap2TapeBkp) mountSnapshotJob();
}

// One entry per content path of the subclient; the library fills in the
// snapshots of each. A snapshot that fails leaves the job on the live file
// system; snapshots that cannot be recorded for a later release fail it.
void ParentRun::takeVolumeSnapshots() {
  if (m_snapLibrary.loadLibrary() == nullptr) {
    QX_LOG(0, m_jobId, "QXVolSnap library is not loaded.");
    m_job.snapLibLoaded = false;
    return;
  }
  m_job.snapLibEntry = reinterpret_cast<SnapLibEntry_t>(m_snapLibrary.getEntryPoint());
  if (m_job.snapLibEntry == nullptr) {
    QX_LOG(0, m_jobId, "QXVolSnapFunc is not availble.");
    m_job.snapLibLoaded = false;
    return;
  }
  // Snapshots left behind by parents that died are released first.
  m_job.deleteSnapInfo();
  qx_subclient_contentlist& list = m_job.snapContentList;
  ApplicationId application(m_args.hiveMarkId, m_args.appId);
  Subclient* subclient = application.getSubclient();
  list.filelist.clear();
  list.count = 0;
  if (subclient != nullptr) {
    for (const std::string& path : subclient->getBackupContent()) {
      qx_contenttosnapmnt entry;
      entry.content = path;
      list.filelist.push_back(entry);
      ++list.count;
    }
  }
  if (list.count == 0) {
    m_job.snapLibLoaded = false;
    return;
  }
  if (m_job.snapLibEntry(0, &list) == 0) {
    QX_LOG(0, m_jobId, "Volume SNAP faied. Will continue without SNAP");
    list.count = 0;
    m_job.snapLibLoaded = false;
    return;
  }
  if (!m_job.saveSnapInfo()) {
    QX_LOG(0, m_jobId, "Unable to save snap information for recovery.");
    failJob(m_job);
    finish();
  }
}

// The snapshots of an earlier snapshot job, mounted so the workers read
// their items there.
void ParentRun::mountSnapshotJob() {
  QX_LOG(0, m_jobId, "SNAP is enabled. Will continue with Volume SNAP. bSnap2TapeBkp:%d", m_args.bSnap2TapeBkp);
  ApplicationId application(m_args.hiveMarkId, m_args.appId);
  Subclient* subclient = application.getSubclient();
  unsigned long engine = 0;
  // Without a subclient there is no engine to ask for.
  if (subclient == nullptr || subclient->getSnapEngine(engine) != 0) {
    QX_LOG(-1, m_jobId, "Failed to get Engine Type.");
    failJob(m_job);
    finish();
  }
  m_job.snapEngineType = engine;
  QX_LOG(0, m_jobId, "Engine Type for SNAP backup is set to %lu", engine);

  uint64_t clientId = 0;
  QXClient(QXPI_Focus::getFocusClientName(true)).getClientId(clientId);
  m_job.snapUtil = new OzuSnapUtil(static_cast<int>(engine), m_args.backupType, application, 1,
                                   EvDebug::getDebugLevel() != 0, nullptr, nullptr, 2);
  m_job.snapUtil->setClientId(static_cast<int>(clientId));
  m_job.snapUtil->setHivemarkId(static_cast<int>(m_args.hiveMarkId));
  CWuError error = m_job.snapUtil->initialize();
  if (error.IsError()) QX_LOG(0, m_jobId, "Failed to Initialize SnapUtil [%s]", error.AsString().c_str());
  QX_LOG(2, m_jobId, "Trace in");

  int64_t snapJobId = m_jobId;
  const bool namedSnapJob = m_args.bSnap2TapeBkp || m_job.unixCompanion->IsSnapDeferredCatalog();
  if (namedSnapJob && m_args.snapJID[0] != '\0') {
    snapJobId = atoll(m_args.snapJID);
    if (snapJobId <= 0) {
      QX_LOG(-1, m_jobId, "The SNAP Job Id is invalid (%s)", m_args.snapJID);
      failJob(m_job);
      finish();
    }
  }
  error = m_job.snapUtil->LoadAndMountVolumestForJobID(snapJobId, true, 0);
  if (error.IsError()) {
    QX_LOG(-1, m_jobId, "Failed to load and mount SNAP informatin for JID [%lld], ret [%s].",
           static_cast<long long>(m_jobId), error.AsString().c_str());
    failJob(m_job);
    finish();
  }
  qx_subclient_contentlist& list = m_job.snapContentList;
  if (m_job.snapUtil->getMountPointMap().empty()) {
    QX_LOG(0, m_jobId, "No SnapShot info returned for snapshot JID [%lld].", static_cast<long long>(m_jobId));
  } else {
    list.count = 0;
    list.filelist.clear();
    for (const SMVolumeInfo& volume : m_job.snapUtil->getVolumeInfo()) {
      QX_LOG(2, m_jobId, "sSrcMountPath:%s sSnapMountPath:%s archiveID:%ld", volume.getSourcePath().c_str(),
             volume.getMountPath().c_str(), static_cast<long>(volume.getArchFileId()));
      qx_snapdevmntpath record;
      record.sOrigMntpath = volume.getSourcePath();
      record.sSnapDevname = std::to_string(static_cast<int>(volume.getArchFileId()));
      std::string mounted;
      if (FXPath::MakeRealPath(volume.getMountPath(), mounted).IsError()) mounted = volume.getMountPath();
      record.sSnapMntpath = mounted;
      qx_contenttosnapmnt entry;
      entry.snapcount = 1;
      entry.vSnapdevmntpath.push_back(record);
      list.filelist.push_back(entry);
      ++list.count;
    }
  }
  m_job.getCollectFileMapping();
}

void ParentRun::releaseSnapshots() {
  if (m_job.snapUtil != nullptr && (m_args.bCatalogBkp || m_args.bSnap2TapeBkp)) {
    CWuError error = m_job.snapUtil->UnmountSnapshots();
    if (error.IsError()) QX_LOG(-1, m_jobId, "Failed to unmount SNAP volumes. Error: %s", error.AsString().c_str());
    delete m_job.snapUtil;
    m_job.snapUtil = nullptr;
    return;
  }
  if (!m_job.snapLibLoaded || m_job.snapLibEntry == nullptr) return;
  EvDebug::debugBreak("/tmp/merrowSnap.sleep", nullptr, 0, 0, true);
  m_job.snapLibEntry(1, &m_job.snapContentList);
  m_job.deleteSnapInfo();
}

}  // namespace workers
