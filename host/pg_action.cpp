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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "MerrowBase.h"
#include "PostgresStandbyBackup.h"
#include "qx/event.h"
#include "qx/log.h"
#include "qx/strings.h"

namespace {

const char kTag[] = "merrow -pgAction";

const char* optionValue(int argc, char** argv, const char* name) {
  const char* value = nullptr;
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] != nullptr && strcmp(argv[i], name) == 0) value = argv[i + 1];
  return value;
}

// Refuses the command line: the reason goes to the log, and to the caller
// on one line.
int refuse(EvEvent& event, const std::string& reason) {
  event.Error(kTag, "A remote action's command line is refused: %s", reason.c_str());
  fprintf(stderr, "merrow: %s\n", reason.c_str());
  return 1;
}

}  // namespace

int runPgAction(int argc, char** argv) {
  const char* action = optionValue(argc, argv, "-pgAction");
  const char* job = optionValue(argc, argv, "-j");
  const char* application = optionValue(argc, argv, "-a");
  const char* backupType = optionValue(argc, argv, "-t");
  uint32_t hivemarkId = 0, appId = 0;
  EvEvent event;
  if (action == nullptr || job == nullptr || !MerrowBase::appIdsOf(application, hivemarkId, appId))
    return refuse(event, "a remote action needs -pgAction, -j and -a <hivemark id>:<application id>");
  char* end = nullptr;
  errno = 0;
  const long long jobId = strtoll(job, &end, 10);
  if (*job == '\0' || *end != '\0' || errno == ERANGE || jobId < 0)
    return refuse(event, "-j value '" + escapeForTerminal(job) + "' is not a job id (a whole number from 0)");
  EvDebug::setJobId(jobId);
  if (strlen(action) != 1 || action[0] < '1' || action[0] > '4')
    return refuse(event, "-pgAction value '" + escapeForTerminal(action) + "' is not a remote action (1 to 4)");
  const int number = action[0] - '0';
  PostgresStandbyBackup standby(hivemarkId, appId, 0, &event);
  if (standby.Init() != 0) {
    event.Error(kTag, "The instance on this host cannot answer remote action %d", number);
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
        event.Error(kTag, "The PostgreSQL server of this host cannot be reached");
        return 1;
      }
      rc = standby.UpdateMasterStatus(argc, argv, inRecovery);
      break;
    }
  }
  return rc == 0 ? 0 : 1;
}
