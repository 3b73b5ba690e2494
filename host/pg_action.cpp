// The host program's "-pgAction" entry: a standby's remote command to the
// master of a PostgreSQL instance, answered on the master's host.
//
//   merrow -j <job id> -a <hivemark id>:<application id> -pgAction <1..4>
//          [-t <backup type>] ... -qxRemoteChannel <descriptor>
//
// 1 starts and 2 ends backup mode, 3 gives the end of the WAL, 4 the
// master's status. The process ends with 0 when it replied, 1 otherwise (the
// caller then has no reply).

#include "pg_action.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PostgresStandbyBackup.h"
#include "qx/event.h"
#include "qx/log.h"

namespace {

const char* optionValue(int argc, char** argv, const char* name) {
  const char* value = nullptr;
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] != nullptr && strcmp(argv[i], name) == 0) value = argv[i + 1];
  return value;
}

}  // namespace

int runPgAction(int argc, char** argv) {
  static const char* const tag = "merrow -pgAction";
  const char* action = optionValue(argc, argv, "-pgAction");
  const char* job = optionValue(argc, argv, "-j");
  const char* application = optionValue(argc, argv, "-a");
  const char* backupType = optionValue(argc, argv, "-t");
  unsigned long hivemarkId = 0, appId = 0;
  EvEvent event;
  if (action == nullptr || job == nullptr || application == nullptr ||
      sscanf(application, "%lu:%lu", &hivemarkId, &appId) != 2) {
    event.Error(tag, "A remote action needs -pgAction, -j and -a <hivemark id>:<application id>");
    return 1;
  }
  EvDebug::setJobId(strtoll(job, nullptr, 10));
  const int number = atoi(action);
  PostgresStandbyBackup standby(hivemarkId, appId, 0, &event);
  if (standby.Init() != 0) {
    event.Error(tag, "The instance on this host cannot answer remote action %d", number);
    return 1;
  }
  int rc = 1;
  switch (number) {
    case 1:
    case 2:
      rc = standby.PostgresMasterDataBackup(argc, argv, number);
      break;
    case 3:
      rc = standby.PostgresMasterLogBackup(argc, argv, number, backupType != nullptr ? atoi(backupType) : 2);
      break;
    case 4: {
      // A server that cannot be asked gets no answer: the caller counts it
      // as down.
      bool inRecovery = false;
      if (standby.pgInfo.GetStandByServerStatus(inRecovery) != 0) {
        event.Error(tag, "The PostgreSQL server of this host cannot be reached");
        return 1;
      }
      rc = standby.UpdateMasterStatus(argc, argv, inRecovery);
      break;
    }
    default:
      event.Error(tag, "Unknown remote action [%s]", action);
      return 1;
  }
  return rc == 0 ? 0 : 1;
}
