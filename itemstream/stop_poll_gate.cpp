// The interval of the parent polls of hot paths.

#include "StopPollGate.h"

#include <time.h>

namespace {

// Limits a repeated poll to one per kIntervalNs, measured on a clock that can be replaced.
int64_t monotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

StopPollGate::Clock g_clock = monotonicNs;

}  // namespace

bool StopPollGate::due() {
  const int64_t now = g_clock();
  // A refusal leaves m_lastNs unchanged, so frequent asking cannot postpone the next yes.
  if (m_asked && now - m_lastNs < kIntervalNs) return false;
  m_asked = true;
  m_lastNs = now;
  return true;
}

void StopPollGate::setClockForTests(Clock clock) { g_clock = clock != nullptr ? clock : monotonicNs; }
