// How scripts/run waits for the processes of its run (qxscan_await_run.h).

#include "qxscan_await_run.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "qx/job_run.h"
#include "qx/option_values.h"
#include "qx/strings.h"

namespace {

constexpr int kRunLockNumber = 9;
constexpr int64_t kMostSeconds = 3600;
constexpr useconds_t kLookEvery = 100 * 1000;

double now() {
  struct timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
}

using Holders = std::vector<std::pair<pid_t, std::string>>;

// The processes that hold the lock of status `lock`, this process, its
// parent and `script` aside.
Holders holders(const struct stat& lock, pid_t script) {
  Holders found = qx::processesHolding(lock, true);
  Holders others;
  for (auto& holder : found)
    if (holder.first != script) others.push_back(std::move(holder));
  return others;
}

// Those that still hold it, looked at until none does or `seconds` have
// passed.
Holders holdersAfter(const struct stat& lock, pid_t script, double seconds) {
  const double until = now() + seconds;
  for (;;) {
    Holders left = holders(lock, script);
    if (left.empty() || now() >= until) return left;
    usleep(kLookEvery);
  }
}

}  // namespace

int awaitRunForm(int argc, char** argv) {
  int64_t wait = 0, stop = 0, script = 0;
  if (argc != 5 || !qx::wholeNumber(argv[2], 0, kMostSeconds, wait) ||
      !qx::wholeNumber(argv[3], 0, kMostSeconds, stop) || !qx::wholeNumber(argv[4], 1, INT32_MAX, script)) {
    fprintf(stderr, "qxscan: --await-run takes the seconds to wait (0 to 3600), the seconds to wait once the "
                    "processes left are asked to end (0: they are not) and the script's pid\n");
    return 2;
  }
  struct stat lock;
  if (::fstat(kRunLockNumber, &lock) != 0 || !S_ISREG(lock.st_mode)) {
    fprintf(stderr, "qxscan: --await-run needs the run's lock on descriptor 9\n");
    return 2;
  }
  const pid_t scriptPid = static_cast<pid_t>(script);
  Holders left = holdersAfter(lock, scriptPid, static_cast<double>(wait));
  if (!left.empty() && stop > 0) {
    // Only a process that holds the lock as this is done is asked: the
    // lock, not a pid that may have been given again, says it is the run's.
    for (const auto& holder : holders(lock, scriptPid)) ::kill(holder.first, SIGTERM);
    left = holdersAfter(lock, scriptPid, static_cast<double>(stop));
  }
  for (const auto& holder : left)
    printf("%lld\t%s\n", static_cast<long long>(holder.first), escapeForTerminal(holder.second).c_str());
  return left.empty() ? 0 : 1;
}
