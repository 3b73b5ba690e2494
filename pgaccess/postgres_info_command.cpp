// GetPostgresInfo::executePostGresCommand: one client-tool command run as a
// child process, its joined output collected.

#include <cstring>
#include <vector>

#include "pgaccess/postgres_child_process.h"
#include "pgaccess/postgres_info.h"
#include "qx/log.h"
#include "qx/postgres.h"

namespace {

const char* const kTag = "GetPostgresInfo::executePostGresCommand";
// Read errors other than end of output tolerated in a row before giving
// up on the child's output.
const int kMaxReadErrors = 100;

}  // namespace

int GetPostgresInfo::executePostGresCommand(std::string command, std::string& output, std::string& error) {
  EvDebug log;
  output.clear();
  // The words go to the program as its argument vector: no shell ever
  // sees the SQL, database names or paths inside them.
  // `error` is left as the caller gave it: each failure's cause goes to
  // the log.
  (void)error;
  std::vector<std::string> args;
  if (!PGCommon::SplitCommandLine(command, args) || args.empty()) {
    log.Error(kTag, "Initialize failed");
    log.Error(kTag, "cannot split command [%s]", command.c_str());
    return -1;
  }
  PostgresChildProcess child;
  if (child.Initialize(args[0], args, {}) != 0 || child.PGCreateProcess() != 0) {
    // A program refused before it ran says why; else the system's error.
    const std::string why =
        child.endText().empty() ? std::string(strerror(child.GetLastErrNo())) : child.endText();
    log.Error(kTag, "Initialize failed");
    log.Error(kTag, "cannot start %s: %s", args[0].c_str(), why.c_str());
    return -1;
  }
  log.DebugLvl(kTag, 2, " commtemp=[%s]", command.c_str());
  // Nothing is fed to the program: it reads end of input at once instead
  // of waiting for input that never comes.
  child.CloseInput();

  char buffer[1024];
  long total = 0;
  int errors = 0;
  for (;;) {
    long length = sizeof buffer - 1;
    if (child.ReadBuf(buffer, &length) == 0) {
      if (length == 0) {
        log.DebugLvl(kTag, 3, "Received [0] ;expected [%ld] bytes", static_cast<long>(sizeof buffer - 1));
        break;
      }
      buffer[length] = '\0';
      log.DebugLvl(kTag, 3, "Received(%ld bytes)  length(%ld)", length, static_cast<long>(strlen(buffer)));
      output.append(buffer, static_cast<size_t>(length));
      total += length;
      errors = 0;
      continue;
    }
    log.DebugLvl(kTag, 3, "Read [%ld] bytes", total);
    const int err = child.GetLastErrNo();
    if (err == 32) {
      // End of output: the child is done writing. Its status still decides
      // the result, whether it wrote anything or not.
      if (total > 0)
        log.DebugLvl(kTag, 2, "Received broken pipe from child. So far read %ld bytes", total);
      else
        log.DebugLvl(kTag, 2, "Didn't read any data from child. Received broken pipe");
      break;
    }
    if (err != 11) log.Error(kTag, "Read error %d", err);
    if (++errors >= kMaxReadErrors) {
      log.Error(kTag, "Giving up reading after %d read errors", errors);
      break;
    }
  }

  int result = child.Wait(0);
  if (result != 0) {
    log.Error(kTag, "Wait failed");
    log.Error(kTag, "ReadBuf failed");
    log.Error(kTag, "%s %s", args[0].c_str(), child.endText().c_str());
    result = -1;
  }
  return result;
}

int GetPostgresInfo::executePostGresCommand(std::string command, std::string& output) {
  EvDebug log;
  std::string error;
  int result = executePostGresCommand(command, output, error);
  if (result != 0) log.Error(kTag, "Failed to execute command [%s], Error [%s]", command.c_str(), error.c_str());
  return result;
}
