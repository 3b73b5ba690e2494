// Snapshot sets recorded under the platform root, and the snapshot utility
// that loads, "mounts" and unmounts them.

#include "qx/snapshot.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdlib>

#include "qx/journal.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "core/record_line.h"

namespace {

using qx::detail::RecordArgs;

// ---- writing ---------------------------------------------------------------

std::string recordLine(const char* kind, const RecordArgs& args) {
  return kind + qx::detail::formatRecordArgs(args) + "\n";
}

std::string num(long long value) { return std::to_string(value); }

// Turns the set into text, one record per line, in the form readRecord takes apart. The keys are a
// contract between the two: a numeric key renamed here alone makes readRecord refuse the record.
// Items of one kind keep their order, since the reader appends them as they come.
std::string setText(const SMVolSnapInfo& set) {
  std::string text = recordLine("set", {{"engine", num(set.getSnapShotEngineId())}});
  for (const SMVolumeInfo& v : set.volumes())
    text += recordLine("volume", {{"id", num(v.getVolumeId())},
                                  {"source", v.getSourcePath()},
                                  {"mount", v.getMountPath()},
                                  {"device", v.getMountDevice()},
                                  {"origSource", v.getOriginalSourcePath()},
                                  {"repBase", v.getRepBasePath()},
                                  {"repRel", v.getRepRelativePath()},
                                  {"archFileId", num(v.getArchFileId())},
                                  {"sourceClientId", num(v.getSourceClientId())},
                                  {"flags", num(v.getVolumeFlags())},
                                  {"pruneFlags", num(v.getPruneFlags())}});
  for (const SMSnapInfo& s : set.snapshots())
    text += recordLine("snapshot", {{"id", num(s.getSnapId())}, {"name", s.getSnapName()}});
  for (const SMVolSnapMapInfo& m : set.volSnapMaps())
    text += recordLine("volsnap", {{"volume", num(m.getSMVolumeId())}, {"snap", num(m.getSMSnapId())}});
  for (const SMMetaDataInfo& m : set.metaData())
    text += recordLine("metadata", {{"id", num(m.getMetaDataId())},
                                    {"refType", num(m.getRefType())},
                                    {"type", num(m.getMetaDataType())},
                                    {"refId", num(m.getRefId())},
                                    {"text", m.getMetaData()}});
  return text;
}

// ---- reading ---------------------------------------------------------------

using Record = qx::detail::RecordFields;

// Every number is parsed before the volume is touched, so on false it is left as the caller passed
// it. A missing or malformed number refuses the record; the texts are taken as they come, with no
// check here.
bool readVolume(const Record& r, SMVolumeInfo& v) {
  int id = 0, clientId = 0;
  uint32_t archFileId = 0, flags = 0, pruneFlags = 0;
  if (!r.number("id", id) || !r.number("archFileId", archFileId) ||
      !r.number("sourceClientId", clientId) || !r.number("flags", flags) ||
      !r.number("pruneFlags", pruneFlags))
    return false;
  v.setVolumeId(id);
  v.setSourcePath(r.text("source"));
  v.setMountPath(r.text("mount"));
  v.setMountDevice(r.text("device"));
  v.setOriginalSourcePath(r.text("origSource"));
  v.setRepBasePath(r.text("repBase"));
  v.setRepRelativePath(r.text("repRel"));
  v.setArchFileId(archFileId);
  v.setSourceClientId(clientId);
  v.setVolumeFlags(flags);
  v.setPruneFlags(pruneFlags);
  return true;
}

// Adds one record to the set. False for a record that is not one of the set.
bool readRecord(const std::string& kind, const Record& r, SMVolSnapInfo& set) {
  // Each branch builds its item in a local and appends it only once its numbers are read, so a
  // refused record leaves nothing half filled in the set.
  if (kind == "set") {
    int engine = 0;
    if (!r.number("engine", engine)) return false;
    // A later "set" record overwrites the engine id, while the other kinds append without looking
    // for duplicates.
    set.setSnapShotEngineId(engine);
    return true;
  }
  if (kind == "volume") {
    SMVolumeInfo v;
    if (!readVolume(r, v)) return false;
    set.volumes().push_back(v);
    return true;
  }
  if (kind == "snapshot") {
    SMSnapInfo s;
    int id = 0;
    if (!r.number("id", id)) return false;
    s.setSnapId(id);
    s.setSnapName(r.text("name"));
    set.snapshots().push_back(s);
    return true;
  }
  if (kind == "volsnap") {
    int volume = 0, snap = 0;
    if (!r.number("volume", volume) || !r.number("snap", snap)) return false;
    // The two ids are stored as read; they are not matched against the volumes and snapshots of
    // the set.
    set.volSnapMaps().emplace_back(volume, snap);
    return true;
  }
  if (kind == "metadata") {
    SMMetaDataInfo m;
    int id = 0, refType = 0, type = 0, refId = 0;
    if (!r.number("id", id) || !r.number("refType", refType) || !r.number("type", type) ||
        !r.number("refId", refId))
      return false;
    m.setMetaDataId(id);
    m.setRefType(refType);
    m.setMetaDataType(type);
    m.setRefId(refId);
    m.setMetaData(r.text("text"));
    set.metaData().push_back(m);
    return true;
  }
  // An unknown kind is refused, not skipped, so a new kind written by setText needs its own branch
  // here.
  return false;
}

// The caller passes its own location, so the error points at the method that was refused and not
// at this helper.
CWuError knobError(const FXCodeLocation& location, const char* call) {
  return FXErrorUtil::ErrorErrNo(location, EIO, "%s refused by the knob", call);
}

}  // namespace

namespace qx {

// One file per job, named by the decimal job id: job 42 is kept at "snapshots/42" under the root.
std::string snapshotSetPath(int64_t jobId) {
  return rootPath("snapshots/" + std::to_string(static_cast<long long>(jobId)));
}

// The folder must exist before the file can be put in it; a failure to make it is returned
// unchanged and the set is not written.
int writeSnapshotSet(int64_t jobId, const SMVolSnapInfo& set) {
  int rc = makeDirs(rootPath("snapshots"));
  if (rc != 0) return rc;
  return replaceFile(snapshotSetPath(jobId), setText(set));
}

// Records are appended to the set, so it is emptied first, or what the caller had in it would be
// mixed in. It is emptied again on failure, because records ahead of the bad one may already have
// been added.
int readSnapshotSet(int64_t jobId, SMVolSnapInfo& set) {
  set.clear();
  int rc = detail::readRecordFile(snapshotSetPath(jobId), [&set](const std::string& kind, const Record& r) {
    return readRecord(kind, r, set);
  });
  if (rc != 0) set.clear();
  return rc;
}

}  // namespace qx

CWuError OzuSnapUtilBase::LoadAndMountVolumestForJobID(int64_t jobId, bool mount, int) {
  // The old state goes before anything can fail, so after an error no set counts as loaded:
  // UnmountSnapshots then has nothing to do and a mount for the current phase answers ENOENT.
  m_snapSet.clear();
  m_mountPoints.clear();
  m_mounted = false;
  m_loadedJobId = 0;
  if (qx::knob::countedRefuses("OzuSnapUtil::LoadAndMountVolumestForJobID"))
    return knobError(QX_CODE_LOCATION, "LoadAndMountVolumestForJobID");

  // The set is read into a local and reaches the members only when all checks below have passed.
  SMVolSnapInfo set;
  int rc = qx::readSnapshotSet(jobId, set);
  if (rc == -ENOENT)
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ENOENT, "no snapshot set is recorded for job %lld",
                                   static_cast<long long>(jobId));
  if (rc != 0)
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -rc, "the snapshot set of job %lld cannot be read",
                                   static_cast<long long>(jobId));
  if (mount) {
    // Mounting here means that each recorded mount path must exist; the first that cannot be
    // looked up ends the call with its errno. Without `mount` the paths are not looked at.
    for (const SMVolumeInfo& v : set.volumes()) {
      struct stat st;
      if (stat(v.getMountPath().c_str(), &st) != 0)
        return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, errno, "snapshot of %s cannot be mounted at '%s'",
                                       v.getSourcePath().c_str(), v.getMountPath().c_str());
    }
  }
  m_snapSet = std::move(set);
  // Runs over the member, as the local was just moved from. Volumes with the same source share one
  // entry that gathers their mount paths.
  for (const SMVolumeInfo& v : m_snapSet.volumes()) m_mountPoints[v.getSourcePath()].insert(v.getMountPath());
  m_loadedJobId = jobId;
  m_mounted = mount;
  return CWuError::Success();
}

CWuError OzuSnapUtilBase::UnmountSnapshots() {
  if (qx::knob::countedRefuses("OzuSnapUtil::UnmountSnapshots"))
    return knobError(QX_CODE_LOCATION, "UnmountSnapshots");
  // With nothing mounted this succeeds and journals nothing, so a second unmount is harmless.
  if (!m_mounted) return CWuError::Success();
  // The running job's journal is preferred, and the loaded job's serves when no job id is set.
  // With job 7 running and the set of job 5 loaded, the record goes to job 7 with snapJobId 5.
  int64_t journalJob = EvDebug::getJobId() != 0 ? EvDebug::getJobId() : m_loadedJobId;
  int rc = qx::journal(static_cast<uint64_t>(journalJob), "UnmountSnapshots",
                       {{"snapJobId", std::to_string(static_cast<long long>(m_loadedJobId))},
                        {"volumes", std::to_string(m_snapSet.volumes().size())}});
  if (rc != 0)
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -rc, "the unmount of the snapshots of job %lld cannot be recorded",
                                   static_cast<long long>(m_loadedJobId));
  // Cleared only after the journal took the record, so a failed call can be repeated. The set and
  // its job id stay loaded, which lets it be mounted again.
  m_mounted = false;
  return CWuError::Success();
}

OzuSnapUtil::OzuSnapUtil(int snapEngine, int, const ApplicationId&, int, bool, QXJobCtrlClient*, const char*,
                         int)
    : m_snapEngine(snapEngine) {}

OzuSnapUtil::OzuSnapUtil(int snapEngine, int, bool, QXJobCtrlClient*, const char*, int)
    : m_snapEngine(snapEngine) {}

CWuError OzuSnapUtil::initialize() {
  if (qx::knob::countedRefuses("OzuSnapUtil::initialize")) return knobError(QX_CODE_LOCATION, "initialize");
  return CWuError::Success();
}


namespace qx {

// Maps a path on the volume to its place under the mount: "/data/db/f" with source "/data/" and
// mount "/mnt/s/" gives "/mnt/s/db/f". The answer is empty when an argument is empty, the path is
// relative or it lies outside the source.
std::string snapshotPathOf(const std::string& path, const std::string& volumeSource, const std::string& volumeMount) {
  if (path.empty() || volumeSource.empty() || volumeMount.empty() || path[0] != '/') return std::string();
  std::string source = volumeSource;
  while (source.size() > 1 && source.back() == '/') source.pop_back();
  std::string rest;
  if (source == "/") {
    // The root needs its own case: the boundary test below would look for a slash at index 1 and
    // refuse "/etc".
    rest = path;
  } else {
    if (path.compare(0, source.size(), source) != 0) return std::string();
    // The prefix must end at a component boundary, or "/database/x" would pass as lying under
    // "/data".
    if (path.size() > source.size() && path[source.size()] != '/') return std::string();
    rest = path.substr(source.size());
  }
  std::string mount = volumeMount;
  while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
  if (rest.empty() || rest == "/") return mount;
  // `rest` starts with a slash, so a mount of "/" is dropped to avoid a doubled one.
  return mount == "/" ? rest : mount + rest;
}

}  // namespace qx

OzuSnapUtilDb::OzuSnapUtilDb(int snapEngine, int backupLevel, const ApplicationId& application, int mode, bool debug,
                             QXJobCtrlClient* jobControl, const char* hostName, int spawnSetting)
    : OzuSnapUtil(snapEngine, backupLevel, application, mode, debug, jobControl, hostName, spawnSetting),
      m_backupLevel(backupLevel),
      m_hostName(hostName != nullptr ? hostName : "") {}

std::string OzuSnapUtilDb::translatePath(const std::string& path, const std::string& volumeSource,
                                         const std::string& volumeMount) {
  return qx::snapshotPathOf(path, volumeSource, volumeMount);
}

std::string OzuSnapUtilDb::sybiqTranslatePath(const std::string& path, const std::string& volumeSource,
                                              const std::string& volumeMount) {
  return qx::snapshotPathOf(path, volumeSource, volumeMount);
}

// Needs an earlier successful load, whose job id it uses to read the set again and check the mount
// paths. On an error the map stays empty; `remounted` is false on every return.
CWuError OzuSnapUtilDb::mountAllSnapShotsForCurrentPhase(std::map<std::string, std::string>& sourceToMount,
                                                         bool& remounted, uint64_t clientId) {
  sourceToMount.clear();
  remounted = false;
  m_mountClientId = clientId;
  if (qx::knob::countedRefuses("OzuSnapUtilDb::mountAllSnapShotsForCurrentPhase"))
    return knobError(QX_CODE_LOCATION, "mountAllSnapShotsForCurrentPhase");
  if (m_loadedJobId == 0)
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ENOENT, "no snapshot set is loaded to mount");
  // The id is passed by value, which matters: the callee zeroes m_loadedJobId before it reads the
  // set.
  CWuError rc = LoadAndMountVolumestForJobID(m_loadedJobId, true, 0);
  if (rc.IsError()) return rc;
  // When two volumes share a source, the later one wins here, while m_mountPoints keeps both
  // mounts.
  for (const SMVolumeInfo& v : m_snapSet.volumes()) sourceToMount[v.getSourcePath()] = v.getMountPath();
  return CWuError::Success();
}

// Only leaves a record in the running job's journal; m_mountPoints is filled by a load and is not
// changed here.
void OzuSnapUtilDb::addMountPoint(const std::string& file, const std::string& source) {
  qx::journal(static_cast<uint64_t>(EvDebug::getJobId()), "addMountPoint", {{"file", file}, {"source", source}});
}
