#pragma once
// The one door through which the engine starts a program.
//
// A program runs with this process's rights, so the path it is run by is
// judged first (qx/trusted_program.h): one that another account could have
// put there or changed is not run. A name without '/' is looked up in this
// process's PATH once, as the system's own search would; the path found is
// judged, and the program is run by that path, never looked up again. The
// program itself gets the system's folders as its PATH, whatever this
// process's is.

#include <sys/types.h>

#include <string>
#include <vector>

namespace qx {

// The path the program `name` is run by, judged. A name holding '/' is the
// path itself; a name without is looked up in this process's PATH
// ("/bin:/usr/bin" when it has none): the first folder of it holding an
// executable regular file of that name; a script's "#!" line naming env is
// judged with the PATH the program gets (programSearchPath()). Returns 0
// with `path` set; -EPERM when another account could have put the program
// there or changed it,
// with `why` naming the folder, link or program and the account
// (checkProgramPath); -ENOENT with `why` when PATH holds no such program;
// another -errno with `why` when the path leads to no program.
int findTrustedProgram(const std::string& name, std::string& path, std::string& why);

// The search path every program started here gets, whatever this
// process's PATH: "/usr/sbin:/usr/bin:/sbin:/bin", folders only root may
// write, so that a program that looks a name up itself (nice, nohup,
// setsid, xargs, env) finds none another account put there.
const char* programSearchPath();

// The environment a started program gets: this process's, with the
// "NAME=value" entries of `given` replacing or adding to it, and PATH
// programSearchPath() whatever either says.
std::vector<std::string> programEnvironment(const std::vector<std::string>& given);

// A program to start and what it gets.
struct ProgramStart {
  // argv[0] names the program (findTrustedProgram); the words are passed
  // as they are.
  std::vector<std::string> argv;
  // "NAME=value" entries replacing or adding to this process's environment
  // (PATH excepted: the program gets programSearchPath()).
  std::vector<std::string> environment;
  // The descriptors the program gets as its standard input, output and
  // error; -1 leaves it this process's own.
  int input = -1;
  int output = -1;
  int error = -1;
  // Descriptors (above 2) that stay open in the program at their numbers.
  // Every other descriptor above 2 is closed in it.
  std::vector<int> keep;
};

// Starts `start` as a new process: judged and run by the path
// findTrustedProgram gives, with the environment programEnvironment gives
// and SIGPIPE at its default. Returns 0 with
// `pid` (the caller waits for it). When the program is not run returns
// -errno with `why`: -EPERM when another account could have put it there
// (also logged: "<name> is not run: <why>"), or the error of finding or
// running it ("/x/tool: No such file or directory").
int startProgram(const ProgramStart& start, pid_t& pid, std::string& why);

// Replaces this process with the program argv[0] names, judged as
// startProgram judges it; descriptors and signals stay as they are, the
// environment too but for PATH (programSearchPath()). Returns only when the program does not run: -errno with `why`, as
// startProgram.
int execProgram(const std::vector<std::string>& argv, std::string& why);

// A program judged ahead of its run, by the process that will run it or
// its parent: where the run itself has no room for the walk (descriptors
// running short), or must not wait for it. Only judgeProgram makes one.
class TrustedProgram {
 public:
  TrustedProgram() {}
  // The path it is run by; "" until judged.
  const std::string& path() const { return m_path; }

 private:
  friend int judgeProgram(const std::string& name, TrustedProgram& program, std::string& why);
  std::string m_path;
};

// Judges the program `name` names as startProgram does (a refusal logged
// the same way). Returns 0 with `program` set, or -errno with `why`.
int judgeProgram(const std::string& name, TrustedProgram& program, std::string& why);

// Replaces this process with `program` (judged by judgeProgram), argv as
// given; as execProgram otherwise. Returns only when it does not run:
// -errno with `why`.
int execProgram(const TrustedProgram& program, const std::vector<std::string>& argv, std::string& why);

// Judges the programs the shell command line `command` runs: the first word
// of each of its simple commands (past assignments, redirections and the
// words if, then, while, exec, ...), unless it is one the shell runs
// itself. A program named by a path is judged as checkProgramPath judges
// it; one named by a bare name is found and judged by findTrustedProgram
// and replaced in `judged` by its path, so the shell looks it up no more.
// Returns 0 with `judged`; -EPERM with `why` as findTrustedProgram, and
// any other error of finding or judging a program (a name PATH does not
// lead to, a path to no program) with its `why`: nothing is left to the
// shell. Returns -EINVAL with `why` when what the command runs cannot be
// told from its text: a program named by an expansion, a home folder
// ("~user/x"), a pattern the shell matches ("/x/hom?/y") or a relative
// path (found from whatever folder a "cd" left the shell in); a command
// substitution; a builtin that runs text or makes a name mean another
// program (eval, ".", trap, command, alias, hash, ...), exec with options,
// for, case, a here document; a program that runs a command its arguments
// name (env, a shell, xargs, nohup, timeout, ...); an assignment to, or an
// export or unset of, a variable that steers what programs run (PATH,
// LD_*, ENV, BASH_ENV, IFS, CDPATH).
int judgeShellCommand(const std::string& command, std::string& judged, std::string& why);

}  // namespace qx
