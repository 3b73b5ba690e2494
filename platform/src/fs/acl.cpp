// POSIX access lists read from the kernel's extended attribute.

#include "qx/acl.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

#include "qx/files.h"
#include "qx/platform.h"

namespace {

thread_local int t_lastErrno = 0;

// The attribute that holds an access list.
const char kAttribute[] = "system.posix_acl_access";

// Tags of the attribute's entries.
enum : uint16_t { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20 };

std::string permText(unsigned perm) {
  std::string text = "---";
  if (perm & 4) text[0] = 'r';
  if (perm & 2) text[1] = 'w';
  if (perm & 1) text[2] = 'x';
  return text;
}

std::string entryText(uint16_t tag, uint32_t id, unsigned perm) {
  switch (tag) {
    case kUserObj: return "user::" + permText(perm);
    case kUser: return "user:" + std::to_string(id) + ":" + permText(perm);
    case kGroupObj: return "group::" + permText(perm);
    case kGroup: return "group:" + std::to_string(id) + ":" + permText(perm);
    case kMask: return "mask::" + permText(perm);
    case kOther: return "other::" + permText(perm);
    default: return std::string();
  }
}

// The attribute: a 32-bit version (2), then 8-byte entries {16-bit tag,
// 16-bit permissions, 32-bit id}, all little-endian. False when malformed.
bool decodeAttribute(const std::vector<char>& value, std::string& text) {
  if (value.size() < 4 || (value.size() - 4) % 8 != 0) return false;
  uint32_t version;
  memcpy(&version, value.data(), 4);
  if (le32toh(version) != 2) return false;
  std::string out;
  for (size_t at = 4; at < value.size(); at += 8) {
    uint16_t tag, perm;
    uint32_t id;
    memcpy(&tag, value.data() + at, 2);
    memcpy(&perm, value.data() + at + 2, 2);
    memcpy(&id, value.data() + at + 4, 4);
    std::string entry = entryText(le16toh(tag), le32toh(id), le16toh(perm));
    if (entry.empty()) return false;
    out += (out.empty() ? "" : ",") + entry;
  }
  text = out;
  return true;
}

std::string modeText(mode_t mode) {
  return entryText(kUserObj, 0, (mode >> 6) & 7) + "," + entryText(kGroupObj, 0, (mode >> 3) & 7) + "," +
         entryText(kOther, 0, mode & 7);
}

bool fail(int errnum) {
  t_lastErrno = errnum;
  return false;
}

// The access-list text of an item whose mode is `mode`, its attribute read
// by `read` (getxattr's contract on the attribute).
template <typename Read>
bool accessListText(mode_t mode, Read read, std::string& text) {
  ssize_t size = read(nullptr, 0);
  if (size < 0) {
    if (errno != ENODATA && errno != ENOTSUP) return fail(errno);
    text = modeText(mode);
    return true;
  }
  std::vector<char> value(static_cast<size_t>(size));
  size = read(value.data(), value.size());
  if (size < 0) return fail(errno);
  value.resize(static_cast<size_t>(size));
  if (!decodeAttribute(value, text)) return fail(EINVAL);
  return true;
}

// The access-list text of the item open on `fd`, read through that
// descriptor and nothing else. An O_PATH descriptor reads no attribute
// itself: a folder's is read through a readable descriptor of the same
// folder opened beneath it, any other item's through its entry under
// /proc/self/fd, which leads to the very item the descriptor is open on
// whatever its name leads to now.
bool accessListOf(int fd, std::string& text) {
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(errno);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return fail(errno);
  if ((flags & O_PATH) == 0)
    return accessListText(
        st.st_mode, [fd](void* value, size_t size) { return fgetxattr(fd, kAttribute, value, size); }, text);
  if (S_ISDIR(st.st_mode)) {
    const int readable = openat_utf(fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC, nullptr);
    if (readable >= 0) {
      const bool read = accessListText(
          st.st_mode, [readable](void* value, size_t size) { return fgetxattr(readable, kAttribute, value, size); },
          text);
      close(readable);
      return read;
    }
  }
  const std::string entry = "/proc/self/fd/" + std::to_string(fd);
  return accessListText(
      st.st_mode, [&entry](void* value, size_t size) { return getxattr(entry.c_str(), kAttribute, value, size); },
      text);
}

}  // namespace

namespace QxACL {

Helper* Helper::getInstance(int) {
  static Helper* helper = new Helper();  // never freed: used until exit
  return helper;
}

int Helper::getLastErrno() const { return t_lastErrno; }

bool Helper::getACL(const std::string& path, bool isSymlink, uint64_t, uint64_t, std::string& text) {
  if (qx::knob::countedRefuses("QxACL.getACL")) return fail(EIO);
  if (isSymlink) {
    text.clear();
    return true;
  }
  // The item is opened once, without following a link at its name (a name
  // longer than the system's limit one folder at a time), and read through
  // that descriptor: a link put at the name since it was looked at is
  // refused, never read through.
  const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  int fd;
  if (path.size() < PATH_MAX) {
    fd = open_utf(path.c_str(), flags, 0);
  } else {
    fd = QxLongPathHandler::GetHandler()->open_long(path, flags);
    QxLongPathHandler::ReleaseHandler();
  }
  if (fd < 0) return fail(errno);
  struct stat st;
  bool read;
  if (fstat(fd, &st) != 0)
    read = fail(errno);
  else if (S_ISLNK(st.st_mode))
    read = fail(ELOOP);
  else
    read = accessListOf(fd, text);
  close(fd);
  return read;
}

bool Helper::getACL(int fd, bool isSymlink, uint64_t, uint64_t, std::string& text) {
  if (qx::knob::countedRefuses("QxACL.getACL")) return fail(EIO);
  if (isSymlink) {
    text.clear();
    return true;
  }
  return accessListOf(fd, text);
}

}  // namespace QxACL
