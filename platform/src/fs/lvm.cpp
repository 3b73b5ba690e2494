// Logical volumes, read from the device mapper's entries in /sys.

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <string>

#include "qx/fsread.h"

namespace {

const char kSysBlock[] = "/sys/block";
const char kLvmUuidPrefix[] = "LVM-";
const size_t kUuidLength = 32;

std::string readLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// /sys/dev/block/<major>:<minor> of a block device, or "" when `device` is not one.
std::string sysDirOf(const std::string& device) {
  struct stat st;
  if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::string();
  return "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

bool isLvmUuid(const std::string& uuid) {
  return uuid.compare(0, sizeof kLvmUuidPrefix - 1, kLvmUuidPrefix) == 0 &&
         uuid.size() >= sizeof kLvmUuidPrefix - 1 + 2 * kUuidLength;
}

// The mapper name "vg-lv" (a '-' inside either name written "--") split in two.
void splitMapperName(const std::string& name, std::string& vg, std::string& lv) {
  vg.clear();
  lv.clear();
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '-') {
      if (i + 1 < name.size() && name[i + 1] == '-') {
        vg += '-';
        ++i;
        continue;
      }
      std::string rest = name.substr(i + 1);
      for (size_t j = 0; j < rest.size(); ++j) {
        if (rest[j] == '-' && j + 1 < rest.size() && rest[j + 1] == '-') ++j;
        lv += rest[j];
      }
      return;
    }
    vg += name[i];
  }
}

}  // namespace

LVM::LVM(const std::string& device) : m_device(device) {}

LVM::~LVM() {}

void LVM::release() { delete this; }

LVM* LVM::getByLVDevice(const std::string& device) {
  std::string sys = sysDirOf(device);
  if (sys.empty()) return nullptr;
  if (!isLvmUuid(readLine(sys + "/dm/uuid"))) return nullptr;
  return new LVM(device);
}

LVM::VG LVM::getVolumeGroup(const std::string& device) {
  std::string sys = sysDirOf(device);
  std::string uuid = sys.empty() ? std::string() : readLine(sys + "/dm/uuid");
  if (!isLvmUuid(uuid)) {
    throw QxException("LVM::getVolumeGroup", ("not a logical volume: " + device).c_str(), __FILE__, __LINE__);
  }
  const size_t start = sizeof kLvmUuidPrefix - 1;
  std::string vgUuid = uuid.substr(start, kUuidLength);

  VG vg;
  vg.uuid = vgUuid;
  DIR* dir = ::opendir(kSysBlock);
  if (dir == nullptr) {
    throw QxException("LVM::getVolumeGroup", (std::string("cannot read ") + kSysBlock).c_str(), __FILE__,
                      __LINE__);
  }
  while (struct dirent* d = ::readdir(dir)) {
    if (strncmp(d->d_name, "dm-", 3) != 0) continue;
    std::string base = std::string(kSysBlock) + "/" + d->d_name;
    std::string lvUuid = readLine(base + "/dm/uuid");
    if (!isLvmUuid(lvUuid) || lvUuid.compare(start, kUuidLength, vgUuid) != 0) continue;
    LV lv;
    std::string mapperName = readLine(base + "/dm/name");
    splitMapperName(mapperName, lv.vgName, lv.name);
    lv.device = "/dev/mapper/" + mapperName;
    lv.uuid = lvUuid.substr(start + kUuidLength, kUuidLength);
    if (vg.name.empty()) vg.name = lv.vgName;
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
