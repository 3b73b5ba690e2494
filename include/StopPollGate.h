#pragma once
// When an item sender asks the job manager whether the job must stop and
// whether the parent still runs: not for every buffer of every item (two
// file-system look-ups per ask), but when kIntervalNs has passed since the
// last ask, at the first ask, and at the first ask after a collect file
// ended. A stop request is so seen within the interval.

#include <cstdint>

class StopPollGate {
 public:
  static constexpr int64_t kIntervalNs = 100LL * 1000 * 1000;
  using Clock = int64_t (*)();

  // True when the stop request and the parent are to be asked now; the
  // answer true counts as that ask.
  bool due();
  // Makes the next due() answer true (a collect file ended).
  void pollNext() { m_forced = true; }

  // The clock due() reads, in nanoseconds; null: the monotonic clock.
  static void setClockForTests(Clock clock);

 private:
  bool m_asked = false;
  bool m_forced = false;
  int64_t m_lastNs = 0;
};
