// The snapshot this platform takes: a copy of a live directory tree.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "qx/platform.h"
#include "qx/snapshot.h"

namespace {

// Entries that vanish while a live tree is copied are passed over.
bool vanished(int rc) { return rc == -ENOENT; }

// Gives `path` the owner of `st` when the process may; a process that may
// not keeps its own ownership (EPERM is no failure).
void keepOwner(const std::string& path, const struct stat& st) {
  if (::lchown(path.c_str(), st.st_uid, st.st_gid) != 0) {
    // Ownership is kept where the system allows it; nothing more to do.
  }
}

int copyFile(const std::string& from, const std::string& to, const struct stat& st) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return -errno;
  const mode_t mode = (st.st_mode & 07777) | S_IWUSR | S_IRUSR;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) {
    const int rc = -errno;
    ::close(in);
    return rc;
  }
  std::vector<char> buffer(1 << 18);
  int rc = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = -errno;
      break;
    }
    if (n == 0) break;
    struct iovec part = {buffer.data(), static_cast<size_t>(n)};
    rc = qx::writeParts(out, &part, 1);
    if (rc != 0) break;
  }
  ::close(in);
  if (::fchmod(out, mode) != 0 && rc == 0) rc = -errno;
  if (::close(out) != 0 && rc == 0) rc = -errno;
  if (rc == 0) keepOwner(to, st);
  return rc;
}

int copyEntry(const std::string& from, const std::string& to);

int copyDirectory(const std::string& from, const std::string& to, const struct stat& st) {
  const mode_t mode = (st.st_mode & 07777) | S_IRWXU;
  if (::mkdir(to.c_str(), mode) != 0 && errno != EEXIST) return -errno;
  std::vector<std::string> names;
  int rc = qx::listDirectory(from, names);
  if (rc != 0) return rc;
  for (const std::string& name : names) {
    rc = copyEntry(from + "/" + name, to + "/" + name);
    if (rc != 0 && !vanished(rc)) return rc;
  }
  if (::chmod(to.c_str(), mode) != 0) return -errno;
  keepOwner(to, st);
  return 0;
}

int copyLink(const std::string& from, const std::string& to, const struct stat& st) {
  std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
  const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
  if (n < 0) return -errno;
  ::unlink(to.c_str());
  if (::symlink(std::string(target.data(), static_cast<size_t>(n)).c_str(), to.c_str()) != 0) return -errno;
  keepOwner(to, st);
  return 0;
}

int copyEntry(const std::string& from, const std::string& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return -errno;
  if (S_ISDIR(st.st_mode)) return copyDirectory(from, to, st);
  if (S_ISREG(st.st_mode)) return copyFile(from, to, st);
  if (S_ISLNK(st.st_mode)) return copyLink(from, to, st);
  return 0;
}

}  // namespace

namespace qx {

int copySnapshotTree(const std::string& source, const std::string& mount) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return -errno;
  if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
  const int rc = makeDirs(mount);
  if (rc != 0) return rc;
  // The source itself is followed when it is a link: the snapshot is of the
  // directory it names.
  return copyDirectory(source, mount, st);
}

}  // namespace qx
