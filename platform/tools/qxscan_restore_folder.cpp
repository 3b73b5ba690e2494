// Where scripts/run tells a person to restore a job (qxscan_restore_folder.h).

#include "qxscan_restore_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qx/archive.h"
#include "qx/files.h"
#include "qx/held_folder.h"
#include "qx/name_trust.h"
#include "qx/option_values.h"
#include "qx/platform.h"
#include "qx/store_door.h"
#include "qx/strings.h"

namespace {

// The folder ".." of the folder open on `at` leads to, as a
// new descriptor (O_PATH), or -1.
int above(int at) { return openat_utf(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC, nullptr); }

// Whether no account but root and this process's user may make or move a
// name in the folder open on `fd` (O_PATH will do), nor move or replace it
// or a folder above it up to "/" (a folder above that others may write
// keeps a folder of a trusted account's that no other may write when it is
// sticky and a trusted account's): "" when so, else why not, as refusals
// say it. Each folder above is reached as "..": the folders it lies in,
// whatever path led to it.
std::string othersMayWrite(int fd, const std::string& named) {
  int at = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (at < 0) return named + " cannot be looked at";
  std::string why;
  struct stat st;
  qx::NameWriters writers;
  if (::fstat(at, &st) != 0 || qx::writersOf(at, st, writers) != 0) {
    why = named + " cannot be looked at";
  } else if (!qx::trustedAccount(st.st_uid) || !writers.empty()) {
    why = qx::whoCouldChange("the folder", named, st, writers);
    if (why.empty()) why = "the folder " + named + " is another account's";
  }
  for (int hops = 0; why.empty() && hops < 4096; ++hops) {
    struct stat up;
    qx::NameWriters upWriters;
    const int parent = above(at);
    if (parent < 0 || ::fstat(parent, &up) != 0 || qx::writersOf(parent, up, upWriters) != 0) {
      why = "a folder above " + named + " cannot be looked at";
      if (parent >= 0) ::close(parent);
      break;
    }
    ::close(at);
    at = parent;
    if (up.st_dev == st.st_dev && up.st_ino == st.st_ino) break;  // "/"
    if (!upWriters.empty() && !qx::keptInStickyFolder(up, st, writers)) {
      why = qx::whoCouldChange("a folder above", named, up, upWriters);
      if (why.empty()) why = "a folder above " + named + " is another account's";
      break;
    }
    st = up;
    writers = upWriters;
  }
  ::close(at);
  return why;
}

// Whether the folder open on `fd` is the tree of status `tree` or lies
// beneath it, each folder above reached as "..": "" when not, else why.
std::string inTree(int fd, const std::string& named, const struct stat& tree, const std::string& treePath) {
  int at = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::string why;
  struct stat st;
  for (int hops = 0; at >= 0 && hops < 4096 && ::fstat(at, &st) == 0; ++hops) {
    if (st.st_dev == tree.st_dev && st.st_ino == tree.st_ino) {
      why = named + " lies in the tree backed up, " + treePath +
            " (what is restored there would be backed up with the tree again)";
      break;
    }
    const int parent = above(at);
    struct stat up;
    const bool top = parent < 0 || ::fstat(parent, &up) != 0 || (up.st_dev == st.st_dev && up.st_ino == st.st_ino);
    ::close(at);
    at = parent;
    if (top) break;
  }
  if (at >= 0) ::close(at);
  return why;
}

std::string megabytes(uint64_t bytes) {
  char text[32];
  snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// Whether the file system of the folder open on `fd` has room for `needed`
// bytes: "" when so (or when it cannot be told), else why not.
std::string roomFor(int fd, const std::string& named, uint64_t needed, const std::string& job) {
  struct statvfs fs;
  if (needed == 0 || ::fstatvfs(fd, &fs) != 0) return std::string();
  const uint64_t avail = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (avail >= needed) return std::string();
  return "the file system of " + named + " has " + megabytes(avail) + " free, and job " + job + " holds " +
         megabytes(needed);
}

// The bytes of job `jobId`'s archive files, about what a restore of it
// writes (holes are stored as none); 0 when they cannot be told.
uint64_t jobBytes(uint64_t jobId) {
  std::vector<qx::ArchiveCatalogEntry> entries;
  if (!qx::readArchiveCatalogOfJob(jobId, entries)) return 0;
  uint64_t bytes = 0;
  for (const qx::ArchiveCatalogEntry& entry : entries) {
    struct stat st;
    if (qx::statStoreName(qx::archiveFilePath(entry.archiveId), st) == 0 && S_ISREG(st.st_mode))
      bytes += static_cast<uint64_t>(st.st_size);
  }
  return bytes;
}

// This user's home folder ($HOME, else the user database's, as qxrestore
// names it), open (O_PATH) as the platform reaches a folder: a link on the
// way only as far as whoever could have put it there could go. -1 when
// there is none.
int homeFolder(std::string& home) {
  const char* given = getenv("HOME");
  const struct passwd* user = given != nullptr && given[0] == '/' ? nullptr : ::getpwuid(::geteuid());
  if (given != nullptr && given[0] == '/')
    home = given;
  else if (user != nullptr && user->pw_dir != nullptr && user->pw_dir[0] == '/')
    home = user->pw_dir;
  else
    return -1;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  std::string physical;
  if (qx::heldPhysicalPath(home, physical) != 0) return -1;
  return openat_utf(AT_FDCWD, physical.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, nullptr);
}

}  // namespace

int restoreFolderForm(int argc, char** argv) {
  int64_t job = 0;
  if (argc != 4 || !qx::wholeNumber(argv[2], 0, INT64_MAX, job) || argv[3][0] != '/') {
    fprintf(stderr, "qxscan: --restore-folder takes a job and the tree it backed up (an absolute path)\n");
    return 2;
  }
  // The root held, asked through the door, never looked up again by its path.
  const std::string refused = qx::platformRootRefusal();
  const int rootFd =
      refused.empty() ? qx::openStoreFile(qx::platformRoot(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -EPERM;
  if (rootFd < 0) {
    printf("restore\t\t%s\n", escapeForTerminal(refused.empty() ? "the platform root is not there" : refused).c_str());
    return 1;
  }
  const std::string treePath = argv[3];
  struct stat tree;
  const int treeFd = open_utf(treePath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const bool treeKnown = treeFd >= 0 && ::fstat(treeFd, &tree) == 0;
  if (treeFd >= 0) ::close(treeFd);
  const std::string id = std::to_string(job);
  const uint64_t needed = jobBytes(static_cast<uint64_t>(job));

  // The root's folder, then the home folder.
  const std::string rootPath = qx::heldRootPhysicalPath();
  const size_t slash = rootPath.rfind('/');
  std::string names[2] = {slash == std::string::npos || slash == 0 ? "/" : rootPath.substr(0, slash), ""};
  int folders[2] = {above(rootFd), homeFolder(names[1])};
  ::close(rootFd);
  std::string whys;
  std::string chosen;
  for (int i = 0; i < 2 && chosen.empty(); ++i) {
    if (i == 1 && names[1].empty()) break;
    if (i == 1 && names[1] == names[0]) continue;
    std::string why = folders[i] < 0 ? names[i] + " cannot be looked at" : othersMayWrite(folders[i], names[i]);
    if (why.empty() && treeKnown) why = inTree(folders[i], names[i], tree, treePath);
    if (why.empty()) why = roomFor(folders[i], names[i], needed, id);
    if (why.empty())
      chosen = names[i];
    else
      whys += (whys.empty() ? "" : "; ") + why;
  }
  for (int fd : folders)
    if (fd >= 0) ::close(fd);
  if (!chosen.empty())
    printf("restore\t%s\n", chosen.c_str());
  else
    printf("restore\t\t%s\n", escapeForTerminal(whys).c_str());
  return 0;
}
