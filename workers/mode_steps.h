#pragma once
// Steps the modes of a backup process share. Internal to workers/.

class MerrowBase;
class MerrowFile;
struct initRet_t;

namespace workers {

// The parent's and the single process's first step: the run lock of the job
// (qx/job_run.h), held until the process ends. When another process holds
// it, nothing is written for the job: the refusal is logged and told on
// standard error in one line ("merrow: job 7 is being run by another process
// (pid 1234)"), and the answer is false; the caller then ends with status 1
// without its job's end steps. So is a lock that cannot be taken for any
// other cause (a file system without such locks, anything but a regular
// file at the lock file's name): "merrow: job 7 cannot be run: its run lock
// <path> cannot be taken: No locks available". A lock
// that cannot be made at all (a read-only or full root) is logged and the
// run goes on. Workers and the answers to remote commands take no such lock:
// they are part of a run or serve it.
bool holdJobRun(MerrowBase& job);

// "-hloff" and "-hlon": switches the hard-link feature off or on, logging
// `disableLog` and `enableLog`. A feature that cannot be enabled ends the
// process through exitHere(1).
void applyHardLinkSwitches(MerrowBase& job, const char* disableLog = "Disabling optimized hardlink backup",
                           const char* enableLog = "Enabling optimized hard link backups");
// Initialises the job (job manager, archive pipeline and file) as every
// backup process does; a failure ends the process through exitHere(1).
void initialiseJob(MerrowBase& job, initRet_t& ret);
// The HBase settings of the job's command line ("-hbase", "-hbaseSnap",
// "-hbaseBkpRoot") handed to the item object, as a host program gives them.
void applyHBaseSettings(MerrowBase& job, MerrowFile& file);
// The item object's statistics at the end of a run: the performance
// counters stopped under `stopLabel` (when not null), the statistics logged
// and the mount details released.
void endBackupObject(MerrowFile& file, const char* stopLabel);

}  // namespace workers
