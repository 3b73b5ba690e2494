// Classic dispatch in the parent: which restart-list entry a worker gets
// next. Entries go out in restart-list order; a worker first takes the
// entries reserved for it, then a free one (reserving the rest of its split
// group and of its archive), then one reserved for another worker.

#include <sys/stat.h>

#include "MerrowBase.h"
#include "SplitConfig.h"
#include "qx/files.h"
#include "qx/jobmgr.h"
#include "qx/log.h"

namespace {

bool isDoneOrFailed(const RestartInfo_t& e) { return e.offset == -1 || e.offset == -2; }

bool isFree(const RestartInfo_t& e) { return e.childPid == 0 && !isDoneOrFailed(e); }

int lookUp(const std::map<int, int>& map, int key) {
  auto found = map.find(key);
  return found == map.end() ? 0 : found->second;
}

}  // namespace

int MerrowBase::sendNextCollectFile() {
  const int64_t jobId = bkArgs.jobId;
  const int32_t worker = currRestartInfo.childPid;

  // The entry's collect file exists (a proxy client does not look).
  auto usable = [this](const RestartInfo_t& e) {
    currCollectFile = getCollectFileName(collectFileDir, collectFileName, e.collectNum, collectFileExtn);
    struct stat st;
    return proxyClient || stat_utf(currCollectFile.c_str(), &st) == 0;
  };
  auto mustWait = [this](const RestartInfo_t& e) {
    return ShouldWaitForHardLinkCollectFilesProcessing(e.collectNum, splitConfigMap);
  };
  auto handOut = [this, worker](RestartInfo_t& e) {
    e.childPid = worker;
    currRestartInfo.collectNum = e.collectNum;
    currRestartInfo.offset = e.offset;
    currRestartInfo.arhciveID = lookUp(collectToArchiveId, e.collectNum);
    currRestartInfo.archiveType = lookUp(collectToArchiveType, e.collectNum);
    --numCollectFilesRemaining;
    return e.collectNum;
  };

  for (const RestartInfo_t& e : restartList)
    QX_LOG(4, jobId,
           "(%d) restartIt->collectNum [%d] restartIt->offset [%d] restartIt->childPid [%d] "
           "restartIt->origCollectNum [%d] restartIt->state [%d] restartIt->arhciveID [%d] "
           "restartIt->archiveType [%d]",
           __LINE__, e.collectNum, e.offset, e.childPid, e.origCollectNum, e.state, e.arhciveID, e.archiveType);
  currRestartInfo.collectNum = 0;
  currRestartInfo.offset = 0;
  bool someoneWaits = false;

  // Hands out the first usable entry reserved for some worker that
  // `matches`. An entry that must wait is logged with `waitLog` and passed
  // over (`passOverWaiting`) or ends the pass. 0 when none is handed out.
  auto takeReserved = [&](auto matches, const char* waitLog, bool passOverWaiting) {
    for (RestartInfo_t& e : restartList) {
      if (e.state != 1 || isDoneOrFailed(e) || !matches(e) || !usable(e)) continue;
      if (mustWait(e)) {
        someoneWaits = true;
        QX_LOG(2, jobId, waitLog, e.collectNum);
        if (passOverWaiting) continue;
        return 0;
      }
      e.state = 0;
      const int n = handOut(e);
      QX_LOG(0, jobId, "(%d)Number of Collect Files remaining=<%d> collectNum to send %d", __LINE__,
             numCollectFilesRemaining, n);
      return n;
    }
    return 0;
  };

  // Entries reserved for this worker.
  if (const int n = takeReserved([worker](const RestartInfo_t& e) { return e.childPid == worker; },
                                 "++333++HLDEBUG NOT RETURNING COLLECT FILE <%d> ", true))
    return n;

  if (bkArgs.bCatalogBkp) {
    // A catalog pass never makes a worker wait: an entry that must wait
    // ends its work.
    for (RestartInfo_t& e : restartList) {
      if (!isFree(e) || !usable(e)) continue;
      const int archiveId = lookUp(collectToArchiveId, e.collectNum);
      QX_LOG(2, jobId, "child(%d): archive:%d", worker, currRestartInfo.arhciveID);
      QX_LOG(2, jobId, "file(%d): archive:%d pid:%d", e.collectNum, archiveId, lookUp(resourceToPid, archiveId));
      if (mustWait(e)) {
        QX_LOG(2, jobId, "++WHILE PROCESSING FOR CATALOG++HLDEBUG NOT RETURNING COLLECT FILE <%d> ", e.collectNum);
        break;
      }
      const int n = handOut(e);
      currRestartInfo.arhciveID = archiveId;
      currRestartInfo.archiveType = 0;
      QX_LOG(0, jobId, "Number of Collect Files remaining=<%d>", numCollectFilesRemaining);
      return n;
    }
    currRestartInfo.collectNum = 0;
    currRestartInfo.offset = 0;
    return 0;
  }

  // A free entry; the rest of its split group and of its archive is then
  // reserved for this worker.
  for (RestartInfo_t& e : restartList) {
    if (!isFree(e)) continue;
    const bool present = usable(e);
    QX_LOG(2, jobId, "%s from collectFileDir=%s collectFileName=%s restartIt->collectNum=%d collectFileExtn=%s",
           currCollectFile.c_str(), collectFileDir, collectFileName, e.collectNum, collectFileExtn);
    if (!present) continue;
    if (mustWait(e)) {
      someoneWaits = true;
      QX_LOG(2, jobId, "++222++HLDEBUG NOT RETURNING COLLECT FILE <%d> ", e.collectNum);
      break;
    }
    const int n = handOut(e);
    const bool splitHead = e.origCollectNum == -1;
    for (RestartInfo_t& other : restartList) {
      if (!isFree(other)) continue;
      const bool sameGroup = splitHead && other.origCollectNum == n;
      const bool sameArchive = !ddbBackup && other.arhciveID == currRestartInfo.arhciveID &&
                               other.archiveType == currRestartInfo.archiveType;
      if (!sameGroup && !sameArchive) continue;
      other.childPid = worker;
      other.state = 1;
    }
    QX_LOG(0, jobId, "Number of Collect Files remaining=<%d> collectNum to send %d", numCollectFilesRemaining, n);
    return n;
  }

  // An entry reserved for another worker and not bound to an archive.
  if (const int n = takeReserved(
          [worker](const RestartInfo_t& e) { return e.childPid != worker && e.arhciveID < 1; },
          "++111++HLDEBUG NOT RETURNING COLLECT FILE <%d> ", false))
    return n;

  if (someoneWaits) {
    QX_LOG(2, jobId, "++444++HLDEBUG NOT RETURNING COLLECT FILE <%d> ", 0);
    if (jobControl == nullptr || !jobControl->checkQuitFlag()) return -1;
  }
  currRestartInfo.collectNum = 0;
  currRestartInfo.offset = 0;
  return 0;
}
