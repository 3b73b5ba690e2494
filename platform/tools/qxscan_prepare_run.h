#pragma once
// What scripts/run sets up in the platform root before its scan, once it
// holds the root's lock (qxscan_run_lock.h): the client (platform.ini) and
// the file-system application 2:33 (config/app_33.ini, its instance's
// config/instance_N.ini) written when absent; in an application's settings
// a person wrote, the settings the job needs added where they are missing
// and the subclient's stream count this run's; and the job's id. Everything
// is reached through the store's door; the settings files are read bounded
// (1 MiB, as the programs read them). Nothing is written before every file
// was read and judged.
//
// The answer, a line each, tab-separated (qxscan_take_run.h):
//   level  VALUE                       LogLevel of [Platform] is no number
//   unusable  NAME  SECTION  VALUE  USUAL  a setting the job needs is no number
//   instance  VALUE                    InstanceId of [Application] is no
//                                      instance id (" " when empty)
//   job  N                             the job's id
//   bad  PATH  REFUSAL                 the entry at PATH is not used
//   failed  WHAT  WHY                  WHAT failed for the system's reason WHY
//   folder  PATH                       a folder stands where a file is kept
//   notfolder  PATH                    no folder of this user's stands at PATH
//   owner  PATH  UID                   a folder of another account at PATH
//   refuse  TEXT                       the run is refused, TEXT says why

#include <string>

// Sets up the run of `streams` streams; `lastId` is what run/last-job-id
// holds ("" when nothing), `hostName` the client's name for a platform.ini
// to be made. True when the job may run (its id in `answer`); false when
// the answer's last line refuses the run.
bool prepareRun(int streams, const std::string& lastId, const std::string& hostName, std::string& answer);

// The settings of an application's file `text` completed for a run of
// `streams` streams, as prepareRun completes config/app_33.ini: in the first
// section of each name, DataBackupStreams of [Subclient] set to `streams`
// (its first value replaced, later ones dropped), each other setting the job
// needs added at the section's end when it is missing, a missing section
// added at the file's end, every other line kept as it is. `unusable` gets
// a line "NAME<tab>SECTION<tab>VALUE<tab>USUAL" for each setting the job
// needs whose value is not a number, `instance` the InstanceId of
// [Application] ("4" when absent, " " when empty).
std::string completedSettings(const std::string& text, int streams, std::string& unusable, std::string& instance);
