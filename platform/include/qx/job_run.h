#pragma once
// One run of a job at a time. The process that runs a job (the parent of a
// multi-stream job, or the single process) takes the job's run lock before
// it writes anything for the job, and holds it until it ends, however it
// ends. The lock is held on the job's folder "<root>/jobs/<jobId>" itself:
// an exclusive BSD lock (flock) on a descriptor of the folder, which no
// operation on a name inside the folder takes away, and which names its
// holder to whoever is refused. Within the folder, "run.lock" holds the
// holder's pid on one line ("1234\n"), under an open-file-description write
// lock of the holder's, for a refused process that cannot see the holder
// (from a PID namespace that does not show it, or without /proc). Both
// locks belong to the holder's open descriptions, not to its pid: they mean
// the same in every PID namespace and go when the holder ends. The
// descriptors are close-on-exec: programs the process starts do not hold
// them, but for its workers, which keep them (runLockDescriptors), so that
// the job stays held while any process of it lives, its parent killed or
// not. A child it forks without starting a program shares them while it
// lives. The file stays when its holder ends; nothing of the system removes
// it.
//
// A run of several jobs (scripts/run) holds a lock of its own for as long as
// any process of it lives, on a descriptor it hands the job's process by
// number in QX_RUN_LOCK_FD: the job's parent and every worker keep that
// descriptor open.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qx {

// Why a run lock was not had (takeJobRunLock).
struct JobRunRefusal {
  // With -EBUSY: the holder's pid, that of the process that took the
  // folder's lock as the kernel's list of locks (/proc/locks) shows it to
  // this process. Where the list shows none (no /proc, or a holder in a PID
  // namespace this process does not see), the pid the holder wrote in
  // "run.lock" (its own, as its namespace numbers it); 0 when the file holds
  // none (removed or replaced meanwhile, or not written yet).
  pid_t holder = 0;
  // With -EBUSY: the processes this system shows holding the job's folder
  // open ("<pid> (<program>)"), and whether `holder` is not among them: the
  // process that took the lock has ended (killed) while others of its job
  // (its workers) still hold it.
  std::vector<std::string> holders;
  bool holderGone = false;
  // The root cannot be written: the job's folder could not be made, or
  // "run.lock" could not be made or opened and the folder takes no new file
  // either (read-only, full, not this user's to write): a root that takes no
  // job records either. The folder's lock, where it was had, is kept then.
  bool cannotMake = false;
  // Otherwise: what could not be locked (the job's folder or its
  // "run.lock"), and why ("No locks available", "it is a FIFO, not a
  // regular file").
  std::string path;
  std::string cause;
};

// Takes the run lock of job `jobId` for the rest of this process's life:
// makes the job's folder when missing and locks it, then looks again at
// the folder's name: a folder moved away or replaced between its opening
// and its lock is let go and the name's folder locked instead (twenty times
// at most; -ESTALE when the name changed every time). Then "run.lock" is
// opened through the folder held, never following a link and only as a
// regular file (made when missing), locked, and given this process's pid.
// 0 when taken (or already held by this process); -EBUSY when another
// process holds the folder's lock or the file's; another -errno when a lock
// cannot be taken (-ENOLCK, -EINVAL where the file system keeps no such
// locks; -EPERM for an immutable "run.lock"; -EEXIST for anything but a
// regular file at that name). `refusal`, when given, says why.
// Knobs (qx/platform.h): "jobRun.hold" (knob::hold) holds the call between
// the folder's opening and its lock while the file "jobRun.hold.while"
// exists; "jobRun.folderLock = refuse", counted, makes the folder's lock
// fail as on a file system without such locks, with the errno of
// "jobRun.folderLock.errno" (ENOLCK when absent).
int takeJobRunLock(uint64_t jobId, JobRunRefusal* refusal = nullptr);

// Whether a process holds the run lock of job `jobId` now, looked at
// without taking it (a job starting meanwhile is never refused for the
// look): 1 when one holds it, its pid, as it wrote it in "run.lock", in
// `holder` (0 when not written yet); 0 when none does or the job has no
// "run.lock" (never run, or not by a process that takes it); -errno when it
// cannot be told (-EEXIST: no regular file at that name; -EPERM: another
// account's). The holder is the job's parent or single process, which
// writes the job's end: while it holds the lock the job may still report.
int jobRunHolder(uint64_t jobId, pid_t* holder = nullptr);

// The processes this system shows holding the file or folder of status
// `held` open, this process and (with `leaveOutParent`: a parent that
// holds it for this process) its parent aside, by pid, each as
// "<pid> (<program>)": empty where /proc cannot be read or the holders
// live in a PID namespace this process does not see.
std::vector<std::pair<pid_t, std::string>> processesHolding(const struct stat& held, bool leaveOutParent = true);

// The environment variable that names, by number, the descriptor of the
// lock of the run that started this process.
constexpr char kRunLockFdName[] = "QX_RUN_LOCK_FD";

// The descriptors a worker of this process's job keeps open for its whole
// life, so that the locks they hold last as long as any process of the job:
// the folders of the run locks this process took (takeJobRunLock: the
// folder's lock is the one every other run meets first), and the one
// kRunLockFdName names when it was open on a regular file when this process
// first took a run lock or asked. Empty when it holds none.
std::vector<int> runLockDescriptors();

}  // namespace qx
