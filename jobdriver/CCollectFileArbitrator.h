#pragma once
// Hands collect files to workers by disk group in the parent, so that the
// workers are spread over the devices and physical volumes that hold the
// items. One disk group (DiskGroup_t) is kept per collect file, or per split
// group, of the restart list, named after the device of the mount-table
// entry that holds the first path its collect file lists; a logical volume
// brings the physical volumes under it. A worker is bound to a group and
// takes that group's collect files in order; a worker without a group gets
// a free one (no worker on it or on any of its physical volumes), else the
// least-loaded one.
//
// Several groups may carry one name (two collect files on one device give
// two groups). Binding by name binds every group of that name; a lookup by
// name (next collect file, can-assign test, removal) takes the first group
// of that name in list order.
//
// The arbitrator lives in the parent only and is used from its one thread.

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "RestartInfo.h"
#include "qx/error.h"
#include "qx/event.h"
#include "qx/fsread.h"

class MerrowBase;

// One collect file of a disk group.
struct CollectFile_t {
  int32_t collectNum;   // the number in the collect file's name
  int32_t childPid;     // the worker that took it; -1 until taken
  int32_t offset;       // restart offset of its restart-list entry
  int32_t archiveID;    // archive id of its restart-list entry
  int32_t archiveType;  // archive type of its restart-list entry
};

// One physical volume behind a disk group, with the workers that use it now
// (a worker may be listed more than once).
struct PVList_t {
  std::string name;
  std::list<int32_t> children;
};

// One entry of the arbitrator's list.
struct DiskGroup_t {
  // The device name: a mount-table device, or the logical-volume device;
  // empty when the collect file's first path lies on no mount-table entry.
  std::string name;
  // Workers bound to this entry.
  std::list<int32_t> children;
  // The device's physical volumes; for a device that is no logical volume,
  // one named after the device itself.
  std::list<PVList_t> pvList;
  // Index in collectList of the next collect file to hand out.
  uint32_t nextFree;
  // The entry's collect files in hand-out order.
  std::list<CollectFile_t> collectList;
};

class CCollectFileArbitrator {
 public:
  // Reads the mount table once (an unreadable table counts as empty). The
  // job driver is asked whether a collect file must wait for hard-link
  // processing; it may be null. The flag is not used.
  CCollectFileArbitrator(EvEvent& event, MerrowBase* jobDriver, bool flag);
  CCollectFileArbitrator(const CCollectFileArbitrator&) = delete;
  CCollectFileArbitrator& operator=(const CCollectFileArbitrator&) = delete;

  // 1 when the mount table had at least one entry, else 0 (the parent then
  // keeps classic dispatch).
  int32_t IsInitialized() const { return initialized; }

  // ---- Placing ----
  // Appends one disk group holding `collects`, named and given physical
  // volumes after the device of `collectFile` (GetDeviceNameListForCollect,
  // whose error is returned, nothing appended).
  CWuError addCollect(const std::list<CollectFile_t>& collects, const std::string& collectFile);
  // Appends one disk group holding `collects` without device name or
  // physical volumes, as for a collect file on no mount-table entry.
  void addCollectWithoutDevice(const std::list<CollectFile_t>& collects);
  // The device and physical volumes of a collect file: those of the
  // mount-table entry holding the first line that is neither empty nor
  // begins with '-', taken as a path exactly as written. A path on no
  // mount-table entry leaves `name` and `pvs` empty (success). Errors: errno
  // 2 for a missing collect file, the open's errno, code 774 when no such
  // line exists or it is not an existing path.
  CWuError GetDeviceNameListForCollect(std::string& name, std::list<PVList_t>& pvs, const std::string& collectFile);
  // For a logical-volume device: sets `name` to the device, appends the
  // physical volumes of the logical volume of the same device number and
  // answers 1 (also when none matches). 0 when the device is no logical
  // volume or the query fails; `name` and `pvs` are then as they were
  // unless the volume group was read (name set).
  int TranslatedViaLVM(const std::string& device, std::list<PVList_t>& pvs, std::string& name);

  // ---- Serving workers ----
  // The next collect file for the worker whose id is msg.childPid. Fills
  // msg's collect number and offset, and its archive id and type from the
  // two maps (0 when absent). Answers the collect number (> 0); 0 when no
  // work is left (msg's collect number and offset 0); -1 when every group
  // with work left must wait for hard-link processing. With `catalog` set,
  // a collect file whose archive another worker owns in `resourceToPid` is
  // not given to this worker: it is held for the owner, who gets it at its
  // next request; an archive without owner becomes this worker's. Archive
  // id 0 (a collect file the maps name no archive for) is owned as any
  // other.
  int getNextCollectForChild(RestartInfo_t& msg, const std::map<int, int>& collectToArchiveId,
                             const std::map<int, int>& collectToArchiveType, std::map<int, int>& resourceToPid,
                             bool catalog);
  // 1 with `name` set to the first group that lists the worker, else 0.
  int DiskGroupAssignedToChild(int32_t worker, std::string& name);
  // Takes the next collect file of the first group of `name` for the
  // worker: 1 taken (a copy in `collect`), 0 the group is exhausted or
  // absent, -1 the next collect file must wait (nothing changes).
  int GetNextCollectForChild(const std::string& name, int32_t worker, CollectFile_t& collect);
  // Binds the worker to a free group, else to the least-loaded group whose
  // next collect file may go now. 1 with `name` set, 0 when none can be.
  int GetNextDiskGroup(int32_t worker, std::string& name);
  // 1 when `name` is not in `checked`, else 0.
  int diskGroupNotInChecked(const std::string& name, const std::list<std::string>& checked);
  // Binds the worker to every group of `name` and to their physical volumes,
  // and marks it on the physical volumes of the same names in groups of
  // other names.
  void AssignDiskGroupToChild(const std::string& name, int32_t worker);
  // Marks the worker on every physical volume named `pvName` in groups not
  // named `groupName`.
  void FindAndAssignPV(const std::string& pvName, const std::string& groupName, int32_t worker);
  // 1 when collect file n may be handed out now (it does not wait for
  // hard-link processing), else 0.
  int canProcessCollectFile(int32_t collectNum);
  // 1 when the first group of `name` is exhausted or its next collect file
  // may go now; 0 otherwise or when no group has that name.
  int canAssignDiskGroup(const std::string& name);
  // Removes every mark of the worker from the physical volumes, named like
  // one of `pvs`, of groups not named `name`.
  void RemoveChildEntryFromPV(const std::string& name, const std::list<PVList_t>& pvs, int32_t worker);
  // Logs every group, its collect files and physical volumes.
  void dumpDiskGroupInfo();

  // The groups, in the order they were added.
  const std::list<DiskGroup_t>& groups() const { return diskGroupList; }

 private:
  // The first group of `name`, or null.
  DiskGroup_t* firstGroup(const std::string& name);
  // Drops the first group of `name`, with the worker's marks on the
  // physical volumes it shares with groups of other names.
  void removeExhaustedGroup(const std::string& name, int32_t worker);
  // Catalog jobs: true when `collect`, just taken from the first group of
  // `name` by `worker`, belongs to an archive another worker owns; it is then
  // held for that owner. Otherwise an archive without owner becomes the
  // worker's. `askerArchive` is only logged.
  bool heldForOwner(const std::string& name, const CollectFile_t& collect, int32_t worker, int32_t askerArchive,
                    const std::map<int, int>& collectToArchiveId, std::map<int, int>& resourceToPid);
  // A collect file held for the worker that owns its archive; false when
  // none is held for `worker`.
  bool takeHeldCollect(int32_t worker, CollectFile_t& collect);

  std::list<DiskGroup_t> diskGroupList;
  EvEvent event;
  QxMntTab::EntryList mountList;
  MerrowBase* jobDriver;
  int32_t initialized;
  // Collect files of catalog jobs passed over because another worker owns
  // their archive, in the order they were passed over; each goes to its
  // owner (childPid) at the owner's next request.
  std::list<CollectFile_t> heldCollects;
};
