#include "script_runs.h"

#include <pwd.h>
#include <unistd.h>

#include "kit.h"

namespace qxtest {

std::string sourceScript(const std::string& name) { return std::string(MERROW_SOURCE_DIR) + "/scripts/" + name; }

ProgramRun runScriptAs(const std::string& script, const ScriptRun& run) {
  std::vector<std::string> line;
  const bool other = run.user != kThisUser && run.user != geteuid();
  if (other) {
    const struct passwd* entry = getpwuid(run.user);
    line = {"-u", entry != nullptr ? entry->pw_name : std::to_string(run.user), "--", "/usr/bin/env"};
  }
  if (run.withPrograms)
    line.push_back("MERROW_BIN_DIR=" + binDir());
  else
    line.insert(line.end(), {"-u", "MERROW_BIN_DIR"});
  line.insert(line.end(), run.environment.begin(), run.environment.end());
  line.insert(line.end(), {"/bin/bash", script});
  line.insert(line.end(), run.args.begin(), run.args.end());
  const std::string program = other ? "/usr/sbin/runuser" : "/usr/bin/env";
  return runProgram(program, line, run.timeLimitSeconds);
}

std::string before(const std::string& output, const std::string& end) { return output.substr(0, output.find(end)); }

}  // namespace qxtest
