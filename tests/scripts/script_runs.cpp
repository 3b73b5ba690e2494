#include "script_runs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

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

std::string plantWrappers(const std::string& folder, const std::string& record) {
  for (const char* name : {"awk", "cat", "chmod", "chown", "date", "find", "flock", "head", "hostname", "id", "ls",
                           "mkdir", "mktemp", "mv", "perl", "rm", "runuser", "setfacl", "shuf", "sort", "stat"}) {
    const std::string path = folder + "/" + name;
    writeText(path, std::string("#!/bin/sh\necho ") + name + " >> '" + record +
                        "'\nfor d in /usr/sbin /usr/bin /sbin /bin; do [ -x \"$d/" + name + "\" ] && exec \"$d/" + name +
                        "\" \"$@\"; done\nexit 127\n");
    chmod(path.c_str(), 0755);
  }
  const char* path = getenv("PATH");
  return folder + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

std::string before(const std::string& output, const std::string& end) { return output.substr(0, output.find(end)); }

}  // namespace qxtest
