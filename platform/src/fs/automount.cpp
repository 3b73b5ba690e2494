// Share auto-mount service: real mounts, or lines of the faked mount table.

#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/private_store.h"
#include "qx/automount.h"
#include "qx/files.h"
#include "qx/fsread.h"
#include "qx/platform.h"

namespace {

// The faked mount table, or "" when the kernel's is in use.
std::string fakeTable() {
  // The file's presence is looked up on each call, and it alone decides between faked and real
  // mounts.
  std::string fake = qx::rootPath("mounts");
  return access_utf(fake.c_str(), F_OK) == 0 ? fake : std::string();
}

// A text in the mount table's escaped form.
std::string escapeMountField(const std::string& text) {
  // Blanks separate the fields of a table line, so one inside a field must be escaped: "my share"
  // becomes "my\040share". The backslash is escaped too, or a literal "\040" in a name would read
  // back as a space.
  std::string out;
  for (char c : text) {
    switch (c) {
      case ' ': out += "\\040"; break;
      case '\t': out += "\\011"; break;
      case '\n': out += "\\012"; break;
      case '\\': out += "\\134"; break;
      default: out += c;
    }
  }
  return out;
}

std::string tableLine(const QxMntTab::Entry& e) {
  // Empty options are written as "defaults", because an empty field would shift the ones after it.
  return escapeMountField(e.device) + " " + escapeMountField(e.mountPoint) + " " + escapeMountField(e.fsType) + " " +
         escapeMountField(e.options.empty() ? std::string("defaults") : e.options) + " 0 0";
}

// The local directory that holds a share's content while it is not mounted:
// "<root>/shares/" + the source without its leading '/' ("" for a source
// that would leave the shares folder).
std::string shareDirectory(const std::string& source) {
  std::string relative = source;
  // A source of slashes only finds no other character, so the erase empties it and it is refused
  // below. "//srv/data" becomes "srv/data".
  relative.erase(0, relative.find_first_not_of('/'));
  if (relative.empty()) return std::string();
  std::string::size_type start = 0;
  while (start <= relative.size()) {
    std::string::size_type end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    // Only a whole component equal to ".." is refused: "a/../b" is, "a..b" is not. The loop steps
    // from slash to slash and also looks at the last component, where `end` is the text's size.
    if (relative.compare(start, end - start, "..") == 0 && end - start == 2) return std::string();
    start = end + 1;
  }
  return qx::rootPath("shares/" + relative);
}

// A faked mount: the share's local directory takes the place of the (empty)
// mount point, so the mount point shows the share's content.
CWuError fakeMount(const std::string& source, const std::string& target) {
  const std::string share = shareDirectory(source);
  if (share.empty()) return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EINVAL, "bad share source %s", source.c_str());
  // The mount point is left as it stands here, and success still lets mount() add the table line.
  if (access_utf(share.c_str(), F_OK) != 0) {
    // A share without local content mounts as an empty one.
    return CWuError::Success();
  }
  // rmdir removes only an empty folder, so existing content under the mount point is never
  // replaced. A mount point that does not exist is fine, since the rename creates it.
  if (::rmdir(target.c_str()) != 0 && errno != ENOENT) {
    int e = errno;
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, e, "mount point %s is not empty: %s", target.c_str(),
                                   strerror(e));
  }
  if (::rename(share.c_str(), target.c_str()) != 0) {
    // Saved before the mkdir below, which may change errno. That mkdir puts back the empty mount
    // point removed above.
    int e = errno;
    ::mkdir(target.c_str(), qx::folderModeFor(target, 0755));
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, e, "mount(%s, %s): %s", source.c_str(), target.c_str(),
                                   strerror(e));
  }
  return CWuError::Success();
}

// Undoes fakeMount: the share's content goes back to its local directory and
// an empty mount point stays.
void fakeUnmount(const std::string& source, const std::string& target) {
  const std::string share = shareDirectory(source);
  // A share directory that exists means its content is not at the mount point, so nothing is
  // moved. For a share mounted as an empty one it is absent, so whatever was written under the
  // mount point becomes the share's content.
  if (share.empty() || access_utf(share.c_str(), F_OK) == 0) return;
  FXFile::CreateFoldersIteratively(CWuPath::GetParent(share));
  if (::rename(target.c_str(), share.c_str()) == 0) ::mkdir(target.c_str(), qx::folderModeFor(target, 0755));
}

bool isUnder(const std::string& mountFolder, const std::string& prefix, const std::string& mountPoint) {
  // Matches direct children of the mount folder only, by the start of their base name.
  return ComparePath::Check(mountFolder, CWuPath::GetParent(mountPoint)) == ComparePath::eSamePath &&
         CWuPath::GetBaseName(mountPoint).compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string FileShareAutoMount::getMountFolder() { return qx::rootPath("automount"); }

std::string FileShareAutoMount::getMountFilename(int jobType, uint32_t hivemarkId, uint32_t applicationId,
                                                 uint64_t jobId, const std::string& guid) {
  // For job type 3, ids 7 and 12, job 99 and guid "ab" the name is "3_7_12_99_ab".
  return getMountFilenamePrefix(jobType, hivemarkId, applicationId) + std::to_string(jobId) + "_" + guid;
}

std::string FileShareAutoMount::getMountFilenamePrefix(int jobType, uint32_t hivemarkId, uint32_t applicationId) {
  // The closing underscore ends the application id: "3_7_12_" does not match a mount of
  // application 123, whose name starts with "3_7_123_".
  return std::to_string(jobType) + "_" + std::to_string(hivemarkId) + "_" + std::to_string(applicationId) + "_";
}

CWuError FileShareAutoMount::convertScanToMountFormat(const std::string& path, std::string& source,
                                                      std::string& fsType, bool& isNfs) {
  if (path.empty()) return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EINVAL, "empty share path");
  source = path;
  // Two leading slashes mean cifs, as in "//server/share"; anything else, such as
  // "server:/export", is taken as nfs.
  isNfs = path.compare(0, 2, "//") != 0;
  fsType = isNfs ? "nfs" : "cifs";
  return CWuError::Success();
}

CWuError FileShareAutoMount::getMountDetail(const std::string& source, const std::string& mountFolder,
                                            std::string* mountPoint, std::string* fsType, std::string* options) {
  QxMntTab::EntryList entries;
  CWuError error = QxMntTab::getAll(entries);
  if (error.IsError()) return error;
  const QxMntTab::Entry* found = nullptr;
  for (const QxMntTab::Entry& e : entries) {
    // The loop does not stop at a match, so the last matching entry in the table wins. An empty
    // `mountFolder` accepts a mount anywhere.
    if (e.device == source && (mountFolder.empty() || FXPath::IsAncestorOf(mountFolder, e.mountPoint, false))) {
      found = &e;
    }
  }
  if (found == nullptr) {
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ENOENT, "%s is not mounted", source.c_str());
  }
  if (mountPoint) *mountPoint = found->mountPoint;
  if (fsType) *fsType = found->fsType;
  if (options) *options = found->options;
  return CWuError::Success();
}

CWuError FileShareAutoMount::mount(const std::string& source, const std::string& target, const std::string& fsType,
                                   const std::string& options, bool createTarget, int /*fixOptions*/) {
  // Refused before any folder is created or moved.
  if (qx::knob::countedRefuses("FileShareAutoMount::mount")) {
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EPERM, "mount(%s, %s) refused", source.c_str(),
                                   target.c_str());
  }
  if (createTarget) {
    CWuError error = FXFile::CreateFoldersIteratively(target);
    if (error.IsError()) return error;
  }
  std::string fake = fakeTable();
  if (!fake.empty()) {
    CWuError error = fakeMount(source, target);
    if (error.IsError()) return error;
    // The content is moved before the line is added, so a failed append has to move it back. `rc`
    // is a negative errno, hence the sign change in the error.
    if (int rc = qx::appendLine(fake, tableLine({source, target, fsType, options}))) {
      fakeUnmount(source, target);
      return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -rc, "mount(%s, %s)", source.c_str(), target.c_str());
    }
    return CWuError::Success();
  }
  // Empty options are passed as a null pointer, meaning no data for the file system.
  if (::mount(source.c_str(), target.c_str(), fsType.c_str(), 0, options.empty() ? nullptr : options.c_str()) != 0) {
    int e = errno;
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, e, "mount(%s, %s, %s): %s", source.c_str(), target.c_str(),
                                   fsType.c_str(), strerror(e));
  }
  return CWuError::Success();
}

CWuError FileShareAutoMount::unmountAllWithPrefix(const std::string& mountFolder, const std::string& prefix) {
  QxMntTab::EntryList entries;
  CWuError error = QxMntTab::getAll(entries);
  if (error.IsError()) return error;
  std::string fake = fakeTable();
  if (!fake.empty()) {
    std::string kept;
    for (const QxMntTab::Entry& e : entries) {
      // Entries that stay are written out again through tableLine, which escapes their fields
      // anew; the others are left out of the new table and their content goes back to the share
      // directory.
      if (!isUnder(mountFolder, prefix, e.mountPoint))
        kept += tableLine(e) + "\n";
      else
        fakeUnmount(e.device, e.mountPoint);
    }
    if (int rc = qx::replaceFile(fake, kept)) {
      return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -rc, "rewrite %s", fake.c_str());
    }
    return CWuError::Success();
  }
  CWuError first;
  for (const QxMntTab::Entry& e : entries) {
    if (!isUnder(mountFolder, prefix, e.mountPoint)) continue;
    // umount2 stands left of the &&, so each matching entry is tried even after a failure, while
    // only the first error is kept and returned. MNT_DETACH takes a busy mount out of the tree at
    // once and lets the kernel finish when its last user is gone.
    if (::umount2(e.mountPoint.c_str(), MNT_DETACH) != 0 && !first.IsError()) {
      int en = errno;
      first = FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, en, "umount(%s): %s", e.mountPoint.c_str(), strerror(en));
    }
  }
  return first;
}
