// File-level properties of an item (owner, times, mode, extension,
// containing mount directory, stub and hole flags, size on disk), sent as
// one index-metadata buffer after the item's metadata; and single
// properties sent by the host program the same way.
//
// The mount directories, the block size of each mounted file system, the
// owner names and the encoders are kept for the whole process, so an item
// costs no statfs and one user and group look-up per distinct owner.

#include <grp.h>
#include <pwd.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "SkipFS.h"
#include "qx/files.h"
#include "qx/index.h"
#include "qx/log.h"
#include "qx/registry.h"

namespace {

// Fields of the file-system record (message 101/26) inside the storage-
// resource record (101/28, field 10 of the metadata message).
struct FsField {
  int field;
  int tag;
};
const FsField kFlags = {1, 1};
const FsField kUserName = {2, 2};
const FsField kGroupName = {3, 6};
const FsField kExtension = {4, 10};
const FsField kAccessTime = {5, 14};
const FsField kChangeTime = {6, 15};
const FsField kUid = {7, 16};
const FsField kGid = {8, 17};
const FsField kMode = {9, 18};
const FsField kSizeOnDisk = {10, 19};
const FsField kMountDir = {12, 21};

const uint64_t kFlagHoles = 0x1;
const uint64_t kFlagStub = 0x2;
const uint64_t kDefaultBlockSize = 512;
// The block size a Hadoop file system reports for its root.
const uint64_t kHadoopBlockSize = 0x4000000;
const size_t kMaxExtension = 20;
// Largest property value, its terminating zero included.
const size_t kPropertyBufferSize = 4096;

// Process-wide state, built on first use.
bool m_bMountDirsBuilt = false;
std::vector<std::string> m_mountDirs;  // each with a trailing "/", longest first
bool m_bBlockSizesBuilt = false;
std::map<std::string, uint64_t> m_blockSizes;  // mount point as in the table -> block size
std::map<uid_t, std::string> m_userNames;
std::map<gid_t, std::string> m_groupNames;
IndexMetaDataHelper m_flaHelper;
IndexMetaDataHelper m_propertyHelper;

void buildMountDirs(const std::map<int, mntfs_ent*>& mounts, int64_t jobId) {
  m_bMountDirsBuilt = true;
  m_mountDirs.clear();
  for (const auto& mount : mounts) {
    if (mount.second == nullptr) continue;
    std::string dir = mount.second->mnt_dir;
    if (dir.empty() || dir[dir.size() - 1] != '/') dir += '/';
    m_mountDirs.push_back(dir);
  }
  std::stable_sort(m_mountDirs.begin(), m_mountDirs.end(), less_than_str);
  QX_LOG(2, jobId, "Mount Dirs List");
  for (const std::string& dir : m_mountDirs) QX_LOG(2, jobId, "mount dir[%s]", dir.c_str());
}

void buildBlockSizes(const std::map<int, mntfs_ent*>& mounts, int64_t jobId) {
  m_bBlockSizesBuilt = true;
  QXPlatformInfo registry;
  const bool skipNonLocal = registry.getString("FileSystemAgent", "sSkipNonLocalMountDetails", nullptr);
  const std::string skipTypes = skipFS::getInstance()->GetIgnoreFSTypes();
  for (const auto& mount : mounts) {
    if (mount.second == nullptr) continue;
    const mntfs_ent& entry = *mount.second;
    uint64_t blockSize = kDefaultBlockSize;
    if (skipNonLocal && skipTypes.find(entry.mnt_type) != std::string::npos) {
      QX_LOG(4, jobId, "assuming default block size [%llu] for [%s] of type [%s]",
             static_cast<unsigned long long>(blockSize), entry.mnt_dir, entry.mnt_type);
    } else {
      struct statfs fs;
      if (statfs_utf(entry.mnt_dir, &fs) == 0)
        blockSize = static_cast<uint64_t>(fs.f_bsize);
      else
        QX_LOG(1, jobId, "statfs Failed for File System [%s] error[%d]", entry.mnt_dir, errno);
    }
    if (blockSize == 0) blockSize = kDefaultBlockSize;
    QX_LOG(2, jobId, "Mount Path [%s] type [%s] blockSize[%llu]", entry.mnt_dir, entry.mnt_type,
           static_cast<unsigned long long>(blockSize));
    m_blockSizes[entry.mnt_dir] = blockSize;
  }
}

std::string userName(uid_t uid, const char* item, int64_t jobId) {
  std::map<uid_t, std::string>::const_iterator cached = m_userNames.find(uid);
  if (cached != m_userNames.end()) return cached->second;
  errno = 0;
  const struct passwd* entry = getpwuid(uid);
  if (entry == nullptr || entry->pw_name == nullptr) {
    QX_LOG(4, jobId, "Failed to get user name of File [%s] for UID [%d], errro[%d]", item, static_cast<int>(uid), errno);
    return std::string();
  }
  return m_userNames[uid] = entry->pw_name;
}

std::string groupName(gid_t gid, const char* item, int64_t jobId) {
  std::map<gid_t, std::string>::const_iterator cached = m_groupNames.find(gid);
  if (cached != m_groupNames.end()) return cached->second;
  errno = 0;
  const struct group* entry = getgrgid(gid);
  if (entry == nullptr || entry->gr_name == nullptr) {
    QX_LOG(4, jobId, "Failed to get group name of File [%s] for GID [%d], errro[%d]", item, static_cast<int>(gid), errno);
    return std::string();
  }
  return m_groupNames[gid] = entry->gr_name;
}

// The text after the last "." of the base name, at most 20 characters; ""
// when the base name has no ".".
std::string extensionOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return std::string();
  return base.substr(dot + 1, kMaxExtension);
}

// The longest mount directory holding the name ("" when none does).
std::string mountDirOf(std::string name) {
  if (name.empty() || name[name.size() - 1] != '/') name += '/';
  for (const std::string& dir : m_mountDirs)
    if (name.compare(0, dir.size(), dir) == 0) return dir;
  return std::string();
}

}  // namespace

void MerrowFile::resetFLAStateForTests() {
  m_bMountDirsBuilt = false;
  m_mountDirs.clear();
  m_bBlockSizesBuilt = false;
  m_blockSizes.clear();
  m_userNames.clear();
  m_groupNames.clear();
}

bool MerrowFile::SendFLAProps() {
  IdxMetadata::IdxMetaData message;
  if (!FillFLAMessage(message, readerReportsStub(), readerFoundHoles())) return false;
  return sendIndexMessageBuffer(m_flaHelper, message);
}

bool MerrowFile::FillFLAMessage(IdxMetadata::IdxMetaData& message, bool isStub, bool holes) {
  if (!m_bMountDirsBuilt) buildMountDirs(mMountDetails, mJobId);

  IdxMetadata::SrmData* srm = message.getObjectAccessor<IdxMetadata::SrmData>(10, 10, true);
  if (srm == nullptr) {
    QX_LOG(-1, mJobId, "IdxMetaData.getSrmData() failed  ");
    return false;
  }
  IdxMetadata::FsData* fs = srm->getObjectAccessor<IdxMetadata::FsData>(1, 1, true);
  if (fs == nullptr) {
    QX_LOG(-1, mJobId, "SRMData.getFsDAta() failed  ");
    return false;
  }

  const struct stat& st = _statResults;
  fs->setint64(kUid.field, kUid.tag, static_cast<int64_t>(static_cast<int32_t>(st.st_uid)));
  fs->setint64(kGid.field, kGid.tag, static_cast<int64_t>(static_cast<int32_t>(st.st_gid)));
  fs->setint64(kChangeTime.field, kChangeTime.tag, static_cast<int64_t>(st.st_ctime));
  fs->setint64(kAccessTime.field, kAccessTime.tag, static_cast<int64_t>(st.st_atime));
  fs->setint64(kMode.field, kMode.tag, static_cast<int64_t>(st.st_mode));

  const std::string name = fileHeader.h_filename;
  fs->setstring(kExtension.field, kExtension.tag, extensionOf(name));
  const std::string mountDir = mountDirOf(name);
  if (!mountDir.empty()) fs->setstring(kMountDir.field, kMountDir.tag, mountDir);

  std::string user = userName(st.st_uid, name.c_str(), mJobId);
  std::string group = groupName(st.st_gid, name.c_str(), mJobId);
  fs->setstring(kUserName.field, kUserName.tag, user.empty() ? "unknown" : user);
  fs->setstring(kGroupName.field, kGroupName.tag, group.empty() ? "unknown" : group);

  uint64_t flags = holes ? kFlagHoles : 0;

  if (mPrivate->mHadoopBackup) {
    m_blockSizes.clear();
    m_blockSizes["/"] = kHadoopBlockSize;
    m_bBlockSizesBuilt = true;
  } else if (!m_bBlockSizesBuilt) {
    buildBlockSizes(mMountDetails, mJobId);
  }

  uint64_t sizeOnDisk = static_cast<uint64_t>(st.st_size);
  if (isStub) {
    // A stub occupies one block of the file system that holds it.
    flags |= kFlagStub;
    std::string mountPoint = mountDir;
    if (mountPoint.size() > 1) mountPoint.erase(mountPoint.size() - 1);
    std::map<std::string, uint64_t>::const_iterator found = m_blockSizes.find(mountPoint);
    sizeOnDisk = found != m_blockSizes.end() && found->second != 0 ? found->second : kDefaultBlockSize;
  }
  fs->setint64(kFlags.field, kFlags.tag, static_cast<int64_t>(flags));
  fs->setint64(kSizeOnDisk.field, kSizeOnDisk.tag, static_cast<int64_t>(sizeOnDisk));
  return true;
}

bool MerrowFile::sendIndexMessageBuffer(IndexMetaDataHelper& helper, const CNMessageBase& message) {
  unsigned size = 0;
  if (helper.getEncodedLength(&message, size) != 0) {
    QX_LOG(-1, mJobId, "getEncodedLength() returns failure");
    return false;
  }
  AllocateBufArgs_t allocation;
  allocation.size = size;
  AllocateBufRet_t granted;
  char* buffer = AllocateQXArchiveBuffer(&allocation, &granted);
  if (buffer == nullptr) {
    QX_LOG(1, mJobId, "unable to allocate buffer");
    return false;
  }
  unsigned used = 0;
  // Never encode past what the pipeline granted: a smaller grant fails the
  // fill instead.
  if (helper.fillBuffer(&message, buffer, std::min(size, granted.granted), used) != 0) {
    QX_LOG(1, mJobId, "unable to fill indexing buffer");
    FreeQXArchiveBuffer();
    return false;
  }
  WriteBufArgs_t write;
  write.type = PL_FS_INDEX_METADATA;
  write.size = size;
  const int status = WriteQXArchiveBuffer(&write, nullptr, nullptr);
  if (status != 0) {
    setFailureReason(-1, "pipeline error during send buffer %d", status);
    QX_LOG(1, mJobId, "WriteBuffer failed");
    FreeQXArchiveBuffer();
    return false;
  }
  return true;
}

bool MerrowFile::SendFLAIndexingMetaDataProp(long kind, void* value, int) {
  const uint32_t metaType = static_cast<uint32_t>(kind);
  if (metaType == 0) {
    QX_LOG(1, mJobId, "Failed to encode meta data kind.");
    return false;
  }
  // The value is the host's: it is taken only when it fits the property
  // buffer whole, never cut.
  const size_t length = value != nullptr ? strnlen(static_cast<const char*>(value), kPropertyBufferSize) : 0;
  if (value == nullptr || length >= kPropertyBufferSize) {
    QX_LOG(1, mJobId, "Property value of meta data kind %u is %s; not sent", metaType,
           value == nullptr ? "missing" : "4096 bytes or longer");
    return false;
  }
  char text[kPropertyBufferSize] = {};
  std::memcpy(text, value, length);

  const unsigned size = m_propertyHelper.getEncodedLength(metaType, text);
  unsigned granted = 0;
  char* buffer = AllocateQXArchiveBuffer(size, &granted, false);
  if (buffer == nullptr) {
    QX_LOG(1, mJobId, "unable to allocate buffer");
    return false;
  }
  unsigned offset = 0;
  if (m_propertyHelper.fillBuffer(metaType, text, buffer, std::min(size, granted), offset, 0) != 0) {
    QX_LOG(1, mJobId, "unable to fill indexing buffer");
    FreeQXArchiveBuffer();
    return false;
  }
  const int status = WriteQXArchiveBuffer(PL_FS_INDEX_METADATA, size, nullptr);
  if (status != 0) {
    QX_LOG(1, mJobId, "WriteBuffer failed");
    setFailureReason(-1, "pipeline error during send buffer %d", status);
    FreeQXArchiveBuffer();
    return false;
  }
  return true;
}
