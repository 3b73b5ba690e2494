// Disk-group arbitration, building the groups: the arbitrator's mount table,
// the device and physical volumes of a collect file, logical volumes, and
// the dump of every group.

#include "jobdriver/CCollectFileArbitrator.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "qx/files.h"
#include "qx/read_stream.h"

namespace {

// Shared by two failures of GetDeviceNameListForCollect: a collect file without a usable line, and
// a first usable line that is not an existing path.
constexpr int kNothingUsable = 774;

}  // namespace

// The mount table is read here, and GetDeviceNameListForCollect searches this copy for every path
// instead of asking the system again. An empty table leaves initialized at 0.
CCollectFileArbitrator::CCollectFileArbitrator(EvEvent& jobEvent, MerrowBase* driver, bool)
    : event(jobEvent), jobDriver(driver), initialized(0) {
  QxMntTab::getAll(mountList);
  initialized = mountList.empty() ? 0 : 1;
}

// Every successful call appends a group, even if one for the same device is already listed, so
// group names can repeat. On an error nothing is appended. A path without a mount entry is not an
// error: its group gets an empty name and no physical volumes.
CWuError CCollectFileArbitrator::addCollect(const std::list<CollectFile_t>& collects, const std::string& collectFile) {
  std::string name;
  std::list<PVList_t> pvs;
  CWuError error = GetDeviceNameListForCollect(name, pvs, collectFile);
  if (error.IsError()) {
    error.Push(QX_CODE_LOCATION);
    return error;
  }
  event.DebugLvl("CCollectFileArbitrator::addCollect", 2, "Adding new entry to diskGroupList for %s", name.c_str());
  // The group starts with no workers and nextFree at 0, so the front of collects is handed out
  // first.
  diskGroupList.push_back(DiskGroup_t{name, {}, pvs, 0, collects});
  return CWuError::Success();
}

// All groups added here share the empty name, so the lookups by name treat them alike and reach
// the first one still listed.
void CCollectFileArbitrator::addCollectWithoutDevice(const std::list<CollectFile_t>& collects) {
  event.DebugLvl("CCollectFileArbitrator::addCollectWithoutDevice", 2,
                    "Adding new entry to diskGroupList without a device");
  diskGroupList.push_back(DiskGroup_t{std::string(), {}, {}, 0, collects});
}

// The first usable line stands for the whole collect file: its mount entry decides the device, and
// later lines are not looked at.
CWuError CCollectFileArbitrator::GetDeviceNameListForCollect(std::string& name, std::list<PVList_t>& pvs,
                                                              const std::string& collectFile) {
  static const char tag[] = "CCollectFileArbitrator::GetDeviceNameListForCollect";
  if (FXPath::DoesPathExist(collectFile).IsError())
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ENOENT, "Collect File %s does not exist.", collectFile.c_str());
  event.DebugLvl(tag, 2, "Collect file path %s if valid, proceeding with read.", collectFile.c_str());
  qx::ReadStream in(collectFile);
  if (!in.is_open()) {
    // errno is saved at once, because building the message could overwrite it.
    const int error = errno;
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, error, "Failed to open collect file %s", collectFile.c_str());
  }
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    // Empty lines and lines starting with '-' are not taken as paths.
    if (!line.empty() && line[0] != '-') {
      found = true;
      break;
    }
  }
  if (!found)
    return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, kNothingUsable, "Nothing could be read from collect file %s",
                                   collectFile.c_str());
  event.DebugLvl(tag, 2, "Read %s from collect file %s", line.c_str(), collectFile.c_str());
  if (FXPath::DoesPathExist(line).IsError())
    return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, kNothingUsable, "Line %s read from file %s is not valid path.",
                                   line.c_str(), collectFile.c_str());
  if (const QxMntTab::Entry* mount = QxMntTab::find(mountList, line)) {
    event.DebugLvl(tag, 2, "Collect file %s belongs to device %s", collectFile.c_str(), mount->device.c_str());
    // A device that LVM does not resolve becomes its own single physical volume, so the worker
    // counts kept per volume also cover plain devices.
    if (TranslatedViaLVM(mount->device, pvs, name) == 0) {
      name = mount->device;
      pvs.push_back(PVList_t{mount->device, {}});
    }
  }
  return CWuError::Success();
}

// Returns 1 when the device has a volume group, even if no physical volume was added to pvs, and 0
// otherwise, including when LVM throws. On 0 the caller falls back to the device itself.
int CCollectFileArbitrator::TranslatedViaLVM(const std::string& device, std::list<PVList_t>& pvs,
                                             std::string& name) {
  static const char tag[] = "CCollectFileArbitrator::TranslatedViaLVM";
  LVM* lvm = nullptr;
  try {
    lvm = LVM::getByLVDevice(device);
  } catch (const QxException& e) {
    event.DebugLvl(tag, 2, "LVM threw excption %s", e.getMessage());
    return 0;
  }
  if (lvm == nullptr) {
    event.DebugLvl(tag, 2, "Device %s is not translated via LVM", device.c_str());
    return 0;
  }
  event.DebugLvl(tag, 2, "LVM Engine Instantiated.");
  name = device;
  struct stat own;
  // Volumes are compared by device number, not by path, since one logical volume can be reached
  // through several device paths. If this stat fails, no volume matches.
  const bool ownKnown = ::stat(device.c_str(), &own) == 0;
  try {
    LVM::VG vg = lvm->getVolumeGroup(device);
    // An empty uuid means no volume group was found. The LVM object must be released here too, as
    // on each way out once it has been obtained.
    if (vg.uuid.empty()) {
      lvm->release();
      return 0;
    }
    for (const auto& volume : vg.lvs) {
      const LVM::LV& lv = volume.second;
      struct stat st;
      if (!ownKnown || ::stat(lv.device.c_str(), &st) != 0 || st.st_rdev != own.st_rdev) continue;
      for (const std::string& pvName : lv.pvNames) {
        auto pv = vg.pvs.find(pvName);
        // Names without an entry in the group's volume table are skipped, as there is no device to
        // record for them.
        if (pv == vg.pvs.end()) continue;
        pvs.push_back(PVList_t{pv->second.device, {}});
        event.DebugLvl(tag, 2, "Added PV %s for LV %s", pv->second.device.c_str(), lv.name.c_str());
      }
      break;
    }
  } catch (const QxException& e) {
    event.DebugLvl(tag, 2, "LVM threw excption %s", e.getMessage());
    lvm->release();
    return 0;
  }
  lvm->release();
  return 1;
}

// Only reads the groups, so it can be called at any point of the arbitration.
void CCollectFileArbitrator::dumpDiskGroupInfo() {
  static const char tag[] = "CCollectFileArbitrator::dumpDiskGroupInfo";
  event.DebugLvl(tag, 2, "********************* Dumping Disk Group Info Begins *******************");
  for (const DiskGroup_t& group : diskGroupList) {
    event.DebugLvl(tag, 2, "Printing Disk Group Info for\t= %s", group.name.c_str());
    event.DebugLvl(tag, 2, "Number of children\t\t\t= %zd", group.children.size());
    event.DebugLvl(tag, 2, "Printing Split group info");
    // This is the length of the whole list, including files already handed out, because serving
    // advances nextFree and leaves the list as it is. With 5 files and nextFree at 2, 3 are still
    // free.
    event.DebugLvl(tag, 2, "Free collect files\t\t\t= %zd", group.collectList.size());
    // A zero-based position in collectList, not a collect number.
    event.DebugLvl(tag, 2, "Next free collect file\t\t= %d", static_cast<int>(group.nextFree));
    event.DebugLvl(tag, 2, "Collect file info");
    for (const CollectFile_t& c : group.collectList) {
      event.DebugLvl(tag, 2, "Collect file no\t\t= %d", c.collectNum);
      event.DebugLvl(tag, 2, "Offset\t\t\t= %d", c.offset);
      event.DebugLvl(tag, 2, "ArchiveID\t\t\t= %d", c.archiveID);
      event.DebugLvl(tag, 2, "ArchiveType\t\t= %d", c.archiveType);
      event.DebugLvl(tag, 2, "Child PID\t\t\t= %d", c.childPid);
    }
    event.DebugLvl(tag, 2, "Printing PV info");
    for (const PVList_t& pv : group.pvList) {
      event.DebugLvl(tag, 2, "PV name\t\t\t= %s", pv.name.c_str());
      event.DebugLvl(tag, 2, "Number of children for PV\t= %zd", pv.children.size());
    }
  }
  event.DebugLvl(tag, 2, "********************* Dumping Disk Group Info Ends *********************");
}
