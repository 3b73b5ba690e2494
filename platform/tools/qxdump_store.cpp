// What qxdump reads under the platform root: the root judged as every
// program judges it before anything there is opened, changing nothing
// there, and then only what the
// platform keeps there, looked at on a descriptor opened without following a
// link or waiting on what stands at the name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <climits>
#include <cstdlib>

#include "qx/archive.h"
#include "qx/archive_check.h"
#include "qx/entry_judge.h"
#include "qx/files.h"
#include "qx/name_trust.h"
#include "qx/platform.h"
#include "qx/scan.h"
#include "qx/store_door.h"
#include "qx/trusted_program.h"
#include "qxdump.h"

namespace qxdump {

namespace {


std::string refusalOf(const std::string& path, const char* what, const char* wanted) {
  return shownName(path) + " is " + what + ", where the platform keeps " + wanted +
         ": not opened (under the platform root qxdump opens no link, and nothing but what the platform keeps "
         "there); find what put it there, and remove it";
}

// The folder `dir` opened as the platform names it: the root as this
// process holds it, through the store's door; a name outside it by its
// path. -errno when it cannot be.
int openStart(const std::string& dir) {
  if (dir == qx::platformRoot()) return qx::openStoreFile(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

}  // namespace

namespace {

// `word` as a shell takes it: quoted only where it needs it.
std::string shellWord(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                              "0123456789_-./=:,+@%") == std::string::npos;
  return plain ? word : qx::shellQuoted(word);
}

// `path` made absolute (its links resolved where it exists).
std::string absolute(const std::string& path) {
  char real[PATH_MAX];
  if (realpath_utf(path.c_str(), real) != nullptr) return real;
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + path : path;
}

}  // namespace

std::string rootRefusal() { return qx::platformRootRefusal(); }

namespace {
// The walk from the root's path, one name at a time, qxdump's own: what
// openStoreEntry names a refused entry with.
int openWalking(const std::string& path, bool folder, std::string& why);
}  // namespace

int openStoreEntry(const std::string& path, bool folder, std::string& why) {
  if (qx::underPlatformRoot(path) && path != qx::platformRoot()) {
    // The store's door: one name at a time from the store's held folder,
    // only what this user made there.
    std::string refusal;
    const int fd = qx::openStoreFile(path, O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0), &refusal);
    if (fd >= 0 || refusal.empty()) return fd;
    // The walk below names a link, a pipe or another account's entry as
    // qxdump always has; what only the door refuses (a second name) as the
    // door does.
    std::string walked;
    const int looked = openWalking(path, folder, walked);
    if (looked >= 0) ::close(looked);
    why = looked == -EPERM && !walked.empty() ? walked : refusal + "; find what put it there, and remove it";
    return -EPERM;
  }
  return openWalking(path, folder, why);
}

namespace {
int openWalking(const std::string& path, bool folder, std::string& why) {
  const std::string& root = qx::platformRoot();
  std::string start = path.substr(0, path.rfind('/'));
  if (start.empty()) start = "/";
  std::string rest = path.substr(start.size() + (start == "/" ? 0 : 1));
  if (qx::underPlatformRoot(path) && path.size() > root.size()) {
    // Every folder from the root on is the platform's own: none is a link.
    start = root;
    rest = path.substr(root.size() + 1);
  }
  int at = openStart(start);
  if (at < 0) return at;
  std::string walked = start;
  for (size_t from = 0; from <= rest.size();) {
    size_t slash = rest.find('/', from);
    if (slash == std::string::npos) slash = rest.size();
    const std::string name = rest.substr(from, slash - from);
    from = slash + 1;
    if (name.empty()) continue;
    walked += (walked == "/" ? "" : "/") + name;
    const bool last = slash == rest.size();
    const bool wantFolder = !last || folder;
    const int fd = ::openat(at, name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (wantFolder ? O_DIRECTORY : 0));
    const int error = errno;
    struct stat st;
    if (fd < 0 && (error == ELOOP || error == ENOTDIR) && fstatat_utf(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      ::close(at);
      why = refusalOf(walked, qx::entryKind(st.st_mode), wantFolder ? "a folder" : "a regular file");
      return -EPERM;
    }
    ::close(at);
    if (fd < 0) return -error;
    if (::fstat(fd, &st) != 0) {
      const int failed = errno;
      ::close(fd);
      return -failed;
    }
    const int judged = qx::judgeEntry(st, wantFolder ? qx::EntryUse::kReadThrough : qx::EntryUse::kRead);
    if (judged == -EPERM) {
      ::close(fd);
      why = qx::whoCouldChange(wantFolder ? "the folder" : "the file", shownName(walked), st,
                               {qx::NameWriter::user(st.st_uid)}) +
            ": not opened (in the store an entry of another account is that account's to change); "
            "find what put it there, and remove it";
      return -EPERM;
    }
    if (judged != 0) {
      ::close(fd);
      why = refusalOf(walked, qx::entryDescribed(st).c_str(), wantFolder ? "a folder" : "a regular file");
      return -EPERM;
    }
    at = fd;
  }
  return at;
}
}  // namespace

std::string storeEntryRefusal(const std::string& path, bool folder) {
  std::string why;
  const int fd = openStoreEntry(path, folder, why);
  if (fd >= 0) ::close(fd);
  return fd == -EPERM ? why : std::string();
}

std::string storeFilesRefusal(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    const std::string why = storeEntryRefusal(file, false);
    if (!why.empty()) return why;
  }
  return std::string();
}

std::string archiveFilesRefusal(const std::string& catalogPath, bool oneJob, uint64_t jobId, CatalogRead* read) {
  std::string why;
  const int fd = openStoreEntry(catalogPath, false, why);
  if (fd == -EPERM) return why;
  // A catalog that cannot be read is told by the form that reads it.
  CatalogRead own;
  CatalogRead& catalog = read != nullptr ? *read : own;
  catalog.entries.clear();
  catalog.damage.clear();
  catalog.read = fd == -ENOENT;
  if (fd >= 0) {
    catalog.read = qx::readArchiveCatalogFrom(fd, catalog.entries, oneJob ? &jobId : nullptr, &catalog.damage);
    ::close(fd);
  }
  const std::string dir = CWuPath::GetHoldingFolder(catalogPath);
  std::vector<std::string> files;
  for (const qx::ArchiveCatalogEntry& e : catalog.entries)
    files.push_back(dir + "/" + std::to_string(e.archiveId) + ".qxa");
  return storeFilesRefusal(files);
}

std::string pasteableCommand(const std::vector<std::string>& args, const char* program) {
  std::string line;
  const char* given = ::getenv("QX_PLATFORM_ROOT");
  if (given != nullptr && *given != '\0') {
    // The root's path as given when it is absolute (its path is not looked
    // up again); a relative one as the system names the folder held.
    std::string root = qx::platformRoot();
    if (root[0] != '/') root = qx::heldRootPhysicalPath();
    if (root.empty()) root = absolute(qx::platformRoot());
    line = "QX_PLATFORM_ROOT=" + shellWord(root) + " ";
  }
  // This program as it runs; where /proc is not there, as it was started
  // (a name without a folder was found through PATH, and is found so again).
  char self[PATH_MAX];
  const std::string started = program_invocation_name;
  std::string path = realpath_utf("/proc/self/exe", self) != nullptr ? std::string(self)
                     : started.find('/') != std::string::npos ? absolute(started)
                                                              : started;
  if (program != nullptr) path = path.substr(0, path.rfind('/') + 1) + program;
  line += shellWord(path);
  for (const std::string& word : args) line += " " + shellWord(word);
  return shownText(line);
}

std::string qxdropCommand(const std::string& job) { return pasteableCommand({"--job", job}, "qxdrop"); }

}  // namespace qxdump
