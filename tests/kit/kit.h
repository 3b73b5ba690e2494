#pragma once
// Test kit: what every test binary needs to run the engine against a
// throwaway platform root and to read back what it produced.

#include <sys/resource.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "qx/journal.h"

namespace qxtest {

// A fresh platform root under the system temporary directory, made the
// process's root (and exported to children) for the object's lifetime, and
// removed with everything in it afterwards, when the root in use before
// comes back. It starts with a mount table that holds only "/".
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return m_path; }
  // path() + "/" + relative
  std::string file(const std::string& relative) const;
  // Writes <root>/knobs.ini (replacing it) and makes this process read it.
  // The file starts with the root's standing knobs, so that a line of
  // `contents` for the same knob wins.
  void setKnobs(const std::string& contents) const;
  // Knobs every later setKnobs of this root keeps; written at once.
  void setStandingKnobs(const std::string& contents);
  // Writes a file under the root, creating directories.
  void write(const std::string& relative, const std::string& contents) const;

 private:
  std::string m_previous;
  std::string m_path;
  int m_owner;  // the process that made the root; only it removes it
  std::string m_standingKnobs;
};

// The knob that cuts every wait of the platform's sleep to nothing (and
// journals the wait asked for, qx/process.h): a process of a job then ends
// at once after its end wait's log line, instead of (reserved streams + 1)
// seconds later. The roots of the tests that run jobs stand on it.
constexpr const char kNoEndWait[] = "QxProcess.sleepMilliseconds.max = 0\n";

// Before a program of this build runs on the root this process names: a
// root of the kit that sets no knob gets kNoEndWait, so that the jobs a
// program or script runs there end as the kit's own do. A root that is not
// the kit's as it made it (this user's, closed to others), or that sets
// knobs of its own, stays as it is.
void standOnNoEndWaitUnlessKnobsSet();

// Sets an environment variable for the object's lifetime; the value before
// (or its absence) comes back afterwards.
class EnvSetting {
 public:
  EnvSetting(const char* name, const std::string& value);
  ~EnvSetting();
  EnvSetting(const EnvSetting&) = delete;
  EnvSetting& operator=(const EnvSetting&) = delete;

 private:
  const char* m_name;
  bool m_had = false;
  std::string m_old;
};

// Sets the process's umask for the object's lifetime.
class UmaskSetting {
 public:
  explicit UmaskSetting(mode_t mask);
  ~UmaskSetting();
  UmaskSetting(const UmaskSetting&) = delete;
  UmaskSetting& operator=(const UmaskSetting&) = delete;

 private:
  const mode_t m_before;
};

// The permission bits of `mode` as four octal digits ("0755").
std::string octal(mode_t mode);

// An account as the platform names it in a refusal: "user NAME (uid N)",
// or "uid N" for one the user database does not know.
std::string account(uid_t uid);

// A temporary directory removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string file(const std::string& relative) const { return m_path + "/" + relative; }

 private:
  std::string m_path;
};

// Result of running a function in a forked child.
struct ChildResult {
  bool exited = false;  // ended through exit (or _exit) rather than a signal
  int status = -1;      // exit status when exited, else the signal number
};

// Runs fn in a forked child and waits for it. The child ends with fn's
// return value, or with whatever exit fn itself calls. Use it for code that
// ends the process.
ChildResult runInChild(const std::function<int()>& fn);

// For a child about to run under a low limit on open files: writes out and
// closes the log, closes every other descriptor above 2 (those the caller
// of the suite left open would take the room the limit leaves, and the
// test would pass or fail by where it was started), then sets the limit to
// `soft` and `hard`. False, with errno set, when a call fails.
bool closeInheritedAndLimitOpenFiles(rlim_t soft, rlim_t hard);

// The absolute path of this test program, as the process named it before it
// entered a mount namespace of its own (mount_namespace.h): where "/" is no
// mount point (a plain chroot), the system names the program by its path
// outside the chroot once the process has left its first namespace.
const std::string& ownProgram();

// Directory of the built programs (bin/), for tests that exec them:
// MERROW_BIN_DIR when set, else the directory of ownProgram().
std::string binDir();

// Removes a directory tree; missing is fine.
void removeTree(const std::string& path);

// Reads a whole file ("" when missing).
std::string readText(const std::string& path);
// Writes a whole file (replacing it). Fails the current test when it cannot.
void writeText(const std::string& path, const std::string& text);

// Returns once the system clock, as file times take it, is past `time`: a
// change made then gives a file a later time than `time`, however coarse
// the file system's clock.
void waitUntilTheClockPasses(const struct timespec& time);

// Gives the file or folder `path` an extended access list: the owner's,
// group's and others' entries of `mode`, and an entry for user `namedUser`
// and the mask, both with the group's bits of `mode`. False when the file
// system takes no access list.
bool setExtendedAccessList(const std::string& path, mode_t mode, uid_t namedUser);

// The same, but the entry naming `namedUser` grants nothing: the user is
// kept out of what `mode` grants everyone else.
bool setAccessListKeepingOut(const std::string& path, mode_t mode, uid_t namedUser);

// Splits text into lines (without their line feeds).
std::vector<std::string> lines(const std::string& text);

// The lines of a job's journal under the process's root (none when the job
// has no journal). Fails the current test for each line that is not a
// journal line and when the journal cannot be read to its end.
std::vector<qx::JournalLine> readJobJournal(uint64_t jobId);

// Whether the log of the current root holds a record of exactly `message`.
bool logged(const std::string& message);

}  // namespace qxtest
