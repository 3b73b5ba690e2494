// Disk-group arbitration, serving workers: which group a worker is bound
// to, which collect file it takes next, and when it must wait.

#include <algorithm>
#include <iterator>

#include "MerrowBase.h"
#include "SplitConfig.h"
#include "jobdriver/CCollectFileArbitrator.h"

namespace {

// Starting value of the "least" searches: more workers than any job has.
constexpr size_t kManyWorkers = 999;

// A missing key reads as 0. A collect file without a mapping therefore belongs to archive 0, and
// an archive that is not in the pid map looks the same as one nobody owns yet.
int lookUp(const std::map<int, int>& map, int key) {
  auto found = map.find(key);
  return found == map.end() ? 0 : found->second;
}

// Gives 0 for a group without physical volumes, which makes it the most attractive choice in
// GetNextDiskGroup.
size_t busiestPV(const DiskGroup_t& group) {
  size_t most = 0;
  for (const PVList_t& pv : group.pvList) most = std::max(most, pv.children.size());
  return most;
}

// Having no workers of its own is not enough: a worker bound to another group may already be using
// a shared physical volume, and FindAndAssignPV records it here as well.
bool isFree(const DiskGroup_t& group) {
  if (!group.children.empty()) return false;
  for (const PVList_t& pv : group.pvList)
    if (!pv.children.empty()) return false;
  return true;
}

// nextFree counts the files already handed out, so an empty list is exhausted from the start.
bool exhausted(const DiskGroup_t& group) { return group.nextFree >= group.collectList.size(); }

// The group must not be exhausted, otherwise this dereferences the end of the list.
const CollectFile_t& nextCollect(const DiskGroup_t& group) {
  return *std::next(group.collectList.begin(), group.nextFree);
}

}  // namespace

DiskGroup_t* CCollectFileArbitrator::firstGroup(const std::string& name) {
  for (DiskGroup_t& group : diskGroupList)
    if (group.name == name) return &group;
  return nullptr;
}

// Returns the collect number given, 0 when no groups are left, or -1 when groups remain but the
// worker must wait. On entry msg.childPid must hold the asking worker. Files held for that worker
// come first, then its bound group, then a newly chosen group; the loop repeats until one of these
// gives an answer.
int CCollectFileArbitrator::getNextCollectForChild(RestartInfo_t& msg, const std::map<int, int>& collectToArchiveId,
                                                   const std::map<int, int>& collectToArchiveType,
                                                   std::map<int, int>& resourceToPid, bool catalog) {
  static const char tag[] = "CCollectFileArbitrator::getNextCollectForChild";
  const int32_t worker = msg.childPid;
  auto give = [&](const CollectFile_t& collect) {
    msg.collectNum = collect.collectNum;
    msg.offset = collect.offset;
    msg.arhciveID = lookUp(collectToArchiveId, collect.collectNum);
    msg.archiveType = lookUp(collectToArchiveType, collect.collectNum);
    return collect.collectNum;
  };

  CollectFile_t collect;
  // A held file was already counted in its group's nextFree, so no group will offer it again and
  // this is the only way it reaches its owner.
  if (catalog && takeHeldCollect(worker, collect)) {
    event.DebugLvl(tag, 2, "Got collect %d held for child<%d>, which owns its archive.", collect.collectNum, worker);
    return give(collect);
  }

  std::string name;
  bool bound = DiskGroupAssignedToChild(worker, name) == 1;
  for (;;) {
    if (!bound) {
      if (diskGroupList.empty()) {
        event.DebugLvl(tag, 2, "No More disk groups remaining to be processed.");
        msg.collectNum = 0;
        msg.offset = 0;
        return 0;
      }
      name.clear();
      event.DebugLvl(tag, 2, "More disk groups to be processed.");
      if (GetNextDiskGroup(worker, name) == 0) {
        event.DebugLvl(tag, 2, "There are pending disk group, but HL constraint apply on them, hence child must wait.");
        return -1;
      }
      bound = true;
    }

    const int taken = GetNextCollectForChild(name, worker, collect);
    // The next file is blocked for now, so another group is sought. The worker stays listed in
    // this group, which therefore no longer counts as free; the following search goes through
    // canAssignDiskGroup, which keeps the loop from picking the blocked group over and over.
    if (taken == -1) {
      bound = false;
      continue;
    }
    if (taken == 0) {
      removeExhaustedGroup(name, worker);
      name.clear();
      bound = false;
      continue;
    }

    event.DebugLvl(tag, 2, "Got collect %d from disk group %s for child<%d>.", collect.collectNum, name.c_str(),
                   worker);
    // When the file is held for another worker, the group stays bound and the next round takes its
    // following file.
    if (catalog && heldForOwner(name, collect, worker, msg.arhciveID, collectToArchiveId, resourceToPid)) continue;
    return give(collect);
  }
}

// The first worker to draw a file of an archive becomes its owner, and later files of that archive
// go to it alone. If archive 12 belongs to worker 400 and worker 500 draws collect 7 of it, the
// file is parked with childPid 400 and 500 moves on; 400 receives it on a later request.
bool CCollectFileArbitrator::heldForOwner(const std::string& name, const CollectFile_t& collect, int32_t worker,
                                          int32_t askerArchive, const std::map<int, int>& collectToArchiveId,
                                          std::map<int, int>& resourceToPid) {
  static const char tag[] = "CCollectFileArbitrator::getNextCollectForChild";
  const int archive = lookUp(collectToArchiveId, collect.collectNum);
  const int owner = lookUp(resourceToPid, archive);
  event.DebugLvl(tag, 2, "Child(%d): archiveID (%d)", worker, askerArchive);
  event.DebugLvl(tag, 2, "File(%d): archiveID (%d) pid (%d)", collect.collectNum, archive, owner);
  if (owner == 0 || owner == worker) {
    resourceToPid[archive] = worker;
    return false;
  }
  event.DebugLvl(tag, 2, "child<%d> can not process archive file %d, expected child %d", worker, archive, owner);
  CollectFile_t held = collect;
  held.childPid = owner;
  // GetNextCollectForChild has already advanced nextFree, so the file just drawn sits one position
  // back. Its list entry is given the owner too, which keeps the dump in step with the held copy.
  if (DiskGroup_t* group = firstGroup(name)) std::next(group->collectList.begin(), group->nextFree - 1)->childPid = owner;
  heldCollects.push_back(held);
  return true;
}

// Hands out one file per call, the longest held first. The copy is made before the erase, which
// destroys the element.
bool CCollectFileArbitrator::takeHeldCollect(int32_t worker, CollectFile_t& collect) {
  for (auto it = heldCollects.begin(); it != heldCollects.end(); ++it) {
    if (it->childPid != worker) continue;
    collect = *it;
    heldCollects.erase(it);
    return true;
  }
  return false;
}

void CCollectFileArbitrator::removeExhaustedGroup(const std::string& name, int32_t worker) {
  for (auto it = diskGroupList.begin(); it != diskGroupList.end(); ++it) {
    if (it->name != name) continue;
    // This must precede the erase, since it reads the volume list of the group about to be
    // destroyed.
    RemoveChildEntryFromPV(name, it->pvList, worker);
    diskGroupList.erase(it);
    event.DebugLvl("CCollectFileArbitrator::getNextCollectForChild", 2, "DiskGroup %s removed from list",
                   name.c_str());
    return;
  }
}

// With a worker listed in several groups, the earliest in the list wins. On 0, name is left
// unchanged.
int CCollectFileArbitrator::DiskGroupAssignedToChild(int32_t worker, std::string& name) {
  for (const DiskGroup_t& group : diskGroupList) {
    if (std::find(group.children.begin(), group.children.end(), worker) == group.children.end()) continue;
    name = group.name;
    return 1;
  }
  return 0;
}

// Returns 1 with a file taken, 0 when the group is gone or used up, and -1 when its next file is
// blocked. Only a 1 advances nextFree, so a blocked file keeps its place and those behind it wait.
int CCollectFileArbitrator::GetNextCollectForChild(const std::string& name, int32_t worker, CollectFile_t& collect) {
  static const char tag[] = "CCollectFileArbitrator::GetNextCollectForChild";
  DiskGroup_t* group = firstGroup(name);
  if (group == nullptr) return 0;
  if (exhausted(*group)) {
    event.DebugLvl(tag, 2, "Next free %d, collectList size %zd, no more free collect files for diskGroup %s",
                   static_cast<int>(group->nextFree), group->collectList.size(), name.c_str());
    return 0;
  }
  auto next = std::next(group->collectList.begin(), group->nextFree);
  if (canProcessCollectFile(next->collectNum) == 0) {
    event.DebugLvl(tag, 2, "Collect %d in disk group %s can't processed now by child<%d>", next->collectNum,
                   name.c_str(), worker);
    return -1;
  }
  ++group->nextFree;
  // Set before the copy, so that the caller's collect also carries the worker.
  next->childPid = worker;
  collect = *next;
  if (!exhausted(*group))
    event.DebugLvl(tag, 2, "Next free collect %d in diskGroup %s", nextCollect(*group).collectNum, name.c_str());
  return 1;
}

// First takes the earliest entirely free group, without checking its hard-link constraint. Failing
// that, it considers the groups with the fewest workers and prefers the one whose busiest physical
// volume has the fewest. Returns 0 when each of those is blocked.
int CCollectFileArbitrator::GetNextDiskGroup(int32_t worker, std::string& name) {
  static const char tag[] = "CCollectFileArbitrator::GetNextDiskGroup";
  size_t least = kManyWorkers;
  for (const DiskGroup_t& group : diskGroupList) {
    if (group.children.empty()) {
      event.DebugLvl(tag, 2, "DiskGroup %s is not being processed by any.", group.name.c_str());
      if (isFree(group)) {
        name = group.name;
        AssignDiskGroupToChild(name, worker);
        event.DebugLvl(tag, 2, "Assinging free disk group %s to child %d.", name.c_str(), worker);
        return 1;
      }
    }
    // Groups without workers but with a volume in use also count here and bring the minimum down
    // to 0.
    least = std::min(least, group.children.size());
  }
  event.DebugLvl(tag, 2, "Least assigned disk group has %d children processing it.", static_cast<int>(least));

  std::list<std::string> checked;
  for (;;) {
    const DiskGroup_t* remembered = nullptr;
    size_t bestPV = kManyWorkers;
    for (const DiskGroup_t& group : diskGroupList) {
      if (group.children.size() != least || diskGroupNotInChecked(group.name, checked) == 0) continue;
      event.DebugLvl(tag, 2, "DiskGroup %s has least %d child accessing it.", group.name.c_str(),
                     static_cast<int>(least));
      const size_t busiest = busiestPV(group);
      event.DebugLvl(tag, 2, "Max no of child processing PV %d", static_cast<int>(busiest));
      event.DebugLvl(tag, 2, "LeastAssigned PVList %d", static_cast<int>(bestPV));
      // The strict comparison lets the earlier group win a tie. If B's busiest volume has 1 worker
      // and C's has 2, bestPV goes from 999 to 1 at B, and C is passed over.
      if (busiest < bestPV) {
        remembered = &group;
        bestPV = busiest;
        event.DebugLvl(tag, 2, "DiskGroup remembered %s", group.name.c_str());
      }
    }
    if (remembered == nullptr) {
      event.DebugLvl(tag, 2,
                     "All pending disk groups checked, no disk group left with pending collects where HL not applied.");
      return 0;
    }
    const std::string candidate = remembered->name;
    if (canAssignDiskGroup(candidate) == 1) {
      name = candidate;
      AssignDiskGroupToChild(name, worker);
      event.DebugLvl(tag, 2, "Assinging pending disk group %s to child %d.", name.c_str(), worker);
      return 1;
    }
    // Each refused name is left out of later rounds, so the loop ends after at most one round per
    // name.
    checked.push_back(candidate);
  }
}

int CCollectFileArbitrator::diskGroupNotInChecked(const std::string& name, const std::list<std::string>& checked) {
  static const char tag[] = "CCollectFileArbitrator::diskGroupNotInChecked";
  if (std::find(checked.begin(), checked.end(), name) != checked.end()) {
    event.DebugLvl(tag, 2, "Disk group %s in checked list", name.c_str());
    return 0;
  }
  event.DebugLvl(tag, 2, "Disk group %s not in checked list", name.c_str());
  return 1;
}

// Does not stop at the first match: every group of this name gets the worker, which can then work
// through them one after another.
void CCollectFileArbitrator::AssignDiskGroupToChild(const std::string& name, int32_t worker) {
  static const char tag[] = "CCollectFileArbitrator::AssignDiskGroupToChild";
  for (DiskGroup_t& group : diskGroupList) {
    if (group.name != name) continue;
    event.DebugLvl(tag, 2, "Assigning disk group %s to child<%d>.", name.c_str(), worker);
    group.children.push_back(worker);
    for (PVList_t& pv : group.pvList) {
      pv.children.push_back(worker);
      event.DebugLvl(tag, 2, "Assigned PV %s to child<%d> for disk group %s", pv.name.c_str(), worker, name.c_str());
      FindAndAssignPV(pv.name, name, worker);
    }
  }
}

// Keeps the worker count of a physical volume alike in all groups that share it. Groups named
// groupName are skipped because the caller adds the worker to them itself.
void CCollectFileArbitrator::FindAndAssignPV(const std::string& pvName, const std::string& groupName, int32_t worker) {
  for (DiskGroup_t& group : diskGroupList) {
    if (group.name == groupName) continue;
    for (PVList_t& pv : group.pvList) {
      if (pv.name != pvName) continue;
      pv.children.push_back(worker);
      event.DebugLvl("CCollectFileArbitrator::FindAndAssignPV", 2, "Assigned PV %s to child<%d> for disk group %s",
                     pv.name.c_str(), worker, group.name.c_str());
    }
  }
}

// Without a job driver there is no hard-link constraint and every file may be processed.
int CCollectFileArbitrator::canProcessCollectFile(int32_t collectNum) {
  if (jobDriver != nullptr && ProcessingHardLinkCollect(collectNum, jobDriver)) {
    event.DebugLvl("CCollectFileArbitrator::canProcessCollectFile", 2, "HL processing ON, not using collect file %d",
                   collectNum);
    return 0;
  }
  return 1;
}

int CCollectFileArbitrator::canAssignDiskGroup(const std::string& name) {
  const DiskGroup_t* group = firstGroup(name);
  if (group == nullptr) return 0;
  // An exhausted group must be assignable, so that the worker binds to it, finds nothing and has
  // it removed. If it were refused, it would stay listed and workers would be told to wait instead
  // of being told there is no more work.
  if (exhausted(*group)) return 1;
  const int32_t next = nextCollect(*group).collectNum;
  event.DebugLvl("CCollectFileArbitrator::canAssignDiskGroup", 2,
                 "Let's check next collect %d for HL constraint for disk group %s", next, name.c_str());
  return canProcessCollectFile(next);
}

// Reverses FindAndAssignPV for one worker when its group is dropped. The dropped group itself
// needs no update, as it is erased right afterwards.
void CCollectFileArbitrator::RemoveChildEntryFromPV(const std::string& name, const std::list<PVList_t>& pvs,
                                                    int32_t worker) {
  for (DiskGroup_t& group : diskGroupList) {
    if (group.name == name) continue;
    for (PVList_t& pv : group.pvList) {
      const bool shared = std::any_of(pvs.begin(), pvs.end(), [&](const PVList_t& p) { return p.name == pv.name; });
      if (!shared) continue;
      event.DebugLvl("CCollectFileArbitrator::RemoveChildEntryFromPV", 2, "PV %s from diskGroup %s is also part of diskGroup %s",
                     pv.name.c_str(), name.c_str(), group.name.c_str());
      // Removes every entry of this worker, so a volume that recorded it more than once is cleared
      // in one step.
      pv.children.remove(worker);
    }
  }
}
