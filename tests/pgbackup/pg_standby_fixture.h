#pragma once
// What the tests of backups taken on a standby share: a streaming standby of
// the test server made here by pg_basebackup -R, and a platform root that
// holds the pair as two configured clients on this machine ("pghost" with
// the primary instance 7, "pgstandbyhost" with a secondary instance on the
// standby's port), the test process and the jobs it starts playing the
// standby's machine, and the master's answers coming from the host program
// started as "pghost" by each remote command.

#include <string>
#include <vector>

#include "kit.h"
#include "pgserver.h"

namespace pgstandbytest {

const char* const kPrimaryClient = "pghost";
const char* const kStandbyClient = "pgstandbyhost";
constexpr long kStandbyClientId = 43;

// A server streaming from the test server (or, promoted, no longer so),
// made by pg_basebackup -R below the test server's base directory.
class LocalStandby : public qxtest::PgServerCopy {
 public:
  explicit LocalStandby(const std::string& name) : PgServerCopy(name, true) {}
  // Waits until the standby replayed everything the primary wrote so far.
  bool caughtUp();
};

// The lines of the primary instance 7 that pair it with the secondary
// instance `secondaryId`: backup from the standby on, role master.
std::string primaryLines(long secondaryId);

// Configures the pair in `root`, whose primary instance 7 carries
// primaryLines(secondaryId): the secondary instance is a copy of instance
// 7 reaching `standbyPort`, role standby, on client "pgstandbyhost"; the
// host program serves remote commands; pauses are short. The process plays
// the standby's machine until the object goes.
class StandbyPair {
 public:
  StandbyPair(qxtest::TempRoot& root, long secondaryId, const std::string& standbyPort);
  ~StandbyPair();
  StandbyPair(const StandbyPair&) = delete;
  StandbyPair& operator=(const StandbyPair&) = delete;

  static void playMachine(const char* client);
  // Replaces the knobs with the short pauses and `lines`.
  void knobs(const std::string& lines);

 private:
  qxtest::TempRoot& m_root;
};

}  // namespace pgstandbytest
