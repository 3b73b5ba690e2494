#pragma once
// PostgresChildProcess: runs one program as a child process over two pipes.
// The parent writes the child's standard input through one; the child's
// standard output and standard error arrive joined on the other.

#include <sys/types.h>

#include <string>
#include <vector>

class EvEvent;

// Exit codes the child uses when its own set-up fails before the program
// runs; Wait reads them back.
enum {
  PG_CHILD_DUP_FAILED = 77,   // a descriptor could not be put in place
  PG_CHILD_EXEC_FAILED = 79,  // the program could not be executed
  PG_CHILD_ENV_FAILED = 83,   // an environment entry could not be added
};

class PostgresChildProcess {
 public:
  PostgresChildProcess();
  // Closes the parent's pipe ends and reaps a child that Wait did not: it
  // waits up to kReapBoundMs for the child to end, then kills it and reaps
  // it. No child outlives the object, running or as a zombie.
  ~PostgresChildProcess();
  PostgresChildProcess(const PostgresChildProcess&) = delete;
  PostgresChildProcess& operator=(const PostgresChildProcess&) = delete;

  // Stores the program's path, its complete argument vector (first element
  // included; empty: the path alone) and environment entries ("NAME=value",
  // replacing or adding to this process's environment in the child).
  // Returns 0, or -1 with GetLastErrNo() 12 when the log cannot be made.
  int Initialize(std::string path, std::vector<std::string> args, std::vector<std::string> env);
  // Ignores SIGPIPE in this process (for good; the program started
  // inherits it), creates the pipes and the child. Returns 0 in the parent
  // once the child exists, or -1 with GetLastErrNo() = errno. The child
  // does nothing but move descriptors and exec: everything it needs is
  // prepared before the fork, and failures of its set-up surface at Wait as
  // exit codes 77, 79 and 83. A program that is not there is such a
  // failure: 0 here, and Wait logs "Child exec failed, errno: 2" and "Exec
  // failed". A program that another account could have put at its path or
  // changed (qx/trusted_program.h) is not run, nor one whose judging fails
  // (a link or a script that cannot be read): -1 with GetLastErrNo() EPERM
  // (the judge's errno for the others), the reason in endText() and in the
  // log.
  int PGCreateProcess();
  // Writes len bytes to the child's standard input in one write. 0 when
  // all were written; -1 otherwise, a short write too (how much the child
  // got is not told), with GetLastErrNo() = errno (32 when the child has
  // gone, 4 when a signal came before anything was written).
  int WriteBuf(char* buf, long len);
  // Closes the child's standard input, so it reads end of input. 0, or -1
  // when it was not open.
  int CloseInput();
  // Reads up to *len bytes of the child's output (the first *len bytes of
  // buf are zeroed first). 0 and *len = bytes read; -1 at end of output
  // (GetLastErrNo() 32) or on a read error (GetLastErrNo() = errno, so 4 and
  // 11 reach the caller); *len is unchanged on -1.
  int ReadBuf(char* buf, long* len);
  // Closes the parent's pipe ends (so a child still writing gets a broken
  // pipe instead of blocking for ever), waits for the child and interprets
  // how it ended. 0 when it exited with
  // 0; -1 otherwise: GetLastErrNo() is the exit code, -1 for the set-up
  // codes 77, 79 and 83, 0 when a signal ended it, errno when waitpid failed.
  int Wait(unsigned ignored);
  int GetLastErrNo() const { return m_lastErrNo; }
  // Sets the last error number to the current errno and returns it.
  int GetLastErr();
  // How the child ended, for messages: "exited with 3", "killed by signal
  // 9", "Exec failed (exit code 79): No such file or directory", ... (""
  // before Wait); "not run: <reason>" for a program refused.
  const std::string& endText() const { return m_endText; }

 private:
  // How long the destructor waits for a child to end by itself.
  static constexpr int kReapBoundMs = 2000;
  static constexpr int kReapPollMs = 10;

  void reapChild();
  int openPipes(EvEvent& log);
  void closePipes();
  void closeFd(int& fd);

  std::string m_path;
  std::vector<std::string> m_args;
  std::vector<std::string> m_env;
  int m_filedesPW[2];
  int m_filedesCW[2];
  // Carries the errno of a failed exec from the child: [1] the child's, [0]
  // read at Wait.
  int m_execError[2];
  pid_t m_pid;
  EvEvent* m_log;
  int m_lastErrNo;
  int m_status;
  std::string m_endText;
};
