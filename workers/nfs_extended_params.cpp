// The extended parameters of an NFS snapshot job's create-index step: for
// each snapshotted volume with prune flags, its source path and the archive
// file of its snapshot, so the indexing service can copy the previous index.

#include <cstdlib>

#include "MerrowBase.h"
#include "qx/appconfig.h"
#include "qx/installation.h"
#include "qx/log.h"
#include "qx/snapshot.h"

namespace {

// Message numbers of the parameters (family 48).
constexpr int kFamily = 48;
constexpr int kNasParameters = 113;
constexpr int kMapElement = 28;
constexpr int kArchiveInfo = 185;

// Used up to the mounting of the snapshots, where a failure must fail the backup. The later
// failures, in building the parameters, return false and leave the job's state as it was.
void markFailed(MerrowBase& job) {
  job.backupState = 0;
  job.jobFailure = 1;
}

}  // namespace

// Finds the volumes of the job's snapshot through the subclient's snap engine and, when `build` is
// set, adds one map element to `params` for each volume with prune flags. False means that a step
// failed, and `params` may then be partly filled.
bool MerrowBase::GenerateNFSExtendedparams(Indexing::CreateIndexExtendedParameters& params, SMVolSnapInfo& info,
                                           bool build) {
  const int64_t jobId = bkArgs.jobId;
  ApplicationId application(bkArgs.hiveMarkId, bkArgs.appId);
  Subclient* subclient = application.getSubclient();
  unsigned long engine = 0;
  if (subclient == nullptr || subclient->getSnapEngine(engine) != 0) {
    QX_LOG(-1, jobId, "Failed to get Engine Type.");
    markFailed(*this);
    return false;
  }
  snapEngineType = engine;
  QX_LOG(0, jobId, "Engine Type for SNAP backup is set to %lu", engine);

  uint64_t clientId = 0;
  QXClient(QXPI_Focus::getFocusClientName(true), false, 0).getClientId(clientId);
  OzuSnapUtil snapshots(static_cast<int>(engine), bkArgs.backupType, application, 1, EvDebug::getDebugLevel() != 0,
                        nullptr, nullptr, 2);
  snapshots.setClientId(static_cast<int>(clientId));
  snapshots.setHivemarkId(static_cast<int>(bkArgs.hiveMarkId));
  CWuError error = snapshots.initialize();
  // A failed initialisation is only logged; whether the volumes can be loaded and mounted below
  // decides the result.
  if (error.IsError()) QX_LOG(0, jobId, "Failed to load Blocklevel details %s", error.AsString().c_str());

  int64_t snapJobId = jobId;
  if (unixCompanion != nullptr && unixCompanion->IsSnapDeferredCatalog()) {
    // A deferred catalog job has an id of its own, while the snapshots it needs are looked up
    // under the job named in snapJID. atol gives 0 for text without a leading number, so the test
    // for a positive id catches that as well.
    snapJobId = atol(bkArgs.snapJID);
    if (snapJobId <= 0) {
      QX_LOG(-1, jobId, "The SNAP Job Id is invalid for deferred catalog job (%s)", bkArgs.snapJID);
      markFailed(*this);
      return false;
    }
  }
  error = snapshots.LoadAndMountVolumestForJobID(snapJobId, false, 0);
  if (error.IsError()) {
    QX_LOG(-1, jobId, "Failed to load and mount SNAP informatin for JID [%lld], ret [%s].",
           static_cast<long long>(jobId), error.AsString().c_str());
    markFailed(*this);
    return false;
  }
  const std::vector<SMVolumeInfo> volumes = snapshots.getVolumeInfo();
  info = snapshots.getVolumeSnapshotInfo();
  // `info` is already filled here, so a caller that passes `build` as false still gets the
  // snapshot details, with `params` untouched.
  if (!build) return true;

  CNMessageBase* nas = params.getObjectAccessor(7, 10, kFamily, kNasParameters, true);
  if (nas == nullptr) {
    QX_LOG(-1, jobId, "Failed to allocate memory for extended NAS params to indexing");
    return false;
  }
  CNMessageList* list = nas->getlistobject(1, 1, kFamily, kMapElement, true);
  if (list == nullptr) {
    QX_LOG(-1, jobId, "Failed to allocate memory for extended NAS mapper params to indexing");
    return false;
  }
  for (const SMVolumeInfo& volume : volumes) {
    // With three volumes whose prune flags are 0, 4 and 1, the list gets two elements, for the
    // second and the third.
    if (volume.getPruneFlags() == 0) continue;
    Indexing::CreateIndexExtendedParameters_NAS_mapElement element;
    element.reset();
    CNMessageBase* archive = element.getObjectAccessor(3, 6, kFamily, kArchiveInfo, true);
    if (archive == nullptr) {
      QX_LOG(-1, jobId, "Failed to allocate memory for extended NAS param archInfo to indexing");
      return false;
    }
    archive->setint64(5, 5, volume.getArchFileId());
    archive->setint64(3, 3, bkArgs.hiveMarkId);
    archive->setint64(6, 6, bkArgs.appId);
    archive->setint64(8, 11, bkArgs.backupType);
    element.setstring(1, 1, volume.getSourcePath());
    list->append(element);
  }
  // The serialised text serves the log line alone, so it is not made with index V2 or without a
  // companion.
  if (unixCompanion != nullptr && !unixCompanion->IsIndexV2Enabled()) {
    std::string text;
    params.serialize(text, false);
    QX_LOG(1, jobId, "Sending extended parameters to copy the previous index: [%s]", text.c_str());
  }
  return true;
}
