// Logical volumes: those the platform root describes, or else those of the
// device mapper's entries in /sys.

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qx/fsread.h"
#include "qx/platform.h"
#include "qx/read_stream.h"

namespace {

// Finds the volume group behind a logical volume's device, with the logical and physical volumes
// that make it up. When the root has an "lvm" description it alone decides, even for a device it
// does not mention; otherwise the device mapper's entries in sysfs are read. LVM::getByLVDevice
// answers whether a device is a logical volume, by an object or a null pointer, while
// LVM::getVolumeGroup collects the whole group and throws if the device is not one. Nothing is
// cached, so each call reads its source again.
const char kSysBlock[] = "/sys/block";
const char kLvmUuidPrefix[] = "LVM-";
const size_t kUuidLength = 32;

// A file that cannot be read gives an empty string, which isLvmUuid then rejects; callers need no
// separate check.
std::string readLine(const std::string& path) {
  qx::ReadStream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// /sys/dev/block/<major>:<minor> of a block device, or "" when `device` is not one.
std::string sysDirOf(const std::string& device) {
  struct stat st;
  // stat follows symbolic links, so a link to the device node works as well as the node itself.
  if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::string();
  return "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

bool isLvmUuid(const std::string& uuid) {
  // After the prefix come the group's 32 characters and the volume's 32, so at least 4 + 64 = 68
  // are required. Anything beyond that, such as a suffix, is allowed.
  return uuid.compare(0, sizeof kLvmUuidPrefix - 1, kLvmUuidPrefix) == 0 &&
         uuid.size() >= sizeof kLvmUuidPrefix - 1 + 2 * kUuidLength;
}

// The mapper name "vg-lv" (a '-' inside either name written "--") split in two.
void splitMapperName(const std::string& name, std::string& vg, std::string& lv) {
  vg.clear();
  lv.clear();
  // "my--vg-lv--1" gives "my-vg" and "lv-1": a doubled '-' stands for one, and the first single
  // '-' ends the group name. Without a single '-' everything goes to `vg` and `lv` stays empty.
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '-') {
      if (i + 1 < name.size() && name[i + 1] == '-') {
        vg += '-';
        ++i;
        continue;
      }
      std::string rest = name.substr(i + 1);
      for (size_t j = 0; j < rest.size(); ++j) {
        // A single '-' in the remainder is kept, so "vg-lv-real" gives the volume name "lv-real".
        if (rest[j] == '-' && j + 1 < rest.size() && rest[j + 1] == '-') ++j;
        lv += rest[j];
      }
      return;
    }
    vg += name[i];
  }
}

// One logical volume of the root's description.
struct DescribedVolume {
  std::string device;
  std::string group;
  std::vector<std::string> physical;
};

// The root's description of the logical volumes; false when it has none.
bool describedVolumes(std::vector<DescribedVolume>& volumes) {
  qx::ReadStream in(qx::rootPath("lvm"));
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    DescribedVolume volume;
    // Lines with fewer than two fields are skipped. The extraction is tested first, so `device`
    // has a first character by the time it is compared with '#'.
    if (!(fields >> volume.device >> volume.group) || volume.device[0] == '#') continue;
    for (std::string pv; fields >> pv;) volume.physical.push_back(pv);
    volumes.push_back(volume);
  }
  return true;
}

// The same device: the same path, or two device files of one device number.
bool sameDevice(const std::string& a, const std::string& b) {
  // Equal paths match without touching the file system, so a described volume need not exist as a
  // device.
  if (a == b) return true;
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  const bool devices = (S_ISBLK(sa.st_mode) || S_ISCHR(sa.st_mode)) && (S_ISBLK(sb.st_mode) || S_ISCHR(sb.st_mode));
  // The mode has to agree too, since a block and a character device may carry the same number.
  return devices && sa.st_mode == sb.st_mode && sa.st_rdev == sb.st_rdev;
}

// The result points into `volumes` and is valid only while that vector lives unchanged.
const DescribedVolume* describedVolumeOf(const std::vector<DescribedVolume>& volumes, const std::string& device) {
  for (const DescribedVolume& v : volumes)
    if (sameDevice(v.device, device)) return &v;
  return nullptr;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The volume group of `device` as the root describes it.
LVM::VG describedGroup(const std::vector<DescribedVolume>& volumes, const std::string& device) {
  const DescribedVolume* own = describedVolumeOf(volumes, device);
  if (own == nullptr)
    throw QxException("LVM::getVolumeGroup", ("not a logical volume: " + device).c_str(), __FILE__, __LINE__);
  LVM::VG vg;
  vg.name = own->group;
  // The description has no UUIDs, so the group's name serves as its UUID too.
  vg.uuid = own->group;
  for (const DescribedVolume& v : volumes) {
    if (v.group != own->group) continue;
    LVM::LV lv;
    lv.name = baseName(v.device);
    lv.vgName = v.group;
    lv.device = v.device;
    for (const std::string& path : v.physical) {
      LVM::PV pv;
      pv.vgName = v.group;
      pv.device = path;
      // Keyed by base name, so a physical volume shared by two logical volumes appears once in the
      // group, while each volume still lists its name.
      vg.pvs[baseName(path)] = pv;
      lv.pvNames.push_back(baseName(path));
    }
    vg.lvs[lv.name] = lv;
  }
  return vg;
}

void throwWhenRefused(const char* call, const std::string& device) {
  // The call's name is both the knob that is asked and the source named in the exception.
  if (qx::knob::countedRefuses(call))
    throw QxException(call, ("logical volume query refused for " + device).c_str(), __FILE__, __LINE__);
}

}  // namespace

LVM::LVM(const std::string& device) : m_device(device) {}

LVM::~LVM() {}

// The object must come from new, as getByLVDevice makes it, and must not be used after this call.
void LVM::release() { delete this; }

// The caller owns the result and ends it with release(). A device that is no logical volume gives
// null; the exception is for a refused query.
LVM* LVM::getByLVDevice(const std::string& device) {
  throwWhenRefused("LVM::getByLVDevice", device);
  std::vector<DescribedVolume> volumes;
  if (describedVolumes(volumes)) return describedVolumeOf(volumes, device) ? new LVM(device) : nullptr;
  std::string sys = sysDirOf(device);
  if (sys.empty()) return nullptr;
  if (!isLvmUuid(readLine(sys + "/dm/uuid"))) return nullptr;
  return new LVM(device);
}

LVM::VG LVM::getVolumeGroup(const std::string& device) {
  throwWhenRefused("LVM::getVolumeGroup", device);
  std::vector<DescribedVolume> volumes;
  if (describedVolumes(volumes)) return describedGroup(volumes, device);
  std::string sys = sysDirOf(device);
  // With no sysfs directory the read is skipped, as the path would otherwise become "/dm/uuid" at
  // the file system's root.
  std::string uuid = sys.empty() ? std::string() : readLine(sys + "/dm/uuid");
  if (!isLvmUuid(uuid)) {
    throw QxException("LVM::getVolumeGroup", ("not a logical volume: " + device).c_str(), __FILE__, __LINE__);
  }
  const size_t start = sizeof kLvmUuidPrefix - 1;
  // Characters 4 to 35 of the UUID, the part shared by all volumes of one group.
  std::string vgUuid = uuid.substr(start, kUuidLength);

  VG vg;
  vg.uuid = vgUuid;
  DIR* dir = ::opendir(kSysBlock);
  if (dir == nullptr) {
    throw QxException("LVM::getVolumeGroup", (std::string("cannot read ") + kSysBlock).c_str(), __FILE__,
                      __LINE__);
  }
  // Every mapper device is examined, and those with the same group part are collected, the
  // requested device among them.
  while (struct dirent* d = ::readdir(dir)) {
    if (strncmp(d->d_name, "dm-", 3) != 0) continue;
    std::string base = std::string(kSysBlock) + "/" + d->d_name;
    std::string lvUuid = readLine(base + "/dm/uuid");
    // The length check in isLvmUuid has to come first: it guarantees that the compare and the
    // substr below stay within the string.
    if (!isLvmUuid(lvUuid) || lvUuid.compare(start, kUuidLength, vgUuid) != 0) continue;
    LV lv;
    std::string mapperName = readLine(base + "/dm/name");
    splitMapperName(mapperName, lv.vgName, lv.name);
    // The device path uses the mapper name as it stands, with its doubled '-', because the node
    // carries that form; only the split names are undoubled.
    lv.device = "/dev/mapper/" + mapperName;
    // Characters 36 to 67; a suffix after them is dropped.
    lv.uuid = lvUuid.substr(start + kUuidLength, kUuidLength);
    // The UUID does not reveal the group's name, so it is taken from the first matching volume.
    if (vg.name.empty()) vg.name = lv.vgName;
    // The entries here are the devices the volume is built on. If the directory cannot be opened,
    // the volume is still reported, without physical volumes.
    if (DIR* slaves = ::opendir((base + "/slaves").c_str())) {
      while (struct dirent* s = ::readdir(slaves)) {
        if (s->d_name[0] == '.') continue;
        PV pv;
        pv.vgName = lv.vgName;
        pv.device = std::string("/dev/") + s->d_name;
        vg.pvs[s->d_name] = pv;
        lv.pvNames.push_back(s->d_name);
      }
      ::closedir(slaves);
    }
    vg.lvs[lv.name] = lv;
  }
  ::closedir(dir);
  return vg;
}
