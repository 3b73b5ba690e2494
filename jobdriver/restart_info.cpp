// Building the parent's restart list at job start: one entry per collect
// file from "-maxcolnum" (or the split configuration), and for a restarted
// job the offsets of the restart file and of the job manager's restart
// string.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "HardLinkManager.h"
#include "MerrowBase.h"
#include "RestartList.h"
#include "SplitConfig.h"
#include "jobdriver/CCollectFileArbitrator.h"
#include "qx/appconfig.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/marker.h"

namespace {

// Longest digit run the restart string may hold; a longer one is invalid.
constexpr size_t kMaxDigitRun = 1023;

// Marker file: dump the restart list once it is built.
constexpr const char* kRestartDumpMarker = "/tmp/restartInfo.dump";
// Marker file: dump the disk groups once they are placed.
constexpr const char* kDiskGroupDumpMarker = "/tmp/diskGroup.dump";

// A run of digits of the restart string: its value, and whether it is a
// valid int32 of a bounded length.
struct DigitRun {
  int64_t value = 0;
  bool valid = true;
  std::string text;
};

DigitRun readDigitRun(const std::string& text, size_t& i) {
  DigitRun run;
  const size_t start = i;
  while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
    if (run.valid) {
      run.value = run.value * 10 + (text[i] - '0');
      if (run.value > INT32_MAX) run.valid = false;
    }
    ++i;
  }
  if (i - start > kMaxDigitRun) run.valid = false;
  run.text = text.substr(start, std::min<size_t>(i - start, 32));
  return run;
}

// Applies the job manager's restart string to the restart list. The string
// names collect files and offsets: "-o <collect>|<offset> " per entry, with
// "-1" for a finished collect file; blanks, tabs and "o" are skipped and "@"
// starts a new collect number. An offset that is negative (other than -1)
// or does not fit an int32 is invalid: event 0x70000DA is raised and that
// collect file starts again from the beginning, so none of its items is
// skipped. A collect number that does not fit matches no entry.
class RestartStringParser {
 public:
  explicit RestartStringParser(MerrowBase& job) : m_job(job) {}

  void apply(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
      const char c = text[i];
      const char c1 = i + 1 < text.size() ? text[i + 1] : '\0';
      const char c2 = i + 2 < text.size() ? text[i + 2] : '\0';
      if (c == ' ' || c == '\t' || c == 'o') {
        ++i;
      } else if (c == '-' && c1 == 'o') {
        m_offsetMode = false;
        ++i;
      } else if (c == '|') {
        m_offsetMode = true;
        ++i;
      } else if (c == '@') {
        m_offsetMode = false;
        ++i;
      } else if (c == '-' && isDigit(c1) && (isDigit(c2) || c1 != '1')) {
        invalidOffset();
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i;
      } else if (c == '-' && c1 == '1') {
        setOffset(-1);
        i += 2;
      } else if (isDigit(c)) {
        DigitRun run = readDigitRun(text, i);
        if (m_offsetMode && run.valid) {
          setOffset(static_cast<int32_t>(run.value));
        } else if (m_offsetMode) {
          invalidOffset();
          m_pending = 0;
          m_offsetMode = false;
        } else if (run.valid) {
          m_pending = static_cast<int32_t>(run.value);
        } else {
          QX_LOG(-1, m_job.bkArgs.jobId, "Restart string holds collect number <%s...> that is out of range; ignored",
                 run.text.c_str());
          m_pending = 0;
        }
      } else {
        ++i;
      }
    }
  }

 private:
  static bool isDigit(char c) { return isdigit(static_cast<unsigned char>(c)) != 0; }

  // The pending collect file resumes at `offset` (-1: finished).
  void setOffset(int32_t offset) {
    QX_LOG(1, m_job.bkArgs.jobId, "Restart CollectNum=<%d> Offet=<%d>", m_pending, offset);
    if (RestartInfo_t* entry = FindRestartEntry(m_job.restartList, m_pending)) entry->offset = offset;
    m_pending = 0;
    m_offsetMode = false;
  }

  void invalidOffset() {
    QX_LOG(-1, m_job.bkArgs.jobId,
           "Restart CollectNum=<%d> has invalid offset value. Forcing to restart this collect file from begining.",
           m_pending);
    m_job.jobEvent << std::to_string(m_pending).c_str();
    m_job.jobEvent.MajorEvent(0x70000DA, 0, 0);
    if (RestartInfo_t* entry = FindRestartEntry(m_job.restartList, m_pending)) entry->offset = 0;
  }

  MerrowBase& m_job;
  bool m_offsetMode = false;
  int32_t m_pending = 0;
};

// The decimal value a split-configuration key gives as written ("H4" gives
// 0, which no collect file has).
int32_t keyValue(const std::string& key) {
  errno = 0;
  long value = strtol(key.c_str(), nullptr, 10);
  return errno != 0 || value < INT32_MIN || value > INT32_MAX ? 0 : static_cast<int32_t>(value);
}

// Marks the split groups of the restart list: per volume, the first
// unfinished collect file becomes the head (origCollectNum -1) and the later
// unfinished ones its members (origCollectNum = the head).
void markSplitGroups(MerrowBase& job, const HLSplitConfigMap& groups) {
  const int64_t jobId = job.bkArgs.jobId;
  for (const auto& volume : groups) {
    int32_t head = 0;
    bool headSet = false;
    for (const _HLColStatus& key : volume.second) {
      const int32_t n = keyValue(key.key);
      RestartInfo_t* entry = FindRestartEntry(job.restartList, n);
      if (entry == nullptr) {
        QX_LOG(-1, jobId, "Collect file [%s] not found in restart list", key.key.c_str());
      } else if (entry->offset == -1) {
        QX_LOG(3, jobId, "### collectNum:%d already processed", n);
      } else if (!headSet) {
        entry->origCollectNum = -1;
        head = n;
        headSet = true;
        QX_LOG(1, jobId, "Setting split head as <%d>", n);
      } else {
        entry->origCollectNum = head;
        QX_LOG(1, jobId, "Setting collect %d belong to split head <%d>", n, head);
      }
    }
  }
}

void dumpRestartList(const MerrowBase& job) {
  const int64_t jobId = job.bkArgs.jobId;
  for (const RestartInfo_t& e : job.restartList) {
    QX_LOG(0, jobId, "Collect Num    \t= %d", e.collectNum);
    QX_LOG(0, jobId, "Collect offset \t= %d", e.offset);
    QX_LOG(0, jobId, "Child Pid      \t= %d", e.childPid);
    QX_LOG(0, jobId, "Org Collect Num \t= %d", e.origCollectNum);
    QX_LOG(0, jobId, "State\t\t= %d", e.state);
    QX_LOG(0, jobId, "Archive ID\t= %d", e.arhciveID);
    QX_LOG(0, jobId, "Archive Type\t= %d", e.archiveType);
  }
}

RestartInfo_t freshEntry(int32_t collectNum) {
  RestartInfo_t entry = {};
  entry.collectNum = collectNum;
  return entry;
}

// The copy of the restart file a Unix file-system job keeps, named for the
// backup kind; empty for other jobs.
std::string restartMapFileName(const MerrowBase& job) {
  if (!isUnixFileSystemAppType(job.getAppType()) || job.bkArgs.stubJob) return std::string();
  const bool onDemand = job.unixCompanion != nullptr && job.unixCompanion->adHocBackup;
  const char* kind = onDemand ? "/restartMapOD" : job.getBackupLevel() == 1 ? "/restartMapTot" : "/restartMapInc";
  const std::string name = std::string(job.collectFileDir) + kind;
  QX_LOG(1, job.bkArgs.jobId, "commit restart file %s", name.c_str());
  return name;
}

// One entry per collect file: the early-stub collect file, then those of
// the split configuration, else collect files 1 to "-maxcolnum". False,
// after logging why, when the collect files cannot be listed: a split
// configuration that is refused, or more collect files than a job may have.
bool listCollectFiles(MerrowBase& job) {
  const int64_t jobId = job.bkArgs.jobId;
  const std::string dir = job.collectFileDir;
  if (job.bkArgs.maxCol > kMaxCollectFiles) {
    QX_LOG(-1, jobId, "-maxcolnum %d is more collect files than a job may have (%d); the job fails",
           job.bkArgs.maxCol, static_cast<int>(kMaxCollectFiles));
    return false;
  }
  if (job.bkArgs.m_bEarlyStubBackup) {
    job.restartList.push_back(freshEntry(job.bkArgs.maxCol));
    QX_LOG(1, job.bkArgs.jobId, "This is a resumed attempt, we would do early stub backup collect [#%d]",
           job.bkArgs.maxCol);
  }
  if (HardLinkManager::HardLinkFeatureSupported())
    ReadMergedSplitConfigFileMap(&job.jobEvent, HardLinkManager::GenerateMergedSplitConfigFileName(dir),
                                 job.splitConfigMap);
  if (!PopulateRestartInfoListUsingSplitConfig(&job.jobEvent, dir, job.restartList)) {
    QX_LOG(-1, jobId, "The split configuration of [%s] is refused (see above); the job fails", dir.c_str());
    return false;
  }
  if (job.restartList.empty())
    for (int32_t n = 1; n <= job.bkArgs.maxCol; ++n) job.restartList.push_back(freshEntry(n));
  return true;
}

// Deletes the restart file; one that is not there is no failure.
void deleteRestartFile(const MerrowBase& job) {
  CWuError deleted = CWuFile::Delete(job.restartFilePath, true);
  if (deleted.IsError())
    QX_LOG(-1, job.bkArgs.jobId, "Could not delete restart file [%s]: %s", job.restartFilePath,
           deleted.AsString().c_str());
}

// A restarted job: the offsets of the restart file, overridden by those of
// the restart string; the restart file rewritten (and copied to `mapFile`,
// which is then done); finished collect files taken off the remaining count.
void applyRestartState(MerrowBase& job, std::string& mapFile) {
  const int64_t jobId = job.bkArgs.jobId;
  ApplyRestartFile(job.restartFilePath, job.restartList, jobId);
  QX_LOG(1, jobId, "Restart String from JobManager=<%s>; TotalCollectFiles=<%d>", job.jmRestartString.c_str(),
         job.numCollectFilesRemaining);
  RestartStringParser(job).apply(job.jmRestartString);

  int32_t complete = 0;
  for (const RestartInfo_t& entry : job.restartList) {
    if (entry.offset != -1) continue;
    ++complete;
    UpdateStatusToCompletedForHLFile(entry.collectNum, job.splitConfigMap);
  }
  if (int rc = WriteRestartFile(job.restartFilePath, job.restartTmpFilePath, job.restartList)) {
    // The previous file is not what this attempt starts from (the restart
    // string moved its offsets) and nothing replaces it: it goes. A later
    // attempt has the job manager's restart string alone, and repeats
    // collect files rather than skipping any.
    QX_LOG(-1, jobId, "Could not rewrite restart file [%s]: %s; it is deleted", job.restartFilePath, strerror(-rc));
    deleteRestartFile(job);
  }
  if (!mapFile.empty()) {
    // The old map goes first: a copy that fails leaves no map rather than
    // the map of an earlier attempt.
    CWuError deleted = CWuFile::Delete(mapFile, true);
    if (deleted.IsError())
      QX_LOG(-1, jobId, "Could not delete restart map file [%s]: %s", mapFile.c_str(), deleted.AsString().c_str());
    CWuError copied = CWuFile::Copy(job.restartFilePath, mapFile);
    if (copied.IsError())
      QX_LOG(-1, jobId, "Could not copy the restart file to [%s]: %s", mapFile.c_str(), copied.AsString().c_str());
    mapFile.clear();
  }
  job.numCollectFilesRemaining -= complete;
  QX_LOG(1, jobId, "TotalCollectFilesRemaining=<%d> Total CollectFilesComplete=<%d>", job.numCollectFilesRemaining,
         complete);
}

// Split heads and members from "split_config" (when it can be read); then
// the restart map file when it is still to be written, and the dump.
void applySplitGroups(MerrowBase& job, const std::string& mapFile) {
  HLSplitConfigMap groups;
  if (!ReadSplitConfigFileMap(&job.jobEvent, HardLinkManager::GenerateCollectSplitConfigFileName(job.collectFileDir),
                              groups))
    return;
  markSplitGroups(job, groups);
  if (!mapFile.empty()) {
    if (int rc = WriteRestartFile(mapFile, job.restartTmpFilePath, job.restartList))
      QX_LOG(-1, job.bkArgs.jobId, "Could not write restart map file [%s]: %s", mapFile.c_str(), strerror(-rc));
  }
  if (qx::markerPresent(kRestartDumpMarker)) dumpRestartList(job);
}

}  // namespace

int MerrowBase::getRestartInfo() {
  const int64_t jobId = bkArgs.jobId;
  if (jobObject != nullptr && !jobObject->getRestartString(&jmRestartString, 0))
    QX_LOG(-1, jobId, "Could not fetch the restart string from the job manager; the job runs from the beginning");
  numCollectFilesRemaining = bkArgs.numCol;
  std::string mapFile = restartMapFileName(*this);
  if (!listCollectFiles(*this)) {
    // Nothing is handed out from a list that does not name every collect
    // file; the job is failed rather than backing up part of it.
    restartList.clear();
    numCollectFilesRemaining = 0;
    backupState = 0;
    jobFailure = 1;
    return -1;
  }

  int result = 1;
  if (jmRestartString.empty()) {
    deleteRestartFile(*this);
    QX_LOG(1, jobId, "Restart String is NULL; numCollectFilesRemaining=<%d> restartListSize=<%ld>",
           numCollectFilesRemaining, static_cast<long>(restartList.size()));
  } else {
    result = 0;
    applyRestartState(*this, mapFile);
  }
  applySplitGroups(*this, mapFile);

  // Disk groups are placed only while classic dispatch is off; a failure
  // turns it back on.
  if (!useClassicArbitration && PopulateDiskGroupInfo() != 0) useClassicArbitration = true;
  if (!useClassicArbitration && qx::markerPresent(kDiskGroupDumpMarker)) arbitrator->dumpDiskGroupInfo();
  return result;
}
