// Disk-group dispatch in the parent: placing the restart list in the
// arbitrator's disk groups, and asking the arbitrator for a worker's next
// collect file.

#include <list>
#include <string>

#include "MerrowBase.h"
#include "jobdriver/CCollectFileArbitrator.h"
#include "qx/jobmgr.h"
#include "qx/log.h"

namespace {

// Turns the parent's restart list into groups of collect files that an arbitrator hands to
// workers. At the start each unfinished split group, or lone collect file, is passed over as one
// list with the path of one of its files, which stands for the device. Entries added later take
// the same path one at a time. Requests for work then go to the arbitrator, or to classic dispatch
// when there is none, and both routes lower the same count of remaining files.
bool isDoneOrFailed(const RestartInfo_t& e) { return e.offset == -1 || e.offset == -2; }

CollectFile_t collectOf(const RestartInfo_t& e) {
  return CollectFile_t{e.collectNum, -1, e.offset, e.arhciveID, e.archiveType};
}

// True when `member` belongs to a split head that is still to be placed.
bool hasLiveHead(const std::vector<RestartInfo_t>& list, const RestartInfo_t& member) {
  // The first matching head decides. A member whose head is not in the list at all gets false,
  // just like one whose head has offset -1 or -2.
  for (const RestartInfo_t& e : list)
    if (e.collectNum == member.origCollectNum && e.origCollectNum == -1) return !isDoneOrFailed(e);
  return false;
}

}  // namespace

// Returns 0 once every unfinished entry is placed, and 1 without an arbitrator or at the first
// list it refuses; lists accepted before that are not withdrawn here.
int MerrowBase::PopulateDiskGroupInfo() {
  const int64_t jobId = bkArgs.jobId;
  if (arbitrator == nullptr) {
    QX_LOG(-1, jobId, "No disk-group arbitrator; collect files are handed out by classic dispatch");
    return 1;
  }
  auto pathOf = [this](int32_t n) { return getCollectFileName(collectFileDir, collectFileName, n, collectFileExtn); };

  for (const RestartInfo_t& e : restartList) {
    if (isDoneOrFailed(e)) continue;
    std::list<CollectFile_t> collects;
    int32_t named = e.collectNum;  // whose collect file names the device
    // An origCollectNum of -1 marks a split head, 0 a file outside any group, and another value
    // the head's number. With head 4 and members 7 and 9, where 7 is finished, the list is 4, 9
    // and the path is that of 9.
    if (e.origCollectNum == -1) {
      countLines(pathOf(e.collectNum));
      collects.push_back(collectOf(e));
      QX_LOG(2, jobId, "Added collect %d with child %d to collectList", e.collectNum, -1);
      QX_LOG(2, jobId, "It's a split group, head collect num = %d", e.collectNum);
      for (const RestartInfo_t& m : restartList) {
        if (m.origCollectNum != e.collectNum || isDoneOrFailed(m)) continue;
        countLines(pathOf(m.collectNum));
        collects.push_back(collectOf(m));
        QX_LOG(2, jobId, "Added collect %d with offset %d to collectList", m.collectNum, m.offset);
        // The last unfinished member wins; a head with none left keeps its own number.
        named = m.collectNum;
      }
      QX_LOG(2, jobId, "Found last in Group collect num = %d for split group head %d", named, e.collectNum);
    } else if (e.origCollectNum == 0 || !hasLiveHead(restartList, e)) {
      // A member whose head is finished or failed is placed alone: left to
      // its head it would never be handed out.
      if (e.origCollectNum != 0)
        QX_LOG(2, jobId, "Split head %d of collect %d is finished, placing the collect file alone", e.origCollectNum,
               e.collectNum);
      else
        QX_LOG(2, jobId, "This is not a split group, collect num = %d", e.collectNum);
      countLines(pathOf(e.collectNum));
      collects.push_back(collectOf(e));
      QX_LOG(2, jobId, "Added collect %d with child %d to collectList", e.collectNum, -1);
    } else {
      continue;  // placed with its head
    }
    CWuError error = arbitrator->addCollect(collects, pathOf(named));
    if (error.IsError()) {
      QX_LOG(2, jobId, "Failed to map collect file to device : %s", error.AsString().c_str());
      return 1;
    }
  }
  return 0;
}

// Does nothing under classic dispatch, which reads restartList itself. A file that cannot be
// mapped to a device is still registered, so that it is not lost to the workers.
void MerrowBase::placeAddedCollect(const RestartInfo_t& entry) {
  if (useClassicArbitration || arbitrator == nullptr) return;
  const std::string path = getCollectFileName(collectFileDir, collectFileName, entry.collectNum, collectFileExtn);
  const std::list<CollectFile_t> collects = {collectOf(entry)};
  CWuError error = arbitrator->addCollect(collects, path);
  if (!error.IsError()) return;
  QX_LOG(2, bkArgs.jobId, "Failed to map collect file to device : %s", error.AsString().c_str());
  arbitrator->addCollectWithoutDevice(collects);
}

int MerrowBase::sendNextCollectFromDiskGroup(RestartInfo_t& msg) {
  if (arbitrator == nullptr) {
    useClassicArbitration = true;
    // Classic dispatch reads the worker's childPid from currRestartInfo and writes its answer
    // there, so the message is copied in and back out.
    currRestartInfo = msg;
    const int answer = sendNextCollectFile();
    msg = currRestartInfo;
    return answer;
  }
  int answer = arbitrator->getNextCollectForChild(msg, collectToArchiveId, collectToArchiveType, resourceToPid,
                                                  bkArgs.bCatalogBkp != 0);
  // An answer of -1 tells the worker to wait. Once the job is quitting, it becomes 0 with cleared
  // fields, which ends the worker's work instead.
  if (answer == -1 && jobControl != nullptr && jobControl->checkQuitFlag()) {
    msg.collectNum = 0;
    msg.offset = 0;
    answer = 0;
  }
  // Classic dispatch has already lowered the count itself, which is why that branch returns
  // earlier.
  if (answer > 0) --numCollectFilesRemaining;
  return answer;
}
