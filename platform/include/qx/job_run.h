#pragma once
// One run of a job at a time. The process that runs a job (the parent of a
// multi-stream job, or the single process) takes the job's run lock before
// it writes anything for the job, and holds it until it ends, however it
// ends: an open-file-description write lock (it does not depend on the pid
// or on the PID namespace of its holder) on "<root>/jobs/<jobId>/run.lock",
// which holds the holder's pid on one line ("1234\n") for whoever is
// refused. The descriptor is close-on-exec: programs the process starts (its
// workers) do not hold it; a child it forks without starting a program
// shares it while it lives. The file stays when its holder ends; nothing of
// the system removes it (a file removed by hand while its holder runs lets
// the next process make a new one and lock that).

#include <sys/types.h>

#include <cstdint>

namespace qx {

// Takes the run lock of job `jobId` for the rest of this process's life.
// Once the lock is taken, the name is looked at again: a lock file removed
// or replaced between its opening and its lock is let go and the lock taken
// on the file the name now holds (twenty times at most; -ESTALE when the
// name changed every time), so that a process which took the name's file
// meanwhile still keeps this one out.
// 0 when taken (or already held by this process); -EBUSY when another
// process holds it, with `holder` the pid that process wrote in the file (0
// when it has not written it yet); another -errno when the lock cannot be
// made or taken (-ENOLCK, -EINVAL where the file system keeps no
// open-file-description locks). `cannotMake`, when given, tells whether the
// file could not be made or opened because the root cannot be written
// (-EROFS, -ENOSPC, -EDQUOT, -EACCES, -EPERM): a root that takes no job
// records either.
// Knob (qx/platform.h, knob::hold): "jobRun.hold" holds the call between the
// file's opening and its lock while the file "jobRun.hold.while" exists.
int takeJobRunLock(uint64_t jobId, pid_t* holder, bool* cannotMake = nullptr);

}  // namespace qx
