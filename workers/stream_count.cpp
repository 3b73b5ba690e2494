// How many streams a job may run in parallel: the multi-stream factor, from
// the configuration of the job's subclient.

#include "MerrowBase.h"
#include "qx/appconfig.h"
#include "qx/log.h"

namespace {

bool isOneOf(uint64_t value, std::initializer_list<uint64_t> list) {
  for (uint64_t v : list)
    if (v == value) return true;
  return false;
}

// Whether the job's subclient (or backup set) backs up on demand. A failed
// query counts as no.
bool isOnDemand(MerrowBase& job, uint64_t appType, Subclient* subclient, BackupSet& backupSet) {
  // These types leave before either query is made, so the number of collects never decides their
  // stream count.
  if (isOneOf(appType, {5, 22, 61, 62, 80, 103, 126, 135})) return false;
  bool onDemand = false;
  int result = 0;
  if (appType == 38) {
    // Nothing to ask without a subclient.
    if (subclient == nullptr) return false;
    result = subclient->isOnDemandSubclient(onDemand);
  } else {
    // Types other than 38 ask the backup set, which the caller has already checked for null; the
    // subclient may still be null here.
    result = backupSet.isOnDemandBackupset(onDemand);
  }
  if (result != 0) {
    QX_LOG(-1, job.bkArgs.jobId, "Error [%d] returned for check isOnDemandBackupset.", result);
    return false;
  }
  return onDemand;
}

// The factor the subclient's settings give for the application type.
int factorFromSubclient(MerrowBase& job, uint64_t appType, Subclient& subclient) {
  const int64_t jobId = job.bkArgs.jobId;
  // Starts at 0 so that a query that fails without setting it yields 0, which getMultiStreamFactor
  // lifts to 1.
  int factor = 0;
  if (isOneOf(appType, {22, 61, 135, 62, 103})) {
    if (subclient.getDataBackupStreams(factor) != 0) {
      QX_LOG(0, jobId, "Failed to get the stream info from app manager");
      factor = 1;
    }
  } else if (appType == 80) {
    factor = job.bkArgs.numStreamsReserved;
  } else if (isOneOf(appType, {104, 125, 5})) {
    subclient.getDataBackupStreams(factor);
    QX_LOG(0, jobId, "getDataBackupStreams = %d", factor);
  } else {
    AutoStreamHandler::GetMaxNumberOfStreams(&subclient, factor, false, 0, 0);
  }
  return factor;
}

}  // namespace

// The answer goes into multiStream; the return value is 0 on each path and says nothing about how
// the factor was found. The first case that applies wins: no backup set gives 1, on-demand gives
// the number of collects, then come the subclient's settings, and 1 without a subclient.
int MerrowBase::getMultiStreamFactor() {
  const int64_t jobId = bkArgs.jobId;
  const uint64_t type = getAppType();
  ApplicationId application(appIdString);
  Subclient* subclient = application.getSubclient();
  BackupSet* backupSet = application.getBackupSet();
  if (backupSet == nullptr) {
    multiStream = 1;
    QX_LOG(-1, jobId,
           "Could not obtain BackupSetInfo - Setting Multi Stream Factor=<%d>; Resources Reserved by JobManager=<%d>",
           multiStream, bkArgs.numStreamsReserved);
    return 0;
  }
  if (isOnDemand(*this, type, subclient, *backupSet)) {
    // One stream per collect: 6 collects give 6 streams even when 2 were reserved. This path
    // returns before the catalog step below, so numStreamsReserved keeps its value.
    multiStream = bkArgs.numCol;
    QX_LOG(0, jobId, "OnDemand subclient will use streams(%d) equal to number of collects, reserved resources=<%d>",
           multiStream, bkArgs.numStreamsReserved);
    return 0;
  }
  if (subclient != nullptr) {
    multiStream = factorFromSubclient(*this, type, *subclient);
  } else {
    multiStream = 1;
    QX_LOG(-1, jobId, "Could not obtain SubClientInfo - Setting Multi Stream Factor=<%d>", multiStream);
  }
  QX_LOG(0, jobId, "Multi Stream Factor=<%d>; Resources Reserved by JobManager=<%d>", multiStream,
         bkArgs.numStreamsReserved);
  if (multiStream < 1) multiStream = 1;
  if (bkArgs.bCatalogBkp) {
    QX_LOG(0, jobId, "For Catalog backup phase will use maximum stream settings - %d", multiStream);
    // Runs after the lower bound, so at least 1 is reserved; a factor of 5 turns a reservation of
    // 2 into 5.
    bkArgs.numStreamsReserved = multiStream;
  }
  return 0;
}
