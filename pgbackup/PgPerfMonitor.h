#pragma once
// The timing monitor of the PostgreSQL table-level index: named stopwatches,
// each with a call count and its elapsed seconds, kept for the life of the
// process and printed as one summary table in the process log.
//
// The monitor is switched off for the rest of the process when the marker
// "/tmp/turnPGPerfOff" counts (qx::markerPresent) at a start: monitorOn then turns from 999
// (not decided) to 0. Callers test monitorOn != 0 before every call. Not
// locked: use it from one thread.

#include <map>
#include <string>

#include "qx/perf.h"

namespace PGPERFMONITOR {

// 999 until decided; 0 once the monitor is off. Nothing sets another value.
extern int monitorOn;

class PGTimer {
 public:
  PGTimer();
  ~PGTimer();

  // Starts the stopwatch.
  void start();
  // Stops it, adds its interval to the timer's elapsed seconds and returns
  // them.
  double stop();

  // The registry of timers by name (byte-wise order), created on first use.
  static std::map<std::string, PGTimer>& getTimerMap();
  // Starts the named timer (creating it) and counts the call; when the
  // monitor is still undecided and the marker "/tmp/turnPGPerfOff" counts,
  // turns the monitor off instead and times nothing.
  static void StartMyTimer(std::string name);
  // Stops the named timer: its elapsed seconds over every start and stop;
  // 0.0 (nothing created) for a name never started.
  static double StopMyTimer(std::string name);
  // Writes "Function/query   #of calls  Elapsed Time(sec)" and one line per
  // timer, in name order, at log level 0.
  static void logSummary();
  // Forgets every timer and makes the monitor undecided again. Tests only.
  static void resetForTests();

  std::string m_name;
  CStopWatch m_watch;
  // Elapsed seconds of all the timer's intervals.
  double m_totalSecs;
  long m_calls;
};

}  // namespace PGPERFMONITOR
