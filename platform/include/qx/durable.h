#pragma once
// Stable storage for what the platform writes. A record that tells a reader
// to trust data (a catalog line that says an archive file is closed, a
// commit, a job's completion) is written only once that data is on stable
// storage: archive files are flushed as they are committed and closed, and
// the record files a process
// appends to (index records, job results, the catalog) are remembered and
// flushed once, when the process reports its work done (its stream's
// pipeline closed, or the job's completion).
//
// A flush that fails is a failure for good. The system reports a failed
// flush once: the pages it could not write may be dropped, and a later
// flush of the same file that succeeds proves nothing. So each process
// remembers every path whose flush failed, with its error, and answers that
// error for every later flush of that path (syncDescriptor, syncPath,
// syncWritten) without flushing it again, also once the file is gone. A
// forked child starts with none: what failed is its parent's to report.
//
// Knobs (knobs.ini, qx/platform.h):
//   sync = refuse       counted (also .nth, .from): a flush fails with EIO
//                       without flushing
//   sync.path = <path>  only the flushes of that file or folder count for
//                       the knob above: "sync.nth = 2" then fails the
//                       second flush of it in each process
//   trace.sync = 1      every flush, catalog state change and journal line
//                       is recorded, in the order they happen, as a line
//                       "<pid>\t<event>\t<subject>" of "<root>/sync.trace":
//                       "sync <path>" once the file or folder is flushed,
//                       "catalog <archiveId> <state>" once the catalog holds
//                       the state, "commit <archiveId>" once a commit of the
//                       archive file is flushed and answered, "volumeDone
//                       <volumeId>" once the archive manager holds a
//                       volume-done notice, "journal <call>" once the line
//                       is written

#include <string>

namespace qx {

// Flushes the file open on `fd` to stable storage: its data and size
// (fdatasync) with `dataOnly`, everything (fsync) otherwise. `path` names it
// in the trace and in this process's memory of failed flushes. Returns 0
// (also for a special file, which keeps nothing to flush) or -errno; the
// error of an earlier failed flush of `path`, without flushing, when there
// was one.
int syncDescriptor(int fd, const std::string& path, bool dataOnly = false);
// Opens the file or folder at `path` and flushes it as syncDescriptor does.
// Returns 0 or -errno: the error of an earlier failed flush of `path` when
// there was one, else -ENOENT when it is missing. A file that cannot be
// opened is no failed flush: nothing of it is remembered.
int syncPath(const std::string& path, bool dataOnly = false);

// Remembers that this process wrote the file (or made the folder) at
// `path`; `named` when it created or renamed it, so that the folder holding
// it is flushed too. Cheap: meant for every append.
void noteWritten(const std::string& path, bool named);
// Flushes every file and folder noted since the last call, then the folders
// holding those that were named. One that is gone is passed over. Every
// path whose flush failed in this process is answered again, noted or not,
// so the failure reaches whoever reports the process's work done. Returns
// 0, or the first -errno (files in name order, then folders) with its path
// in `failedPath` (when not null); what could not be flushed stays noted.
int syncWritten(std::string* failedPath = nullptr);

// Forgets the failed flushes of this process. Tests only: a test process
// pointed at another platform root (resetPlatformRootForTests) starts anew.
void forgetFailedFlushesForTests();

// Records an event in the trace when the knob trace.sync is set.
void traceSync(const char* event, const std::string& subject);

}  // namespace qx
