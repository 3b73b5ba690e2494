#pragma once
// When a caller on a hot path asks whether the parent still runs: not for
// every buffer (a system call or two per ask), but at the first ask and
// when kIntervalNs has passed since the last one.

#include <cstdint>

class StopPollGate {
 public:
  static constexpr int64_t kIntervalNs = 100LL * 1000 * 1000;
  using Clock = int64_t (*)();

  // True when the parent is to be asked now; the answer true counts as
  // that ask.
  bool due();

  // The clock due() reads, in nanoseconds; null: the monotonic clock.
  static void setClockForTests(Clock clock);

 private:
  bool m_asked = false;
  int64_t m_lastNs = 0;
};
