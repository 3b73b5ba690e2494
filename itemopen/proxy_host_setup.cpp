// Set-up of the content mapper for proxy, snapshot and consistency-point
// backups.

#include "ProxyHostSetup.h"

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mappers/ContentManagerHelper.h"
#include "qx/config.h"
#include "qx/index.h"
#include "qx/jobmgr.h"
#include "qx/log.h"

// Sets up a content mapper that the caller supplies, or a new one for a consistency-point host,
// and reports success as a bool. SetupProxyContentMapper looks up the application type and
// subclient and picks one of three ways: database snapshot mapper, file-system snapshot mapper, or
// plain initialize(path). The type test here sends a listed type to the database way only when its
// subclient does not use block-level backup. The mappers' own results differ (0 means failure for
// the snapshot mappers, 1 means success for the others), and each branch turns its own into true
// or false.
bool isDatabaseSnapAppType(unsigned long appType) {
  switch (appType) {
    case 5: case 22: case 61: case 62: case 80: case 103: case 104: case 125: case 126: case 135:
      return true;
    default:
      return false;
  }
}

namespace {

bool setupDatabaseSnapMapper(ContentMapper* mapper, char* path, int clientId, int value, bool flag,
                             const char* text, unsigned long hivemarkId, unsigned long appId,
                             unsigned long appType, QXJobCtrlClient* jobControl) {
  QX_LOG(1, 0, "Before Initialzing DBSnapContentMapper");
  DBSnapContentMapper* dbMapper = dynamic_cast<DBSnapContentMapper*>(mapper);
  if (dbMapper == nullptr) {
    QX_LOG(-1, 0, "The content mapper is not a database snapshot mapper");
    return false;
  }
  std::string token = jobControl != nullptr ? jobControl->GetJobToken() : std::string();
  // Without job control, or when it gives an empty token, the token is built from the process's
  // job id, so initialize is not handed an empty one from job control.
  if (token.empty()) token = constructJobToken(EvDebug::getJobId(), 0, 0, 0);

  unsigned hivemark = static_cast<unsigned>(hivemarkId);
  if (dbMapper->initialize(path, clientId, value, flag, hivemark, text, appId, appType, token) == 0)
    return false;
  QX_LOG(1, 0, "Before populateOnDemandFileList ");
  std::list<std::string> files;
  std::map<uint64_t, std::vector<NuvikSnapshotEntity>> entities;
  // Populating is part of the set-up: when it fails the caller gets false although initialize
  // succeeded.
  bool populated = dbMapper->populateOnDemandFileList(files, entities);
  QX_LOG(1, 0, "after populateOnDemandFileList ");
  return populated;
}

}  // namespace

bool SetupProxyContentMapper(ContentMapper* mapper, char* path, int value, bool flag,
                             const char* text, const unsigned long& hivemarkId,
                             const unsigned long& appId, QXJobCtrlClient* jobControl) {
  if (mapper == nullptr) {
    QX_LOG(-1, 0, "No content mapper to set up");
    return false;
  }

  unsigned long appType = 0;
  Subclient* subclient = nullptr;  // owned by `app`
  // Declared outside the block below because it owns `subclient`, which is still used after that
  // block ends.
  std::unique_ptr<ApplicationId> app;
  if (hivemarkId != 0 && appId != 0) {
    char idText[64];
    snprintf(idText, sizeof idText, "%lu:%lu", hivemarkId, appId);
    app.reset(new ApplicationId(idText));
    appType = app->getAppType(nullptr);
    subclient = app->getSubclient(nullptr);
  }

  // With value 0, type 22 falls through to the plain initialize at the end, while types 61 and 135
  // still take a snapshot way. Without a subclient even they use the plain one.
  if (subclient != nullptr && (value != 0 || appType == 61 || appType == 135)) {
    uint64_t clientId = 0;
    QXClient client(QXPI_Focus::getFocusClientName(true));
    client.getClientId(clientId, nullptr);

    bool blockLevel = false;
    subclient->getUseBlockLevelBackup(blockLevel, nullptr);
    if (isDatabaseSnapAppType(appType) && !blockLevel)
      return setupDatabaseSnapMapper(mapper, path, static_cast<int>(clientId), value, flag, text,
                                     hivemarkId, appId, appType, jobControl);

    SnapFSContentMapper* snapMapper = dynamic_cast<SnapFSContentMapper*>(mapper);
    if (snapMapper == nullptr) {
      QX_LOG(-1, 0, "The content mapper is not a snapshot mapper");
      return false;
    }
    return snapMapper->initialize(path, static_cast<int>(hivemarkId), static_cast<int>(clientId),
                                  value, flag) != 0;
  }

  return mapper->initialize(path) == 1;
}

bool InitConsistencyPointMapper(char* hostPath, ContentMapper*& mapper) {
  FLRConsistencyPtMapper* consistencyMapper = new FLRConsistencyPtMapper();
  // The new mapper is handed out before it is initialized, so the caller holds it even when false
  // is returned; nothing here deletes it.
  mapper = consistencyMapper;
  return consistencyMapper->initialize(hostPath) == 1;
}
