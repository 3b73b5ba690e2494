// Settings the host hands to the job driver before initialisation, and the
// small queries other code asks of it about the job's subclient and client.

#include <cstring>
#include <string>

#include "IBackupItemCallbackInterface.h"
#include "MerrowBase.h"
#include "qx/config.h"
#include "qx/jobmgr.h"
#include "qx/log.h"

namespace {

// Answers kept for the rest of the process once known.
struct KeptAnswer {
  // Stays false until a lookup has run to its end, so a false value can be told apart from a
  // question not yet asked. A lookup that stops early leaves it false and the next call asks
  // again.
  bool known = false;
  bool value = false;
};
KeptAnswer g_salesforce;
KeptAnswer g_collectFLA;
// Unlike the kept answers above, this is set before the lookup starts, so a proxy lookup that
// fails is not repeated either.
bool g_proxyLookupDone = false;

}  // namespace

void MerrowBase::resetKeptAnswersForTests() {
  g_salesforce = KeptAnswer();
  g_collectFLA = KeptAnswer();
  g_proxyLookupDone = false;
}

// Ownership follows externalJobObject: the old object is deleted when Initialize made it and left
// alone when a host supplied it. Handing in the pointer already held returns early, otherwise the
// driver could delete the object it is about to keep. With no companion there is nowhere to record
// the owner, so the call is ignored.
void MerrowBase::setJobObject(QXBkpJobClient* job) {
  if (job == jobObject || unixCompanion == nullptr) return;
  if (!unixCompanion->externalJobObject) delete jobObject;
  jobObject = job;
  unixCompanion->externalJobObject = true;
}

void MerrowBase::setJobControl(QXJobCtrlClient* control) {
  if (control == jobControl || unixCompanion == nullptr) return;
  if (!unixCompanion->externalJobControl) delete jobControl;
  jobControl = control;
  unixCompanion->externalJobControl = true;
}

// Has to come before Initialize, because initWorkerArchive picks the archive there: with an
// external one it skips creating a QXArchive, the counter callback and setupPipeline.
void MerrowBase::setExternalArchiveObject(QXArchive* external) {
  if (unixCompanion != nullptr) unixCompanion->setExternalArchiveObject(external);
}

void MerrowBase::setArchiveFileName(const char* name) {
  if (unixCompanion != nullptr) unixCompanion->archiveFileName = name != nullptr ? name : "";
}

void MerrowBase::setIndexCheckPoint(bool value) {
  if (unixCompanion != nullptr) unixCompanion->indexCheckPoint = value;
}

void MerrowBase::setSkipGetSubClientDir(bool value) {
  if (unixCompanion != nullptr) unixCompanion->skipGetSubClientDir = value;
}

void MerrowBase::setFSItemCallbackObj(IBackupItemCallbackInterface* callback) {
  if (unixCompanion == nullptr) return;
  unixCompanion->itemCallback = callback;
  // A callback whose skipOffset() is true switches indexV2Enabled on, and nothing here switches it
  // off again, even if a null callback follows. setupPipeline reads the flag to choose the
  // application type and FlushIndex returns at once when it is set, so the callback belongs before
  // Initialize.
  if (callback != nullptr && callback->skipOffset()) {
    QX_LOG(0, bkArgs.jobId, "Enabling Indexing v2 for apptype [%lu]", static_cast<unsigned long>(getAppType()));
    unixCompanion->indexV2Enabled = true;
  }
}

void MerrowBase::SetUseCTimeForArchiveFile(bool value) {
  if (unixCompanion != nullptr) unixCompanion->useCTimeForArchiveFile = value;
}

// SetUseCTimeForArchiveFile(true) must come first; with the switch off the time is dropped and 0
// stored. applyClientCreationTime reads 0 as no time given.
void MerrowBase::UseCTimeForArchiveFile(long long time) {
  if (unixCompanion == nullptr) return;
  if (unixCompanion->useCTimeForArchiveFile) {
    unixCompanion->ctimeForArchiveFile = time;
    QX_LOG(0, bkArgs.jobId, "Use ctime [%lld] to create new archive file", time);
  } else {
    unixCompanion->ctimeForArchiveFile = 0;
  }
}

void MerrowBase::setDBLogBackupContext(DBLogBackupContext* context) {
  if (unixCompanion != nullptr) unixCompanion->dbLogBackupContext = context;
}

bool MerrowBase::IsGreenPlumOZU() const { return unixCompanion != nullptr && unixCompanion->greenplum; }

bool MerrowBase::IsSalesforceOZU() {
  if (appType == 134 && !g_salesforce.known && unixCompanion != nullptr) {
    CloudAppsInstance instance(static_cast<uint64_t>(unixCompanion->instanceId));
    int type = 0;
    g_salesforce.value = instance.getInstanceType(type) == 0 && type == 3;
    // Set whether or not getInstanceType succeeded, so a failed query is kept as false for the
    // rest of the process.
    g_salesforce.known = true;
  }
  return g_salesforce.value;
}

bool MerrowBase::InitTurboMode() {
  ApplicationId application(bkArgs.hiveMarkId, bkArgs.appId);
  if (!IsUnixFsBackupSetType(application.getAppType())) return false;
  ApplicationType* type = application.getApplicationType();
  if (type == nullptr) return false;
  bool enabled = false;
  if (type->isEnableArchiveProperties(enabled) != 0) {
    QX_LOG(-1, bkArgs.jobId, "isEnableArchiveProperties() failed.");
    return false;
  }
  return enabled;
}

bool MerrowBase::IsArchiveAndDelete() {
  ApplicationId application(bkArgs.hiveMarkId, bkArgs.appId);
  if (!isUnixFileSystemAppType(application.getAppType())) return false;
  unsigned long flags = 0;
  Subclient* subclient = application.getSubclient();
  if (subclient == nullptr || subclient->getDMRuleFlag(flags) != 0) flags = 0;
  // Tests one bit: flags 6 gives 6 & 4 = 4 and true, flags 3 gives 0 and false. A missing
  // subclient or failed read counts as flags 0, hence false.
  return (flags & 4) != 0;
}

void MerrowBase::getFLABackupOptions(bool& collectFLA) {
  if (!g_collectFLA.known) {
    ApplicationId application(bkArgs.hiveMarkId, bkArgs.appId);
    Subclient* subclient = application.getSubclient();
    if (subclient == nullptr) {
      QX_LOG(1, bkArgs.jobId, "App Manager init Failed");
      // Leaves collectFLA as the caller set it and known still false, so a later call tries again.
      // A failed options read below is different: it counts as options 0 and that false answer is
      // kept.
      return;
    }
    unsigned long options = 0;
    if (subclient->getSRMDataCollectionOptions(options) != 0) options = 0;
    QX_LOG(1, bkArgs.jobId, "Catalog option %lu", options);
    g_collectFLA.value = (options & 1) != 0;
    if (g_collectFLA.value) QX_LOG(1, bkArgs.jobId, "SC_SRM_DC_OPT_ENABLED = true");
    g_collectFLA.known = true;
  }
  collectFLA = g_collectFLA.value;
}

bool MerrowBase::isProxyBackup(std::string& clientName, std::string& hostName) {
  if (getAppType() != 38) return false;
  // The two strings are filled only during the one call that does the lookup. Later calls return
  // the kept result and leave them untouched, so the caller must hold on to the first answer.
  if (proxyClient || g_proxyLookupDone) return proxyClient;
  g_proxyLookupDone = true;

  const int64_t jobId = bkArgs.jobId;
  ApplicationId application(bkArgs.hiveMarkId, bkArgs.appId);
  QXClient* client = application.getClient();
  if (client == nullptr) {
    QX_LOG(0, jobId, "Failed to get client information [getClient] for Application ID [%u] Error [%d]",
           bkArgs.appId, application.getLastError());
    return proxyClient;
  }
  client->getName(clientName);
  uint64_t clientId = 0;
  if (client->getClientId(clientId) == 0 && unixCompanion != nullptr) unixCompanion->proxyClientId = clientId;
  ClientProperties* properties = client->getClientProperties();
  if (properties == nullptr) {
    QX_LOG(0, jobId, "Failed to get client information [getClientProperties] for Application ID [%u]", bkArgs.appId);
    return proxyClient;
  }
  QX_LOG(0, jobId, "client:%p clientProp:%p", static_cast<void*>(client), static_cast<void*>(properties));
  uint64_t proxyId = 0;
  int result = properties->getOpenVMSProxyClientId(proxyId);
  // A successful query can still yield id 0, which means no proxy; both conditions are needed.
  // Once proxyClient is true, a failed host name query below does not take it back.
  if (result == 0 && proxyId >= 1) {
    QX_LOG(0, jobId, "proxy clientID:%d (%d)", static_cast<int>(proxyId), result);
    proxyClient = true;
    int hostResult = client->getNetworkHostname(hostName);
    if (hostResult != 0)
      QX_LOG(0, jobId, "getNetworkHostname failed (%d) or proxy clientID(%d) is 0", hostResult,
             static_cast<int>(proxyId));
    else
      QX_LOG(0, jobId, "backup client NetworkHostname [%s]", hostName.c_str());
  } else {
    QX_LOG(0, jobId, "getOpenVMSProxyClientId failed (%d) or proxy clientID(%d) is 0", result,
           static_cast<int>(proxyId));
  }
  return proxyClient;
}
