// The snapshot framework of the database agents: the job's set-up, the order
// of the steps, the snapshot set and its copies, the job's index and end.

#include "qx/dbsnapbackup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qx/files.h"
#include "qx/idxutil.h"
#include "qx/installation.h"
#include "qx/platform.h"

namespace {

// Runs a database snapshot backup from the job's command line to the report of its end. Initialize
// comes first: it copies the arguments, resolves the application, attaches or makes the job
// manager clients and builds the snapshot utility that PrepareSnap and CreateSnapShot work with.
// Run then calls the steps in a fixed order and stops at the first that returns nonzero. Whatever
// the result, Run goes on to Cleanup and ExitHere, so a failure is reported too. The steps hand
// data on through members such as m_dataPaths, m_pJobArgs and m_pSnapUtil.
const char* const kTag = "DBSnapBackup";

// The value after option `name`, or null when the option is absent or last.
const char* optionValue(const std::vector<std::string>& args, const char* name) {
  // Element 0 is the program's name and is skipped. The bound i + 1 keeps args[i + 1] inside the
  // vector, so an option in last place gives null.
  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1].c_str();
  return nullptr;
}

bool hasOption(const std::vector<std::string>& args, const char* name) {
  // The search skips the program's name; with no arguments at all begin must not be advanced.
  return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), name) != args.end();
}

// A whole decimal number; false for anything else.
template <class T>
bool readNumber(const char* text, T& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  // strtoll reports overflow through errno alone, so errno has to be cleared first. "12x" fails
  // because `end` stops at the x, and `out` keeps its old value on failure.
  errno = 0;
  const long long value = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = static_cast<T>(value);
  return true;
}

std::string joinPath(const std::string& directory, const std::string& name) {
  // "/" and "a" give "/a", where plain joining would give "//a".
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// Appends the entries below `directory` that are not directories, named
// below `named`. 0, or the errno of the first entry that could not be read
// (its path in `failed`); below the top, an entry that vanished is passed
// over.
int listFilesBelow(const std::string& directory, const std::string& named, std::list<std::string>& fileList, bool top,
                   std::string& failed) {
  std::vector<std::string> names;
  const int listed = qx::listDirectory(directory, names);
  if (listed != 0) {
    // qx::listDirectory gives a negative errno; this function and its caller work with the
    // positive value.
    const int error = -listed;
    if (!top && error == ENOENT) return 0;
    failed = directory;
    return error;
  }
  for (const std::string& name : names) {
    const std::string path = joinPath(directory, name);
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory is listed as an entry and not
    // descended into. That also keeps a link loop from recursing for ever.
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      failed = path;
      return errno;
    }
    if (!S_ISDIR(st.st_mode)) {
      fileList.push_back(joinPath(named, name));
      continue;
    }
    const int rc = listFilesBelow(path, joinPath(named, name), fileList, false, failed);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

DBSnapBackup::DBSnapBackup()
    : m_argc(0),
      m_argv(nullptr),
      m_pAppId(nullptr),
      m_pJobCtrl(nullptr),
      m_bFailed(false),
      m_pJobArgs(new DBSnapJobArgs()),
      m_pSnapUtil(nullptr),
      m_pJobClient(nullptr),
      m_bBlockLevel(false),
      m_bEntityListV2(false),
      m_pBkpJobClient(nullptr),
      m_ownsJobClients(false) {}

DBSnapBackup::~DBSnapBackup() {
  // The utility was built with the application id and the job control client, so it goes before
  // both of them.
  delete m_pSnapUtil;
  delete m_pAppId;
  // Clients handed in by the caller stay the caller's. m_pJobClient needs no delete, as it points
  // to the same object as m_pBkpJobClient.
  if (m_ownsJobClients) {
    delete m_pBkpJobClient;
    delete m_pJobCtrl;
  }
  delete m_pJobArgs;
}

int DBSnapBackup::ParseArgs() {
  DBSnapJobArgs& a = *m_pJobArgs;
  const char* application = optionValue(m_args, "-a");
  // The application is given as "hivemark:app": "2:17" gives hiveMarkId 2 and appId 17. Without a
  // colon, or with a part that is no number, the job is refused. The checks run from left to
  // right, so colon + 1 is reached just when colon is not null.
  const char* colon = application != nullptr ? strchr(application, ':') : nullptr;
  if (!readNumber(optionValue(m_args, "-j"), a.jobId) || colon == nullptr ||
      !readNumber(std::string(application, colon).c_str(), a.hiveMarkId) || !readNumber(colon + 1, a.appId)) {
    m_event.Error(kTag, "The job's command line names no job (-j) or application (-a <hivemark>:<app>)");
    return -1;
  }
  // The options from here on may be absent: the matching field then keeps the value it had before.
  if (const char* level = optionValue(m_args, "-t")) readNumber(level, a.backupLevel);
  if (const char* token = optionValue(m_args, "-jt")) snprintf(a.jobToken, sizeof a.jobToken, "%s", token);
  if (const char* ward = optionValue(m_args, "-vq")) a.dataVQ = ward;
  if (const char* ward = optionValue(m_args, "-idxvq")) a.indexVQ = ward;
  m_bEntityListV2 = hasOption(m_args, "-entityListV2");
  return 0;
}

int DBSnapBackup::Initialize(const int& argc, const char** argv, QXBkpJobClient* jobClient,
                             QXJobCtrlClient* jobControl) {
  m_args.clear();
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) m_args.emplace_back(argv[i]);
  // The pointers are taken once m_args is complete, because adding a string can move the earlier
  // ones and leave pointers to them dangling. The null at the end matches the form of main's argv
  // and is not counted in m_argc.
  m_argPointers.clear();
  for (std::string& arg : m_args) m_argPointers.push_back(&arg[0]);
  m_argPointers.push_back(nullptr);
  m_argc = static_cast<int>(m_args.size());
  m_argv = m_argPointers.data();

  if (ParseArgs() != 0) return -1;
  EvDebug::setJobId(m_pJobArgs->jobId);
  delete m_pAppId;
  m_pAppId = new ApplicationId(m_pJobArgs->hiveMarkId, m_pJobArgs->appId);
  if (m_pAppId->getApplicationId() != 0) {
    m_event.Error(kTag, "Application %u:%llu does not resolve [%s]", m_pJobArgs->hiveMarkId,
                  static_cast<unsigned long long>(m_pJobArgs->appId), m_pAppId->getErrorString());
    return -1;
  }
  // The clients must be attached before the snapshot utility is built, since its constructor takes
  // m_pJobCtrl.
  if (attachJobClients(jobClient, jobControl) != 0) return -1;

  // Engine 0 is what the utility gets when the application has no subclient.
  unsigned long engine = 0;
  if (Subclient* subclient = m_pAppId->getSubclient()) subclient->getSnapEngine(engine);
  delete m_pSnapUtil;
  m_pSnapUtil = new OzuSnapUtilDb(static_cast<int>(engine), m_pJobArgs->backupLevel, *m_pAppId, 0, false, m_pJobCtrl,
                                  QXPI_Focus::getFocusClientName(true), 0);
  CWuError rc = m_pSnapUtil->initialize();
  if (rc.IsError()) {
    m_event.Error(kTag, "The snapshot utility cannot be initialized [%s]", rc.AsString().c_str());
    return -1;
  }
  m_pSnapUtil->setHivemarkId(static_cast<int>(m_pJobArgs->hiveMarkId));
  return 0;
}

int DBSnapBackup::attachJobClients(QXBkpJobClient* jobClient, QXJobCtrlClient* jobControl) {
  // Both clients must be given for them to be used; with just one, that one is ignored and a new
  // pair is made from the installation's server name.
  if (jobClient != nullptr && jobControl != nullptr) {
    m_pBkpJobClient = jobClient;
    m_pJobClient = jobClient;
    m_pJobCtrl = jobControl;
    return 0;
  }
  QXPI_HiveClient installation;
  const char* host = installation.invalidQXPlatform() ? nullptr : installation.getHelmsteaderHostName();
  if (host == nullptr || host[0] == '\0') {
    m_event.Error(kTag, "The installation names no management server");
    return -1;
  }
  // Set before the clients are made, so that the destructor frees them even when one of the init
  // calls below fails.
  m_ownsJobClients = true;
  m_pBkpJobClient = new QXBkpJobClient();
  m_pJobClient = m_pBkpJobClient;
  m_pJobCtrl = new QXJobCtrlClient();
  const uint64_t jobId = static_cast<uint64_t>(m_pJobArgs->jobId);
  if (!m_pBkpJobClient->init(host, jobId, 1, 4, false, m_pJobArgs->jobToken)) {
    m_event.Error(kTag, "failed to init with JM");
    return -1;
  }
  if (!m_pJobCtrl->Init2(jobId, host, 7, 4, m_pJobArgs->jobToken, nullptr)) {
    m_event.Error(kTag, "failed to init JM control object");
    return -1;
  }
  return 0;
}

int DBSnapBackup::Run() {
  // An object already marked as failed skips the steps but is still cleaned up and reported.
  // Cleanup's own result is left out of the job's: a failed unmount is logged and the result of
  // the steps stands.
  const int result = m_bFailed ? -1 : runSteps();
  if (result != 0) m_bFailed = true;
  Cleanup();
  return ExitHere(result);
}

int DBSnapBackup::runSteps() {
  struct Step {
    const char* name;
    int (DBSnapBackup::*call)();
  };
  // The order carries the data: PrepareSnap needs the paths of FindDataPaths, and Snap copies the
  // volumes that PrepareSnap recorded and loaded. The names are there for the error message.
  static const Step steps[] = {
      {"FindDataPaths", &DBSnapBackup::FindDataPaths},
      {"PrepareSnap", &DBSnapBackup::PrepareSnap},
      {"CreateSnapEntityList", &DBSnapBackup::CreateSnapEntityList},
      {"Snap", &DBSnapBackup::Snap},
      {"PostCreateSnapShot", &DBSnapBackup::PostCreateSnapShot},
      {"PrepareIndex", &DBSnapBackup::PrepareIndex},
      {"CreateIndex", &DBSnapBackup::CreateIndex},
      {"SendIndexMetaData", &DBSnapBackup::SendIndexMetaData},
  };
  for (const Step& step : steps) {
    const int rc = (this->*step.call)();
    if (rc != 0) {
      m_event.Error(kTag, "%s failed [%d]", step.name, rc);
      return rc;
    }
  }
  const int rc = RunWBAAppWareSnapsOperation(false);
  if (rc != 0) m_event.Error(kTag, "RunWBAAppWareSnapsOperation failed [%d]", rc);
  return rc;
}

// With this body a run ends at its first step, before a snapshot set is recorded.
int DBSnapBackup::FindDataPaths() { return -1; }

int DBSnapBackup::PrepareSnap() {
  if (m_dataPaths.empty()) {
    m_event.Error(kTag, "No data paths to snapshot");
    return -1;
  }
  const std::string job = std::to_string(static_cast<long long>(m_pJobArgs->jobId));
  SMVolSnapInfo set;
  int n = 0;
  // Volume, snapshot and map entry share one number, counted from 1. For job 42 the second path
  // gets volume 2, mount path "snapmounts/42/2" below the root, snapshot "snap_42_2" and the map
  // entry (2, 2).
  for (const std::string& path : m_dataPaths) {
    ++n;
    SMVolumeInfo volume;
    volume.setVolumeId(n);
    volume.setSourcePath(path);
    volume.setMountPath(qx::rootPath("snapmounts/" + job + "/" + std::to_string(n)));
    set.volumes().push_back(volume);
    SMSnapInfo snap;
    snap.setSnapId(n);
    snap.setSnapName("snap_" + job + "_" + std::to_string(n));
    set.snapshots().push_back(snap);
    set.volSnapMaps().emplace_back(n, n);
  }
  // The set is recorded first because the utility then loads it by job id. CreateSnapShot takes
  // its volumes from the utility and not from m_dataPaths.
  int rc = qx::writeSnapshotSet(m_pJobArgs->jobId, set);
  if (rc != 0) {
    m_event.Error(kTag, "The snapshot set cannot be recorded [%s]", strerror(-rc));
    return -1;
  }
  CWuError loaded = m_pSnapUtil->LoadAndMountVolumestForJobID(m_pJobArgs->jobId, false, 0);
  if (loaded.IsError()) {
    m_event.Error(kTag, "The snapshot set cannot be loaded [%s]", loaded.AsString().c_str());
    return -1;
  }
  return 0;
}

int DBSnapBackup::Snap() {
  if (QuiesceDB() != 0) {
    m_event.Error(kTag, "QuiesceDB failed");
    return -1;
  }
  // The database is quiesced by now, so a failed snapshot must release it before returning. A
  // failure of that release is logged, and the step fails either way.
  if (CreateSnapShot() != 0) {
    if (UnQuiesceDB() != 0) m_event.Error(kTag, "UnQuiesceDB failed after a failed snapshot");
    return -1;
  }
  if (FetchDBList() != 0) {
    m_event.Error(kTag, "FetchDBList failed");
    return -1;
  }
  if (UnQuiesceDB() != 0) {
    m_event.Error(kTag, "UnQuiesceDB failed");
    return -1;
  }
  return 0;
}

int DBSnapBackup::CreateSnapShot() {
  for (const SMVolumeInfo& volume : m_pSnapUtil->getVolumeSnapshotInfo().volumes()) {
    // The mount path depends just on the job and the volume number, so a repeated run of the job
    // meets the same folder. It is removed so that old files do not mix with the new copy.
    FXFile::RemoveFolder(volume.getMountPath(), 0);
    const int rc = qx::copySnapshotTree(volume.getSourcePath(), volume.getMountPath());
    if (rc != 0) {
      m_event.Error(kTag, "Snapshot of [%s] at [%s] failed [%s]", volume.getSourcePath().c_str(),
                    volume.getMountPath().c_str(), strerror(-rc));
      return -1;
    }
    m_event.Debug(kTag, "Snapshot of [%s] taken at [%s]", volume.getSourcePath().c_str(),
                  volume.getMountPath().c_str());
  }
  return 0;
}

// These steps have nothing to do here; their 0 counts as success and lets runSteps go on.
int DBSnapBackup::PostCreateSnapShot() { return 0; }
int DBSnapBackup::QuiesceDB() { return 0; }
int DBSnapBackup::UnQuiesceDB() { return 0; }
int DBSnapBackup::FetchDBList() { return 0; }
int DBSnapBackup::CreateSnapEntityList() { return 0; }
int DBSnapBackup::PrepareIndex() { return 0; }
int DBSnapBackup::SendIndexMetaData() { return 0; }
int DBSnapBackup::RunWBAAppWareSnapsOperation(bool) { return 0; }

std::string DBSnapBackup::spoolWard() const {
  // The index's own ward wins over the data ward. When neither option was given the result is
  // empty, which CreateIndex refuses.
  return !m_pJobArgs->indexVQ.empty() ? m_pJobArgs->indexVQ : m_pJobArgs->dataVQ;
}

int DBSnapBackup::CreateIndex() {
  const std::string ward = spoolWard();
  if (ward.empty()) {
    m_event.Error(kTag, "No spool ward to create the index in");
    return -1;
  }
  std::string clientName;
  QXClient(QXPI_Focus::getFocusClientName(true), false, 0).getNetworkHostnameMangled(clientName, nullptr);
  IdxUtil index(&m_event, false, m_pJobCtrl, clientName);
  std::string out;
  // A result below zero is the failure; zero and above count as success.
  if (index.CreateIndex(out, ward, static_cast<int>(m_pJobArgs->hiveMarkId), static_cast<int>(m_pJobArgs->appId),
                        static_cast<int>(m_pAppId->getAppType()), m_pJobArgs->jobToken, false, true, false,
                        std::string()) < 0) {
    m_event.Error(kTag, "CreateIndex failed");
    return -1;
  }
  return 0;
}

int DBSnapBackup::Cleanup() {
  // Initialize may have failed before the utility was built, and a run may have ended before
  // anything was mounted: neither is an error.
  if (m_pSnapUtil == nullptr || !m_pSnapUtil->isMounted()) return 0;
  CWuError rc = m_pSnapUtil->UnmountSnapshots();
  if (rc.IsError()) {
    m_event.Error(kTag, "Unmount of the snapshots failed [%s]", rc.AsString().c_str());
    return -1;
  }
  return 0;
}

int DBSnapBackup::ExitHere(const int& code) {
  if (m_pBkpJobClient == nullptr) return code;
  int reported = 0;
  // The outcome goes out as 1 for success and 2 for failure, and `reported` receives the outcome
  // as it was sent. For a failed job the original code is returned whatever the answer. For a
  // successful one, an accepted call with `reported` at 2 still gives -1.
  const bool accepted = m_pBkpJobClient->complete(code == 0 ? 1 : 2, 1, 0, 0, &reported) == 1;
  if (code != 0) return code;
  // A success the job manager did not take (refused, or not recorded), or
  // that went out as a failure (its records could not be flushed), is no
  // success; the complete call logged why.
  if (!accepted) m_event.Error(kTag, "failed to notify jm of phase completion");
  return accepted && reported == 1 ? 0 : -1;
}

int DBSnapBackup::ReadFilesFromDir(const std::string& directory, std::list<std::string>& fileList,
                                   const std::string& dataPath) {
  std::string failed;
  // The entries are named below `dataPath`, not below the folder being read: with the directory
  // "/snap/1" and the data path "/data", the file "/snap/1/a/b" is listed as "/data/a/b". Entries
  // found before a failure stay in `fileList`.
  const int rc = listFilesBelow(directory, dataPath, fileList, true, failed);
  if (rc == 0) return 0;
  m_event.Error(kTag, "Cannot read [%s] [%s]", failed.c_str(), strerror(rc));
  return -1;
}
