// The snapshot this platform takes: a copy of a live directory tree.
//
// The tree is usually another account's (a database server's data
// directory), changing while it is copied: it is walked beneath held
// descriptors, each folder opened by its name in the folder held above it
// without following a link, listed through its own descriptor, and each
// file opened the same way (qx/name_trust.h). A name swapped for a link
// while the copy runs is copied as what it is then, never followed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "qx/data_copy.h"
#include "qx/log.h"
#include "qx/name_trust.h"
#include "qx/platform.h"
#include "qx/snapshot.h"

namespace {

// Entries that vanish while a live tree is copied are passed over.
bool vanished(int rc) { return rc == -ENOENT; }

// An open of the source's entry that found something else than was looked
// at (a link, another kind, another item): the entry as it was is gone and
// passed over; what stands there now is taken by the next snapshot.
int sourceOpenFailure(int rc) {
  return rc == -ELOOP || rc == -ENOTDIR || rc == -EISDIR || rc == -EINVAL || rc == -ESTALE ? -ENOENT : rc;
}

// Gives the entry open on `fd` the owner of `st` when the process may; a
// process that may not keeps its own ownership (EPERM is no failure).
void keepOwner(int fd, const struct stat& st) {
  if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
    // Ownership is kept where the system allows it; nothing more to do.
  }
}

int closeKeeping(int fd, int rc) {
  ::close(fd);
  return rc;
}

// What one copy made beneath its mount: each entry by its path from the
// mount, in the order made, a folder marked. A copy that fails removes them
// again, the last first.
struct Made {
  int mount = -1;
  std::vector<std::pair<std::string, bool>> entries;

  static std::string join(const std::string& at, const char* name) { return at.empty() ? name : at + "/" + name; }
  void note(const std::string& at, const char* name, bool folder) { entries.emplace_back(join(at, name), folder); }
  void undo() {
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
      ::unlinkat(mount, entry->first.c_str(), entry->second ? AT_REMOVEDIR : 0);
    entries.clear();
  }
};

// Copies the regular file `name` of the folder `from` (looked at as `st`)
// to `name` in the folder `to`, which stands at `at` beneath the mount.
// Only its data is copied, holes kept (qx/data_copy.h): a file of the
// size of a disk that holds little takes little.
int copyFile(int from, int to, const char* name, const struct stat& st, Made& made, const std::string& at) {
  const int in = qx::openBeneath(from, name, O_RDONLY, 0, qx::OpenCheck::sameAsLooked(st));
  if (in < 0) return sourceOpenFailure(in);
  qx::knob::hold("snapshotCopy.file", 0, "the copy of %s", name);
  const mode_t mode = (st.st_mode & 07777) | S_IWUSR | S_IRUSR;
  const int out = ::openat(to, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (out < 0) return closeKeeping(in, -errno);
  made.note(at, name, false);
  std::string why;
  int rc = qx::copyFileData(in, 0, out, -1, why);
  if (rc == -EFBIG)
    QX_LOG(0, -1, "The snapshot copy of %s/%s is refused: it %s", at.empty() ? "." : at.c_str(), name, why.c_str());
  ::close(in);
  if (rc == 0) keepOwner(out, st);
  if (::fchmod(out, mode) != 0 && rc == 0) rc = -errno;
  if (::close(out) != 0 && rc == 0) rc = -errno;
  return rc;
}

int copyFolder(int from, int to, const struct stat& st, Made& made, const std::string& at);

// Copies the folder `name` of the folder `from` (looked at as `st`) to
// `name` in the folder `to`.
int copySubfolder(int from, int to, const char* name, const struct stat& st, Made& made, const std::string& at) {
  qx::knob::hold("snapshotCopy.folder", 0, "the copy of the folder %s", name);
  const int in = qx::openBeneath(from, name, O_RDONLY | O_DIRECTORY, 0, qx::OpenCheck::sameAsLooked(st));
  if (in < 0) return sourceOpenFailure(in);
  if (::mkdirat(to, name, 0700) == 0)
    made.note(at, name, true);
  else if (errno != EEXIST)
    return closeKeeping(in, -errno);
  const int out = ::openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (out < 0) return closeKeeping(in, -errno);
  const int rc = copyFolder(in, out, st, made, Made::join(at, name));
  ::close(out);
  ::close(in);
  return rc;
}

int copyLink(int from, int to, const char* name, const struct stat& st, Made& made, const std::string& at) {
  std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
  const ssize_t n = ::readlinkat(from, name, target.data(), target.size());
  if (n < 0) return -errno;
  ::unlinkat(to, name, 0);
  if (::symlinkat(std::string(target.data(), static_cast<size_t>(n)).c_str(), to, name) != 0) return -errno;
  made.note(at, name, false);
  if (::fchownat(to, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    // As keepOwner.
  }
  return 0;
}

// Copies what the folder open on `from` (of status `st`) holds into the
// folder open on `to` (at `at` beneath the mount), then gives `to` the
// mode and owner of `st`.
int copyFolder(int from, int to, const struct stat& st, Made& made, const std::string& at) {
  // The listing goes through a descriptor of its own: `from` stays the
  // folder the entries are opened beneath.
  const int listed = ::openat(from, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return -errno;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) return closeKeeping(listed, -errno);
  std::vector<std::string> names;
  int rc = qx::listDirectory(dir, names);
  ::closedir(dir);
  if (rc != 0) return rc;
  for (const std::string& name : names) {
    struct stat entry;
    if (::fstatat(from, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      rc = -errno;
    } else if (S_ISDIR(entry.st_mode)) {
      rc = copySubfolder(from, to, name.c_str(), entry, made, at);
    } else if (S_ISREG(entry.st_mode)) {
      rc = copyFile(from, to, name.c_str(), entry, made, at);
    } else if (S_ISLNK(entry.st_mode)) {
      rc = copyLink(from, to, name.c_str(), entry, made, at);
    } else {
      rc = 0;
    }
    if (rc != 0 && !vanished(rc)) return rc;
  }
  const mode_t mode = (st.st_mode & 07777) | S_IRWXU;
  if (::fchmod(to, mode) != 0) return -errno;
  keepOwner(to, st);
  return 0;
}

}  // namespace

namespace qx {

int copySnapshotTree(const std::string& source, const std::string& mount) {
  // The source itself is followed when it is a link: the snapshot is of the
  // directory it names. Below it nothing is.
  const int from = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (from < 0) return -errno;
  struct stat st;
  if (::fstat(from, &st) != 0) return closeKeeping(from, -errno);
  struct stat there;
  const bool existed = ::lstat(mount.c_str(), &there) == 0;
  int rc = makeDirs(mount);
  if (rc != 0) return closeKeeping(from, rc);
  Made made;
  made.mount = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (made.mount < 0) return closeKeeping(from, -errno);
  rc = copyFolder(from, made.mount, st, made, std::string());
  // A copy that failed (a full disk, say) leaves nothing of its own.
  if (rc != 0) made.undo();
  ::close(made.mount);
  ::close(from);
  if (rc != 0 && !existed) ::rmdir(mount.c_str());
  return rc;
}

}  // namespace qx
