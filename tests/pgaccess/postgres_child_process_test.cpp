#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "kit.h"
#include "pgaccess/postgres_child_process.h"
#include "pgaccess/postgres_info.h"
#include "pgserver.h"
#include "qx/log.h"
#include "qx/postgres.h"

namespace {

// Everything the child wrote, read until end of output.
std::string readAll(PostgresChildProcess& child) {
  std::string out;
  char buf[1024];
  for (;;) {
    long len = sizeof buf - 1;
    if (child.ReadBuf(buf, &len) != 0) break;
    out.append(buf, static_cast<size_t>(len));
  }
  return out;
}

bool logHas(const std::string& text) {
  std::vector<qx::LogRecord> records;
  qx::readLog(records);
  for (const auto& r : records)
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

TEST(PostgresChildProcess, ReportsHowTheChildEnded) {
  qxtest::TempRoot root;
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string output;
    int waitResult;
    int lastErrNo;
    const char* logged;
  } cases[] = {
      {"both streams joined", "/bin/sh", {"sh", "-c", "echo out; echo err >&2"}, {}, "out\nerr\n", 0, 0, nullptr},
      {"exit code", "/bin/sh", {"sh", "-c", "exit 3"}, {}, "", -1, 3, "Child exited with error: 3"},
      // A program that is not there is no one's to put there: its exec
      // fails in the child.
      {"missing program", "/no/such/program", {"x"}, {}, "", -1, -1, "Child exec failed, errno: 2"},
      {"a file that is no program", "/etc/passwd", {"x"}, {}, "", -1, -1, "Exec failed"},
      {"bad environment entry", "/bin/true", {}, {"NOEQUALSIGN"}, "", -1, -1, "Env failed"},
      {"killed", "/bin/sh", {"sh", "-c", "kill -9 $$"}, {}, "", -1, 0, "Child died after receiving signal 9"},
      {"environment added", "/bin/sh", {"sh", "-c", "printf %s \"$QX_CHILD_VAR\""}, {"QX_CHILD_VAR=a b'c"},
       "a b'c", 0, 0, nullptr},
      // The program inherits SIGPIPE ignored, as the runner left it.
      {"SIGPIPE ignored", "/bin/sh", {"sh", "-c", "kill -PIPE $$; echo alive"}, {}, "alive\n", 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    PostgresChildProcess child;
    ASSERT_EQ(0, child.Initialize(c.path, c.args, c.env)) << c.name;
    ASSERT_EQ(0, child.PGCreateProcess()) << c.name;
    child.CloseInput();
    EXPECT_EQ(c.output, readAll(child)) << c.name;
    EXPECT_EQ(32, child.GetLastErrNo()) << c.name;  // end of output
    EXPECT_EQ(c.waitResult, child.Wait(0)) << c.name;
    EXPECT_EQ(c.lastErrNo, child.GetLastErrNo()) << c.name;
    if (c.path == "/no/such/program") {
      EXPECT_EQ("Exec failed (exit code 79): No such file or directory", child.endText());
      EXPECT_TRUE(logHas("Exec failed")) << c.name;
    }
    if (c.logged) {
      EXPECT_TRUE(logHas(c.logged)) << c.name << ": " << c.logged;
    }
  }
}

TEST(PostgresChildProcess, EmptyArgumentListRunsTheProgramUnderItsPath) {
  qxtest::TempDir dir;
  const std::string script = dir.file("show-name");
  {
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("#!/bin/sh\nprintf %s \"$0\"\n", f);
    fclose(f);
  }
  chmod(script.c_str(), 0755);
  PostgresChildProcess child;
  ASSERT_EQ(0, child.Initialize(script, {}, {}));
  ASSERT_EQ(0, child.PGCreateProcess());
  EXPECT_EQ(script, readAll(child));
  EXPECT_EQ(0, child.Wait(0));
}

// The child runs with this process's rights: a program that another
// account could have put where its path leads is not run, named by its
// full path, relative to the current folder, through the system's own link
// to "/", or as the interpreter a script of root's names.
TEST(PostgresChildProcess, AProgramAnotherAccountCouldHavePutThereIsNotRun) {
  qxtest::TempRoot root;
  qxtest::TempDir dir;
  const std::string theirs = dir.file("theirs");
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
  ASSERT_EQ(0, chown(theirs.c_str(), 65534, 65534));
  const std::string marker = dir.file("ran");
  qxtest::writeText(theirs + "/tool", "#!/bin/sh\ntouch '" + marker + "'\n");
  ASSERT_EQ(0, chmod((theirs + "/tool").c_str(), 0755));
  const std::string why = "the folder " + theirs + " is owned by user nobody (uid 65534)";

  // A script of root's whose first line names their program runs it.
  const std::string script = dir.file("script");
  qxtest::writeText(script, "#!" + theirs + "/tool\n");
  ASSERT_EQ(0, chmod(script.c_str(), 0755));
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));

  const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(here, 0);
  const struct {
    std::string path;
    std::string why;
  } cases[] = {
      {theirs + "/tool", why},
      {"./tool", why},
      // The system's own link to "/", whose size says 0.
      {"/proc/self/root" + theirs + "/tool", why},
      {script, script + " names the interpreter " + theirs + "/tool: " + why},
  };
  for (const auto& c : cases) {
    const std::string& path = c.path;
    SCOPED_TRACE(path);
    ASSERT_EQ(0, chdir(path[0] == '/' ? "/" : theirs.c_str()));
    PostgresChildProcess child;
    ASSERT_EQ(0, child.Initialize(path, {"tool"}, {}));
    const int created = child.PGCreateProcess();
    ASSERT_EQ(0, fchdir(here));
    EXPECT_EQ(-1, created);
    EXPECT_EQ(EPERM, child.GetLastErrNo());
    EXPECT_EQ("not run: " + c.why, child.endText());
    EXPECT_TRUE(logHas(path + " is not run: " + c.why));
    if (created == 0) child.Wait(0);
    EXPECT_NE(0, access(marker.c_str(), F_OK)) << "the program ran";
  }
  close(here);

  // A program that is not there, in a folder another account may make
  // names in, is refused: they could put one there before the exec.
  PostgresChildProcess missing;
  ASSERT_EQ(0, missing.Initialize(theirs + "/absent", {"x"}, {}));
  EXPECT_EQ(-1, missing.PGCreateProcess());
  EXPECT_EQ(EPERM, missing.GetLastErrNo());
  EXPECT_EQ("not run: " + why, missing.endText());

  // A command line of it says the same in the log; the caller's error
  // text is not written.
  std::string output, error = "the caller's";
  EXPECT_EQ(-1, GetPostgresInfo::executePostGresCommand(theirs + "/tool", output, error));
  EXPECT_EQ("the caller's", error);
  EXPECT_TRUE(logHas("cannot start " + theirs + "/tool: not run: " + why));
  EXPECT_NE(0, access(marker.c_str(), F_OK)) << "the program ran";
}

// The program looks names up in the system's folders only: a folder of
// another account's first in this process's PATH (the caller's) would
// have it run that account's program with our rights.
TEST(PostgresChildProcess, ANameIsLookedUpInTheSystemsFoldersOnly) {
  qxtest::TempRoot root;
  qxtest::TempDir dir;
  const std::string theirs = dir.file("theirs");
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
  const std::string marker = dir.file("ran");
  qxtest::writeText(theirs + "/qxtool", "#!/bin/sh\ntouch '" + marker + "'\n");
  ASSERT_EQ(0, chmod((theirs + "/qxtool").c_str(), 0755));
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(theirs.c_str(), 65534, 65534));
  }
  const char* before = getenv("PATH");
  qxtest::EnvSetting path("PATH", theirs + ":" + (before != nullptr ? before : "/usr/bin:/bin"));

  PostgresChildProcess child;
  ASSERT_EQ(0, child.Initialize("/bin/sh", {"sh", "-c", "qxtool; echo \"$PATH\""}, {}));
  ASSERT_EQ(0, child.PGCreateProcess());
  child.CloseInput();
  const std::string output = readAll(child);
  EXPECT_EQ(0, child.Wait(0));
  EXPECT_NE(std::string::npos, output.find("/usr/sbin:/usr/bin:/sbin:/bin\n")) << output;
  EXPECT_NE(0, access(marker.c_str(), F_OK)) << "their program ran";
}

TEST(PostgresChildProcess, InputReachesTheChildAndAGoneChildFailsTheWrite) {
  PostgresChildProcess cat;
  ASSERT_EQ(0, cat.Initialize("/bin/cat", {"cat"}, {}));
  ASSERT_EQ(0, cat.PGCreateProcess());
  char text[] = "hello\nworld\n";
  ASSERT_EQ(0, cat.WriteBuf(text, sizeof text - 1));
  ASSERT_EQ(0, cat.CloseInput());
  EXPECT_EQ("hello\nworld\n", readAll(cat));
  EXPECT_EQ(0, cat.Wait(0));

  // The child is gone before we write: the write fails with a broken pipe
  // and this process lives on.
  PostgresChildProcess gone;
  ASSERT_EQ(0, gone.Initialize("/bin/true", {"true"}, {}));
  ASSERT_EQ(0, gone.PGCreateProcess());
  EXPECT_EQ("", readAll(gone));
  std::string big(1 << 20, 'x');
  EXPECT_EQ(-1, gone.WriteBuf(&big[0], static_cast<long>(big.size())));
  EXPECT_EQ(EPIPE, gone.GetLastErrNo());
  EXPECT_EQ(0, gone.Wait(0));
}

void noteSignal(int) {}

// A write cut short is a failed write, not one tried again: 1 MiB to a
// child that reads only once told to, a signal arriving while the pipe is
// full. The child gets less than was given, and the call says so.
TEST(PostgresChildProcess, AShortWriteFailsTheWrite) {
  qxtest::TempRoot root;
  qxtest::TempDir dir;
  const std::string go = dir.file("go");
  struct sigaction quiet = {}, before = {};
  quiet.sa_handler = noteSignal;  // no SA_RESTART: the write returns what it wrote
  ASSERT_EQ(0, sigaction(SIGUSR1, &quiet, &before));

  PostgresChildProcess child;
  ASSERT_EQ(0, child.Initialize("/bin/sh", {"sh", "-c", "while [ ! -e '" + go + "' ]; do sleep 0.05; done; wc -c"}, {}));
  ASSERT_EQ(0, child.PGCreateProcess());
  std::atomic<bool> returned{false};
  const pthread_t writer = pthread_self();
  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 3000 && !returned; ++i) {  // a minute at most: the write may start late on a busy machine
      pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    qxtest::writeText(go, "");  // now the child reads
  });
  std::string big(1 << 20, 'x');
  const int rc = child.WriteBuf(&big[0], static_cast<long>(big.size()));
  returned = true;
  interrupter.join();
  sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(-1, rc);
  EXPECT_TRUE(logHas("write failed")) << "the failure is logged";
  ASSERT_EQ(0, child.CloseInput());
  const long got = atol(readAll(child).c_str());
  EXPECT_GT(got, 0);
  EXPECT_LT(got, 1L << 20) << "the child got everything: the write was not cut short";
  EXPECT_EQ(0, child.Wait(0));
}

// A child never outlives its object: one that ends when its pipes close is
// reaped, one that runs on is killed and reaped.
TEST(PostgresChildProcess, DestroyedObjectLeavesNoChildBehind) {
  for (const char* program : {"exec cat", "exec sleep 60"}) {
    pid_t pid = 0;
    {
      PostgresChildProcess child;
      ASSERT_EQ(0, child.Initialize("/bin/sh", {"sh", "-c", std::string("echo $$; ") + program}, {}));
      ASSERT_EQ(0, child.PGCreateProcess());
      char buf[64] = {};
      long len = sizeof buf - 1;
      ASSERT_EQ(0, child.ReadBuf(buf, &len));
      pid = static_cast<pid_t>(atoi(buf));
      ASSERT_GT(pid, 0);
    }
    int status = 0;
    EXPECT_EQ(-1, waitpid(pid, &status, WNOHANG)) << program << ": the child is still ours";
    EXPECT_EQ(ECHILD, errno) << program;
  }
}

TEST(PostgresChildProcess, ChildStartsWhileAnotherThreadHoldsTheLogsLock) {
  qxtest::TempRoot root;
  // Between fork and exec the child must take no lock another thread may
  // hold, or some children hang for ever. The children run in their own
  // process group, so that hung ones can be ended whatever happens. Each
  // child has its own bound, far beyond what one fork and exec takes on a
  // busy machine: a hung child ends the run at its bound, however many
  // children came before it, and a slow machine only makes the loop longer.
  const unsigned kChildBoundSeconds = 30;
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  auto result = qxtest::runInChild([&] {
    setpgid(0, 0);
    pid_t self = getpid();
    if (write(fds[1], &self, sizeof self) != sizeof self) return 2;
    std::atomic<bool> stop{false};
    // Mostly inside the log's locks: the process name is read under one.
    std::thread busy([&] {
      while (!stop) qx::setProcessName(qx::processName());
    });
    int failures = 0;
    for (int i = 0; i < 150; ++i) {
      alarm(kChildBoundSeconds);
      PostgresChildProcess child;
      if (child.Initialize("/bin/true", {"true"}, {"QX_A=1"}) != 0 || child.PGCreateProcess() != 0 ||
          child.Wait(0) != 0)
        ++failures;
    }
    alarm(0);
    stop = true;
    busy.join();
    return failures;
  });
  pid_t group = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof group), read(fds[0], &group, sizeof group));
  close(fds[0]);
  close(fds[1]);
  if (group > 0) kill(-group, SIGKILL);
  EXPECT_TRUE(result.exited) << "ended by signal " << result.status << " (a child did not end within "
                             << kChildBoundSeconds << " s: it hung)";
  EXPECT_EQ(0, result.status);
}

TEST(ExecutePostGresCommand, OutputAndStatusOfTheToolComeBack) {
  qxtest::TempRoot root;
  struct Case {
    std::string command;
    int result;
    std::string output;
  } cases[] = {
      {"/bin/sh -c 'echo \"$1\"' sh 'a;b $HOME'", 0, "a;b $HOME\n"},
      // A tool that fails without a word of output still fails.
      {"/bin/sh -c 'exit 4'", -1, ""},
      {"/bin/false", -1, ""},
      {"/bin/sh -c 'echo partial; exit 5'", -1, "partial\n"},
      {"/no/such/tool", -1, ""},
      {"/bin/echo 'unterminated", -1, ""},
  };
  // The error text is never written: why a command failed is in the log.
  for (const auto& c : cases) {
    std::string output = "stale", error = "the caller's";
    EXPECT_EQ(c.result, GetPostgresInfo::executePostGresCommand(c.command, output, error)) << c.command;
    EXPECT_EQ(c.output, output) << c.command;
    EXPECT_EQ("the caller's", error) << c.command;
  }
  EXPECT_TRUE(logHas("cannot split command [/bin/echo 'unterminated]"));
  EXPECT_TRUE(logHas("/bin/sh exited with"));
  std::string output;
  EXPECT_EQ(-1, GetPostgresInfo::executePostGresCommand("/bin/sh -c 'exit 4'", output));
  EXPECT_TRUE(logHas("Failed to execute command [/bin/sh -c 'exit 4'], Error ["));
}

TEST(ExecutePostGresCommand, ToolThatReadsInputGetsEndOfInput) {
  // cat would wait for ever on an open standard input.
  auto result = qxtest::runInChild([] {
    alarm(20);
    std::string output = "stale";
    return GetPostgresInfo::executePostGresCommand("/bin/cat", output) == 0 && output.empty() ? 0 : 1;
  });
  EXPECT_TRUE(result.exited) << "ended by signal " << result.status;
  EXPECT_EQ(0, result.status);
}

TEST(ExecutePostGresCommand, PsqlRunsAgainstTheServerWithAnOddDatabaseName) {
  QX_REQUIRE_PGSERVER();
  const qxtest::PgServer& s = *qxtest::pgServer();
  std::vector<std::string> rows;
  ASSERT_EQ("", qxtest::pgExec("SELECT 1 FROM pg_database WHERE datname = 'psql''s db'", &rows));
  if (rows.empty()) {
    ASSERT_EQ("", qxtest::pgExec("CREATE DATABASE \"psql's db\""));
  }
  PGCommon::SetEnv("PGPASSWORD", s.password.c_str());
  const std::string base = s.binDir + "/psql -X -A -t -h " + s.host + " -p " + s.port + " -U " + s.user;

  std::string output, error;
  EXPECT_EQ(0, GetPostgresInfo::executePostGresCommand(
                   base + " -d \"psql's db\" -c \"SELECT current_database() || ' ok'\"", output, error))
      << output;
  EXPECT_EQ("psql's db ok\n", output);

  output.clear();
  EXPECT_EQ(-1, GetPostgresInfo::executePostGresCommand(base + " -d postgres -c 'SELEC 1'", output, error));
  EXPECT_NE(std::string::npos, output.find("syntax error")) << output;
  EXPECT_TRUE(logHas("psql exited with"));
  unsetenv("PGPASSWORD");
}

}  // namespace
