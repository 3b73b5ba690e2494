#pragma once
// The snapshot framework of the database agents: `DBSnapBackup` runs one
// snapshot-based backup job and calls, at fixed points, the virtual steps a
// database agent overrides (where its data lies, its backup mode around the
// snapshot, its databases, its entity list and its browse index).
//
// The framework's own options on the job's command line (any other option
// is left to the agent, which reads m_argv):
//   -j <job id>  -a <hivemark id>:<application id>  -t <backup level>
//   -jt <job token>  -vq <data spool ward>  -idxvq <index spool ward>
//   -entityListV2 (the agent hands data paths, not files, as its entities)
//
// Run calls the steps in this order; the first failure ends the sequence:
//   FindDataPaths          the agent fills m_dataPaths
//   PrepareSnap            one snapshot volume per data path (source path:
//                          the data path; mount path:
//                          "<root>/snapmounts/<job id>/<n>", n from 1), the
//                          set recorded (qx::writeSnapshotSet) and loaded
//                          into m_pSnapUtil, not mounted
//   CreateSnapEntityList   before the snapshot (the volume list exists)
//   Snap                   QuiesceDB, CreateSnapShot, FetchDBList,
//                          UnQuiesceDB: the databases are listed while the
//                          backup mode is on. When CreateSnapShot fails,
//                          UnQuiesceDB still ends the backup mode; when
//                          FetchDBList fails it has ended it itself.
//   PostCreateSnapShot     nothing more to do on this platform
//   PrepareIndex, CreateIndex (the job's index: IdxUtil::CreateIndex in the
//                          index spool ward, else the data spool ward),
//                          SendIndexMetaData
//   RunWBAAppWareSnapsOperation
// and then, whatever happened, Cleanup (unmounts what is mounted) and
// ExitHere (reports the outcome to the job manager).
//
// The snapshot of a volume (CreateSnapShot) is a copy of its source tree at
// its mount path (qx::copySnapshotTree), taken while the agent's backup
// mode is on and kept, writable, after the job: it is what the job backed
// up. A copy left by an earlier run of the job is replaced.

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "qx/appconfig.h"
#include "qx/dbindex.h"
#include "qx/event.h"
#include "qx/jobmgr.h"
#include "qx/snapshot.h"

// The job's arguments as the framework parsed them.
struct DBSnapJobArgs {
  int64_t jobId = 0;
  uint32_t hiveMarkId = 0;
  uint64_t appId = 0;
  QXBkpLevel backupLevel = 1;
  char jobToken[64] = {};
  std::string dataVQ;   // data spool ward
  std::string indexVQ;  // index spool ward
  uint64_t standbyClientId = 0;  // client of the standby the backup runs on
};

class DBSnapBackup {
 public:
  DBSnapBackup();
  virtual ~DBSnapBackup();
  DBSnapBackup(const DBSnapBackup&) = delete;
  DBSnapBackup& operator=(const DBSnapBackup&) = delete;

  // ---- The steps, in slot order; each returns 0 or a failure code ----
  // Reads the framework's options from m_argv into m_pJobArgs. -1 when the
  // job id or the application is missing or does not read.
  virtual int ParseArgs();
  // The agent's: fills m_dataPaths. Here: -1 (nothing to snapshot).
  virtual int FindDataPaths();
  // Makes and records the snapshot set (see above). -1 without data paths
  // or when the set cannot be recorded or loaded.
  virtual int PrepareSnap();
  // QuiesceDB, CreateSnapShot, FetchDBList, UnQuiesceDB (see above).
  virtual int Snap();
  // Copies every volume's source path to its mount path. -1 when a copy
  // fails.
  virtual int CreateSnapShot();
  virtual int PostCreateSnapShot();
  // The agent's backup mode, database list, entity list and browse index.
  // Here: 0, nothing done.
  virtual int QuiesceDB();
  virtual int UnQuiesceDB();
  virtual int FetchDBList();
  virtual int CreateSnapEntityList();
  virtual int PrepareIndex();
  // Prepares the job's index. -1 without a spool ward or when refused.
  virtual int CreateIndex();
  virtual int SendIndexMetaData();
  // Nothing to do on this platform: 0.
  virtual int RunWBAAppWareSnapsOperation(bool fromTape);
  // Unmounts the snapshots when they are mounted. 0, or -1 when the unmount
  // fails.
  virtual int Cleanup();
  // Keeps the command line, parses it, and sets up the job: the process's
  // job id, the application (which must resolve), the job clients (the
  // given ones, or its own attached to the management server of
  // platform.ini) and the snapshot utility. 0, or -1 with the reason logged.
  virtual int Initialize(const int& argc, const char** argv, QXBkpJobClient* jobClient,
                         QXJobCtrlClient* jobControl);
  // Reports the job's end to the job manager (complete: 1 for a `code` of
  // 0, else 2) and returns `code`; -1 for a `code` of 0 when the completion
  // was not accepted, could not be recorded or went out as a failure.
  virtual int ExitHere(const int& code);

  // Runs the job: the steps above, then Cleanup and ExitHere. Returns 0 or
  // the failure code (-1 at once when m_bFailed is already set).
  int Run();

  // Appends to `fileList` every entry below `directory` that is not a
  // directory (files, links; links are not followed), named as the same
  // path below `dataPath`, directory by directory in name order. Entries
  // that vanish during the walk are passed over. 0, or -1 when a directory
  // cannot be read (the entries appended so far stay).
  int ReadFilesFromDir(const std::string& directory, std::list<std::string>& fileList, const std::string& dataPath);

  // ---- Members the agent's steps use ----
  int m_argc;
  char** m_argv;
  ApplicationId* m_pAppId;       // owned; null before Initialize
  EvEvent m_event;
  QXJobCtrlClient* m_pJobCtrl;
  bool m_bFailed;
  DBSnapJobArgs* m_pJobArgs;     // owned
  OzuSnapUtilDb* m_pSnapUtil;    // owned; null before Initialize
  std::list<std::string> m_dataPaths;
  std::map<std::string, std::string> m_entityMap;
  QXJobClient* m_pJobClient;
  bool m_bBlockLevel;
  bool m_bEntityListV2;

 private:
  std::vector<std::string> m_args;
  std::vector<char*> m_argPointers;
  QXBkpJobClient* m_pBkpJobClient;  // the job client as a backup job's client
  bool m_ownsJobClients;

  int runSteps();
  int attachJobClients(QXBkpJobClient* jobClient, QXJobCtrlClient* jobControl);
  std::string spoolWard() const;
};
