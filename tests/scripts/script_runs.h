#pragma once
// The scripts' tests run the scripts of this source tree as a person would:
// with this build's programs (MERROW_BIN_DIR) or without, and as this
// process's user or as another account.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "backup_job.h"

namespace qxtest {

// The script `name` of this source tree ("run", "pg_dump_job").
std::string sourceScript(const std::string& name);

// This process's own account, for ScriptRun::user.
constexpr uid_t kThisUser = static_cast<uid_t>(-1);

struct ScriptRun {
  ScriptRun(std::vector<std::string> arguments = {}, uid_t account = kThisUser)
      : args(std::move(arguments)), user(account) {}
  std::vector<std::string> args;         // the script's arguments
  uid_t user;                            // runs as this account (runuser) unless kThisUser
  bool withPrograms = true;              // MERROW_BIN_DIR = this build's programs, else unset
  std::vector<std::string> environment;  // NAME=VALUE set besides (QX_PLATFORM_ROOT comes from the process)
  int timeLimitSeconds = 120;
};

// Runs bash with the script, as `run` asks.
ProgramRun runScriptAs(const std::string& script, const ScriptRun& run);

// Puts in `folder` a wrapper for each program a script might start from
// PATH: it notes its name in `record`, then runs the system's program.
// Returns the PATH that leads to them first.
std::string plantWrappers(const std::string& folder, const std::string& record);

// The part of `output` before `end` (all of it when `end` is not there).
std::string before(const std::string& output, const std::string& end);

}  // namespace qxtest
