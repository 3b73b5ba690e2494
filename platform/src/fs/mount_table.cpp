// The mount table, from the kernel or from "<root>/mounts", in the forms the
// callers keep it: value entries, linked records and fixed-size details.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qx/files.h"
#include "qx/fsread.h"
#include "qx/platform.h"
#include "qx/read_stream.h"

namespace {

// Reads the mount table and hands it out in three forms, with one parser, readTable, behind them
// all. qxReadMntTab builds a linked list whose records the caller frees one by one;
// QxMntTab::getAll fills value entries, in which QxMntTab::find looks up the mount holding a path;
// GetMountDetailsFS fills a numbered map, filtered by kind, that FreeMountDetails releases. A
// "mounts" file under the platform root takes the place of the kernel's table. The table is read
// anew on each call, so two calls may see different mounts.
const char kKernelTable[] = "/proc/self/mounts";

// The table a process reads: the fixed file under the root when present.
std::string tableSource() {
  // The faked table is a name of the store, asked of its door.
  std::string fake = qx::rootPath("mounts");
  struct stat st;
  // Presence alone decides: a file that exists but cannot be opened makes readTable fail instead
  // of falling back to the kernel's table.
  if (lstat_utf(fake.c_str(), &st) == 0) return fake;
  return kKernelTable;
}

// Undoes the kernel's octal escapes (\040 blank, \011 tab, \012 line feed,
// \134 backslash).
std::string unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Three more characters must follow the backslash, so an escape at the very end of the text
    // still qualifies.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const char* d = text.c_str() + i + 1;
      // The first digit stops at 3 so that the value fits a byte: \377 is 192 + 56 + 7 = 255.
      if (d[0] >= '0' && d[0] <= '3' && d[1] >= '0' && d[1] <= '7' && d[2] >= '0' && d[2] <= '7') {
        // For \040 this is 0 + 4 * 8 + 0 = 32, a blank.
        out += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
        i += 3;
        continue;
      }
    }
    // A backslash that starts no valid escape is copied as it is.
    out += text[i];
  }
  return out;
}

// Reads the table. Returns false with `error` when it cannot be opened.
bool readTable(std::vector<QxMntTab::Entry>& entries, std::string& error) {
  entries.clear();
  std::string source = tableSource();
  qx::ReadStream in(source);
  if (!in) {
    // Opening a stream need not leave an errno, so ENOENT stands in for zero. It is set again
    // after the message is built because getAll passes it on.
    int e = errno;
    error = "cannot read mount table " + source + ": " + strerror(e ? e : ENOENT);
    errno = e ? e : ENOENT;
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, mountPoint, fsType, options;
    if (!(fields >> device >> mountPoint >> fsType)) continue;
    // Read apart from the three required fields, so a line without options is kept with an empty
    // string.
    fields >> options;
    if (device[0] == '#') continue;
    // Unescaping waits until the line is split; done earlier, the blank in "/mnt/my\040disk" would
    // cut the mount point in two.
    entries.push_back({unescape(device), unescape(mountPoint), unescape(fsType), unescape(options)});
  }
  return true;
}

bool isRemoteType(const std::string& type) {
  static const std::set<std::string> remote = {"cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph",
                                               "fuse.glusterfs", "glusterfs", "fuse.sshfs", "9p"};
  // The prefix test covers nfs4 as well as nfs; the other types must match in full.
  return type.compare(0, 3, "nfs") == 0 || remote.count(type) != 0;
}

// Types such as tmpfs and overlay are not listed, so GetMountDetailsFS counts them as local.
bool isPseudoType(const std::string& type) {
  static const std::set<std::string> pseudo = {
      "proc",     "sysfs",   "devtmpfs", "devpts",   "cgroup",   "cgroup2",    "securityfs",
      "pstore",   "debugfs", "tracefs",  "mqueue",   "hugetlbfs", "configfs",  "fusectl",
      "bpf",      "autofs",  "binfmt_misc", "rpc_pipefs", "nsfs", "efivarfs", "selinuxfs"};
  return pseudo.count(type) != 0;
}

// Copies at most size - 1 bytes and always terminates.
void copyText(char* field, size_t size, const std::string& text) {
  // `size` must be at least 1, since size - 1 would wrap around at 0. With size 4, "abcdef" is cut
  // to "abc" without notice.
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  memcpy(field, text.data(), n);
  field[n] = '\0';
}

void setError(char* buffer, size_t size, const std::string& text) {
  if (buffer != nullptr && size > 0) copyText(buffer, size, text);
}

}  // namespace

QxMntEntry* qxReadMntTab(char* errorBuffer, int size) {
  std::vector<QxMntTab::Entry> entries;
  std::string error;
  // A zero or negative size becomes 0, which makes setError write nothing.
  size_t bufferSize = size > 0 ? static_cast<size_t>(size) : 0;
  if (qx::knob::countedRefuses("qxReadMntTab")) {
    setError(errorBuffer, bufferSize, "mount table read refused");
    return nullptr;
  }
  if (!readTable(entries, error)) {
    setError(errorBuffer, bufferSize, error);
    return nullptr;
  }
  // An empty table is an error here, so a null result always comes with a reason and never means
  // an empty list.
  if (entries.empty()) {
    setError(errorBuffer, bufferSize, "mount table " + tableSource() + " holds no entry");
    return nullptr;
  }
  QxMntEntry* first = nullptr;
  // Points at the place where the next record's address belongs, first the head and then each
  // `next`, which keeps the table's order without treating the first record separately.
  QxMntEntry** link = &first;
  for (const QxMntTab::Entry& entry : entries) {
    // Zeroed memory leaves `next` null, so the list is terminated after every step. The records
    // come from calloc and must be released with free, not delete.
    QxMntEntry* record = static_cast<QxMntEntry*>(::calloc(1, sizeof(QxMntEntry)));
    if (record == nullptr) {
      // Frees the part already built, so the caller gets either the whole list or nothing.
      while (first != nullptr) {
        QxMntEntry* next = first->next;
        ::free(first);
        first = next;
      }
      setError(errorBuffer, bufferSize, "not enough memory for the mount table");
      return nullptr;
    }
    copyText(record->device, sizeof record->device, entry.device);
    copyText(record->mountPoint, sizeof record->mountPoint, entry.mountPoint);
    copyText(record->fsType, sizeof record->fsType, entry.fsType);
    copyText(record->options, sizeof record->options, entry.options);
    record->flags = isRemoteType(entry.fsType) ? QX_MNT_REMOTE : 0;
    *link = record;
    link = &record->next;
  }
  return first;
}

CWuError QxMntTab::getAll(EntryList& entries) {
  // Cleared before anything can fail, so an error never leaves old entries behind.
  entries.clear();
  if (qx::knob::countedRefuses("QxMntTab::getAll")) {
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EIO, "mount table read refused");
  }
  std::vector<Entry> read;
  std::string error;
  // The message goes through "%s" because it contains a path, in which a percent sign would
  // otherwise be read as a format.
  if (!readTable(read, error)) return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, errno, "%s", error.c_str());
  entries.assign(read.begin(), read.end());
  return CWuError::Success();
}

// Returns the mount point's length including its closing '/', or 0 when it does not hold the path.
// "/data" gives 6 for "/data/x" but 0 for "/database", where a 'b' follows instead of a '/'; "/"
// gives 1.
size_t QxMntTab::holdLength(const std::string& mountPoint, const std::string& path) {
  const bool slashEnded = !mountPoint.empty() && mountPoint.back() == '/';
  const size_t length = mountPoint.size() + (slashEnded ? 0 : 1);
  if (mountPoint == path) return length;
  // The length test also keeps the index on the next line within the path.
  if (path.size() < length || path.compare(0, mountPoint.size(), mountPoint) != 0) return 0;
  return slashEnded || path[mountPoint.size()] == '/' ? length : 0;
}

const QxMntTab::Entry* QxMntTab::find(const EntryList& entries, const std::string& path) {
  const Entry* best = nullptr;
  size_t bestLength = 0;
  for (const Entry& entry : entries) {
    const size_t length = holdLength(entry.mountPoint, path);
    // The longest mount point wins, and among equal ones the first in the table stays. The result
    // points into `entries`, so it lasts only as long as they do.
    if (length > bestLength) {
      best = &entry;
      bestLength = length;
    }
  }
  return best;
}

// `errorText` must have room for 1024 bytes or be null. Returns the number of records, 0 if none
// is of a wanted kind, or -1 on failure.
int GetMountDetailsFS(std::map<int, mntfs_ent*>& details, char* errorText, int flags) {
  // Releases the records of an earlier call first, so the map must hold only records made with
  // new, or be empty.
  FreeMountDetails(details);
  if (qx::knob::countedRefuses("GetMountDetailsFS")) {
    setError(errorText, 1024, "mount details refused");
    return -1;
  }
  std::vector<QxMntTab::Entry> entries;
  std::string error;
  if (!readTable(entries, error)) {
    setError(errorText, 1024, error);
    return -1;
  }
  int key = 0;
  for (const QxMntTab::Entry& entry : entries) {
    bool remote = isRemoteType(entry.fsType);
    // Remote is decided first, so each entry has exactly one kind to test against the bits in
    // `flags`.
    bool pseudo = !remote && isPseudoType(entry.fsType);
    int kind = remote ? QX_MNTDETAILS_NETWORK : (pseudo ? QX_MNTDETAILS_PSEUDO : QX_MNTDETAILS_LOCAL);
    if ((flags & kind) == 0) continue;
    mntfs_ent* e = new mntfs_ent();
    copyText(e->mnt_dir, sizeof e->mnt_dir, entry.mountPoint);
    copyText(e->mnt_fsname, sizeof e->mnt_fsname, entry.device);
    copyText(e->mnt_type, sizeof e->mnt_type, entry.fsType);
    e->mnt_flags = remote ? QX_MNT_REMOTE : 0;
    // The key grows only for entries that are kept, so keys run from 1 without gaps and the last
    // one is the count.
    details[++key] = e;
  }
  return key;
}

void FreeMountDetails(std::map<int, mntfs_ent*>& details) {
  for (auto& item : details) delete item.second;
  // Emptying the map drops the pointers just deleted, so it can be filled or released again.
  details.clear();
}
