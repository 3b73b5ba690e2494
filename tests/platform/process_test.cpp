/*
 * Exercises running shell commands, locks and signals shared by name between processes, and
 * threads with their event and recursive lock. Exclusion and signalling are checked from a second
 * process or thread, since a single holder could not show them. Child processes report through
 * their exit status, threads through captured variables or the joined result. The tests on named
 * objects set up a temporary root before creating any.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

#include "kit.h"
#include "qx/process.h"
#include "qx/read_stream.h"

using qxtest::TempRoot;

TEST(Process, SystemCapturesBothStreamsAndTheExitStatus) {
  struct Case {
    const char* command;
    int status;
    std::string out;
    std::string err;
  };
  const std::string big(200000, 'z');  // more than a pipe holds, on both streams
  // A command killed by a signal reports 128 plus its number, as a shell does: TERM is 15, giving
  // 143. The large case fills both streams, so reading one to its end before the other could block
  // forever.
  const Case cases[] = {
      {"echo hello; echo oops >&2", 0, "hello\n", "oops\n"},
      {"printf 'a b'; exit 3", 3, "a b", ""},
      {"kill -TERM $$", 128 + 15, "", ""},
      {"head -c 200000 /dev/zero | tr '\\0' z; head -c 200000 /dev/zero | tr '\\0' z >&2", 0, big, big},
      // A program that is not there is refused before a shell starts: who
      // could put one at its name cannot be told.
      {"/nonexistent/command", -1, "", ""},
  };
  for (const Case& c : cases) {
    std::string out, err;
    EXPECT_EQ(c.status, QxProcess::system(c.command, &out, &err, 0, false)) << c.command;
    EXPECT_EQ(c.out, out) << c.command;
    // For a refused command only the status and the empty output are fixed; its error text is left
    // open.
    if (c.status >= 0) {
      EXPECT_EQ(c.err, err) << c.command;
    }
  }
  EXPECT_EQ(0, QxProcess::system("echo discarded", nullptr, nullptr));
}

TEST(Process, NamedMutexExcludesOtherProcesses) {
  TempRoot root;
  const std::string counter = root.file("counter");
  std::ofstream(counter) << 0;
  const int rounds = 200;
  // Unlocked, the read-modify-write cycles of two processes would lose updates.
  auto bump = [&] {
    for (int i = 0; i < rounds; ++i) {
      // Made anew each round, the mutex is released by its destructor, as no unlock is called. It
      // is declared before the streams, so the new value is written and its file closed before the
      // other process can enter.
      QxNamedMutex mutex("dbArchiveHelper_7.lck");
      if (!mutex.lock()) return 1;
      long value = 0;
      qx::ReadStream(counter) >> value;
      std::ofstream(counter) << value + 1;
    }
    return 0;
  };
  pid_t child = fork();
  // _exit keeps the child from running the rest of the test and the destructors of its copies,
  // such as that of `root`.
  if (child == 0) _exit(bump());
  EXPECT_EQ(0, bump());
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  long value = 0;
  qx::ReadStream(counter) >> value;
  // Two processes of 200 rounds each must give exactly 400; a single lost update makes it less.
  EXPECT_EQ(2 * rounds, value);
}

TEST(Process, NamedSemaphoreSignalsAnotherProcess) {
  TempRoot root;
  bool opened = true;
  // Without leave to create it, opening an unknown name fails. `opened` starts as true so that the
  // false seen must come from this call.
  QxNamedSemaphore missing("merrowChild_1", 0, opened, false);
  EXPECT_FALSE(opened);
  EXPECT_EQ(-1, missing.wait(0));

  QxNamedSemaphore sem("merrowChild_2", 0, opened, true);
  ASSERT_TRUE(opened);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, sem.wait(1));  // nothing posted: times out
  // The bound is a little under the one second asked for, to allow for differences between clocks.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

  auto poster = qxtest::runInChild([] {
    bool ok = false;
    QxNamedSemaphore other("merrowChild_2", 0, ok, false);
    return ok && other.post() == 0 ? 0 : 1;
  });
  ASSERT_TRUE(poster.exited);
  ASSERT_EQ(0, poster.status);
  // The child has already exited, so its signal must have been kept until this wait. The result is
  // 1 for a signal and 0 for a timeout.
  EXPECT_EQ(1, sem.wait(5));
  EXPECT_EQ(0, sem.wait(0));  // the one signal was taken
}

namespace {
void* twice(void* arg) {
  *static_cast<int*>(arg) *= 2;
  return arg;
}
int seven(void*) { return 7; }
}  // namespace

TEST(Process, ThreadRunsEntryAndJoinGivesItsResult) {
  int value = 21;
  QxThread a, b;
  ASSERT_EQ(0, a.createThread(twice, &value));
  // If this second start ran as well, the value would end as 84 instead of 42.
  EXPECT_EQ(-1, a.createThread(twice, &value));  // one thread per object
  ASSERT_EQ(0, b.createThread(seven, nullptr));
  void* result = nullptr;
  ASSERT_EQ(0, a.joinThread(&result));
  EXPECT_EQ(&value, result);
  EXPECT_EQ(42, value);
  ASSERT_EQ(0, b.joinThread(&result));
  // An entry returning int hands its result back in the pointer itself, so it is converted and
  // never dereferenced.
  EXPECT_EQ(7, static_cast<int>(reinterpret_cast<intptr_t>(result)));
  EXPECT_EQ(-1, b.joinThread(nullptr));

  QxEvent quit;
  EXPECT_FALSE(quit.wait(0));
  quit.set();
  EXPECT_TRUE(quit.wait(0));
  quit.reset();
  EXPECT_FALSE(quit.wait(10));
}

TEST(Process, CriticalSectionIsRecursiveAndExcludesOtherThreads) {
  FXCriticalSection section;
  EXPECT_EQ(0u, section.GetOwner());
  {
    auto_lock outer(section);
    auto_lock inner(section);  // the holder may take it again
    EXPECT_EQ(GetCurrentThreadId(), section.GetOwner());
    bool otherTook = true;
    // The attempt needs another thread, because the holder's own would succeed. `otherTook` starts
    // as true, so false proves that the attempt was made and refused.
    std::thread other([&] { otherTook = section.TryLock(CTimeInterval(50)); });
    other.join();
    EXPECT_FALSE(otherTook);
  }
  EXPECT_EQ(0u, section.GetOwner());
  // Released as often as taken: another thread gets it now.
  bool otherTook = false;
  std::thread other([&] {
    otherTook = section.TryLock();
    // The thread that took the section gives it back before it ends, leaving it free for the rest
    // of the test.
    if (otherTook) section.Unlock();
  });
  other.join();
  EXPECT_TRUE(otherTook);

  auto_lock deferred(section, false);  // not taken until asked
  EXPECT_FALSE(deferred.isLocked());
}
