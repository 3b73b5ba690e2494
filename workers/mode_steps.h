#pragma once
// Steps the worker and the single-process mode share. Internal to workers/.

class MerrowBase;
class MerrowFile;
struct initRet_t;

namespace workers {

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
