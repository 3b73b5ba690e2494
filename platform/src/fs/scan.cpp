// The scan phase as the local platform plays it: a tree's entries written
// as collect files and its directories as the directory-change list.

#include "qx/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "core/private_store.h"
#include "qx/appconfig.h"
#include "qx/entry_judge.h"
#include "qx/files.h"
#include "qx/jobmgr.h"
#include "qx/platform.h"
#include "qx/store_door.h"
#include "qx/strings.h"
#include "qx/subclient.h"
#include "qx/tree_walk.h"

namespace qx {

namespace {

// The create-index step's completion marker, beside the collect file.
constexpr const char kCreateIndexMarker[] = "CIdxDone.qxf";

// Why application `hivemarkId`:`appId` has no subclient files, and how to
// configure it under the platform root. The paths it quotes are escaped for
// a terminal, each on its line.
std::string notConfigured(unsigned long hivemarkId, unsigned long appId) {
  const std::string name = std::to_string(hivemarkId) + ":" + std::to_string(appId);
  // Lines a person pastes, from any folder: the root's path made absolute.
  std::string config = rootPath("config");
  char cwd[PATH_MAX];
  if (config[0] != '/' && getcwd(cwd, sizeof cwd) != nullptr) config = std::string(cwd) + "/" + config;
  ApplicationId app(hivemarkId, appId);
  const bool settingsWrong = app.getAppType() == 0 && app.getLastError() != 0;
  if (!settingsWrong) {
    // The settings are right: what stands where its folder is kept is
    // named, as the log names it, and nothing of the settings is asked.
    const std::string folder =
        jobResultsHivemarksDirectory() + "/" + std::to_string(hivemarkId) + "/" + std::to_string(appId);
    std::string refusal;
    const int fd = openStoreFile(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, &refusal);
    if (fd >= 0) ::close(fd);
    if (!refusal.empty())
      return "application " + name + " has no subclient directory: " + escapeForTerminal(refusal) + ".";
  }
  const std::string why = settingsWrong ? std::string(app.getErrorString())
                                        : "its job-results directory cannot be made under " + rootPath("JobResults");
  const std::string file = config + "/app_" + std::to_string(appId) + ".ini";
  const std::string said = "application " + name + " has no subclient directory: " + escapeForTerminal(why) + ".\n";
  // A file that is there holds the user's other settings: it is mended,
  // never written over.
  struct stat st;
  if (lstat_utf(file.c_str(), &st) == 0)
    return said + "Keep the other settings of " + escapeForTerminal(file) +
           ": in its [Application] section, set HivemarkId = " + std::to_string(hivemarkId) + " and AppType = 29.";
  return said +
         "A file-system application is configured by one file under the platform root, for example:\n"
         "  mkdir -p " + escapeForTerminal(shellQuoted(config)) + "\n"
         "  printf '[Application]\\nHivemarkId = " + std::to_string(hivemarkId) + "\\nAppType = 29\\n' > " +
         escapeForTerminal(shellQuoted(file));
}

// A file written line by line under a temporary name and put in place whole
// at commit; removed unless committed. Lines gather in memory and go out by
// appending whole blocks, so a scan holds no descriptor for its files
// between blocks and writes as many collect files as asked at any
// open-file limit, with memory bounded by the block size per file.
class LineFile {
 public:
  explicit LineFile(const std::string& path) : m_path(path), m_temporary(path + ".tmp." + std::to_string(getpid())) {}
  // Only a temporary this file opened is removed: whatever was refused at
  // its name (another account's entry, a second name of a file outside the
  // store) stays as it was found.
  ~LineFile() {
    if (m_opened && !m_committed) unlink_utf(m_temporary.c_str());
  }
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  // Starts the temporary file empty: in the store through its door, which
  // cuts only a file of ours with one name and refuses whatever else
  // stands at the name (qx/store_door.h).
  bool open() {
    const int fd = open_utf(m_temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    m_opened = true;
    return close(fd) == 0;
  }
  const std::string& temporary() const { return m_temporary; }
  const std::string& path() const { return m_path; }
  bool write(const std::string& line) {
    m_pending.append(line);
    m_pending.push_back('\n');
    return m_pending.size() < kBlockSize || flush(false);
  }
  bool commit() {
    m_committed = flush(true) && rename_utf(m_temporary.c_str(), m_path.c_str()) == 0;
    return m_committed;
  }

 private:
  static constexpr size_t kBlockSize = 64 * 1024;

  // Appends what is pending; with `sync`, the file reaches the disk too.
  // Knob "scan.write" (counted: .nth, .from) fails an append with ENOSPC,
  // as a file system that filled up would.
  bool flush(bool sync) {
    if (knob::countedRefuses("scan.write")) {
      m_pending.clear();
      errno = ENOSPC;
      return false;
    }
    const int fd = open_utf(m_temporary.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = writeAll(fd, m_pending.data(), m_pending.size(), QX_TRANSFER_WAIT) >= 0;
    if (ok && sync) ok = fsync(fd) == 0;
    const int error = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) errno = error;
    m_pending.clear();
    return ok;
  }

  const std::string m_path;
  const std::string m_temporary;
  std::string m_pending;
  bool m_opened = false;
  bool m_committed = false;
};

// Writes the entries of the tree at `source` in one pass: entry after entry
// spread over the collect files `paths` in turn, and, when `directories` is
// not null, the directories into it; with `leaveOutRoot` the platform root
// is left out. Before the files are put in place, `beforeCommit` (when set)
// is called and may answer a problem. `summary` counts what was written.
// Returns "" or what went wrong (nothing is put in place then).
std::string writeScan(const std::string& source, const std::vector<std::string>& paths, LineFile* directories,
                      bool leaveOutRoot, const std::function<std::string()>& beforeCommit, ScanSummary& summary) {
  std::vector<std::unique_ptr<LineFile>> files;
  for (const std::string& path : paths) {
    files.emplace_back(new LineFile(path));
    if (!files.back()->open()) {
      const int error = errno;
      return "cannot write the collect file " + escapeForTerminal(path) + ": " +
             escapeForTerminal(files.back()->temporary()) + ": " + strerror(error);
    }
  }
  if (directories != nullptr && !directories->open()) {
    const int error = errno;
    return "cannot write the directory-change list: " + escapeForTerminal(directories->temporary()) + ": " +
           strerror(error);
  }
  std::string problem;
  const TreeWalk::Visit visit = [&](const std::string& path, const struct stat& st) {
    const std::string line = encodeEscapeChars(path);
    if (!files[summary.entries % files.size()]->write(line)) {
      problem = "cannot write the collect files: " + std::string(strerror(errno));
      return false;
    }
    ++summary.entries;
    if (!S_ISDIR(st.st_mode) || directories == nullptr) return true;
    if (!directories->write(line)) {
      problem = "cannot write the directory-change list: " + std::string(strerror(errno));
      return false;
    }
    ++summary.folders;
    return true;
  };
  TreeWalk walk(visit, leaveOutRoot);
  if (!walk.run(source))
    return problem.empty() ? escapeForTerminal("cannot scan " + source + ": " + walk.error()) : problem;
  // What a file is put in place over is only ever a file of this user's:
  // anything else at a name refuses the scan, naming it, and stays.
  for (const auto& file : files) {
    problem = replaceRefusal(file->path());
    if (!problem.empty()) return escapeForTerminal(problem);
  }
  if (directories != nullptr && !(problem = replaceRefusal(directories->path())).empty())
    return escapeForTerminal(problem);
  if (beforeCommit) {
    problem = beforeCommit();
    if (!problem.empty()) return problem;
  }
  for (size_t i = 0; i < files.size(); ++i)
    if (!files[i]->commit())
      return "cannot write the collect file " + escapeForTerminal(paths[i]) + ": " + strerror(errno);
  if (directories != nullptr && !directories->commit())
    return "cannot write the directory-change list: " + std::string(strerror(errno));
  return std::string();
}

// Writes `size` bytes made by `byteAt` to the new file `name` of the folder
// open on `dir` (made here: nothing that stood at the name is written).
template <class F>
bool writeMade(int dir, const std::string& name, uint64_t size, F byteAt) {
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<char> block(1 << 16);
  bool ok = true;
  for (uint64_t at = 0; ok && at < size; at += block.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
    for (size_t i = 0; i < n; ++i) block[i] = byteAt(at + i);
    ok = write(fd, block.data(), n) == static_cast<ssize_t>(n);
  }
  return close(fd) == 0 && ok;
}

bool writeText(int dir, const std::string& name, const std::string& text) {
  return writeMade(dir, name, text.size(), [&text](uint64_t i) { return text[static_cast<size_t>(i)]; });
}

// A sparse file: `size` bytes of which only the given pieces hold data.
bool writeSparse(int dir, const std::string& name, uint64_t size,
                 const std::vector<std::pair<uint64_t, std::string>>& pieces) {
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (const auto& piece : pieces)
    ok = ok && pwrite(fd, piece.second.data(), piece.second.size(), static_cast<off_t>(piece.first)) ==
                   static_cast<ssize_t>(piece.second.size());
  return close(fd) == 0 && ok;
}

// A folder descriptor closed when it goes.
struct HeldDir {
  int fd = -1;
  ~HeldDir() {
    if (fd >= 0) ::close(fd);
  }
};

// Makes the folder `name` with `mode` in the folder open on `dir` and opens
// it: false with errno.
bool makeFolder(int dir, const std::string& name, mode_t mode, HeldDir& made) {
  if (::mkdirat(dir, name.c_str(), mode) != 0) return false;
  made.fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return made.fd >= 0;
}

// Whether the folder open on `fd` holds no entry.
bool emptyFolder(int fd) {
  const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return false;
  DIR* d = ::fdopendir(listed);
  if (d == nullptr) {
    ::close(listed);
    return false;
  }
  bool empty = true;
  while (struct dirent* e = ::readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
  ::closedir(d);
  return empty;
}

}  // namespace

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string makeSampleTree(const std::string& dir) {
  const std::string shown = escapeForTerminal(dir);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return shown + ": " + strerror(errno);
  // Everything is made beneath the folder held here, never by its path
  // again: a folder that was there is used only when it is this user's and
  // no other account may write it, so no one else can put a name in it.
  HeldDir top;
  top.fd = open_utf(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  if (top.fd < 0 || ::fstat(top.fd, &st) != 0) {
    const int error = errno;
    if (lstat_utf(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      return shown + " is " + entryDescribed(st) + ", not a folder";
    return shown + ": " + strerror(error);
  }
  if (judgeEntry(st, EntryUse::kHoldFolder) != 0)
    return shown + " is " + entryDescribed(st) + " owned by " + account(st.st_uid) +
           ": the sample tree is made only in a new folder, or an empty one of this user's that no other "
           "account may write";
  if (!emptyFolder(top.fd)) return shown + " is not empty";
  const int at = top.fd;
  const uint64_t kMiB = 1 << 20;
  uint32_t seed = 12345;
  auto varied = [&seed](uint64_t) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<char>(seed >> 16);
  };
  HeldDir sub, nested, deeper, empty;
  bool ok = makeFolder(at, "dir", 0755, sub) && makeFolder(sub.fd, "nested", 0750, nested) &&
            makeFolder(nested.fd, "deeper", 0700, deeper) && makeFolder(at, "empty dir", 0755, empty) &&
            writeText(sub.fd, "plain.txt", "plain contents\n") &&
            writeText(deeper.fd, "leaf", "a leaf three levels down\n") && writeText(at, "empty", "") &&
            writeMade(at, "large", 6 * kMiB, varied) &&
            writeSparse(at, "sparse", 16 * kMiB,
                        {{0, "head"}, {8 * kMiB, "middle of the sparse file"}, {16 * kMiB - 5, "tail\n"}}) &&
            writeText(at, "hard link one", "one file under two names\n") &&
            ::linkat(at, "hard link one", sub.fd, "hard link two", 0) == 0 &&
            ::symlinkat("dir/plain.txt", at, "link to file") == 0 && ::symlinkat("dir", at, "link to dir") == 0 &&
            ::symlinkat("nowhere/at all", at, "dangling link") == 0 && ::mkfifoat(at, "fifo", 0644) == 0 &&
            writeText(at, "name with blanks %", "blanks\n") && writeText(at, "percent%41%2x.txt", "looks escaped\n") &&
            writeText(at, "bar|pipe", "bar\n") && writeText(at, "line\nfeed", "line feed\n") &&
            writeText(at, "carriage\rreturn", "cr\n") && writeText(at, "latin1 \xe9t\xe9 \xff", "not UTF-8\n");
  if (!ok) return shown + ": " + strerror(errno);
  ::fchmodat(at, "empty", 0600, 0);
  return std::string();
}

std::vector<std::string> treeEntries(const std::string& source) {
  std::vector<std::string> paths;
  const TreeWalk::Visit visit = [&paths](const std::string& path, const struct stat&) {
    paths.push_back(path);
    return true;
  };
  TreeWalk(visit, false).run(source);
  return paths;
}

bool writeCollectFiles(const std::string& source, const std::vector<std::string>& paths) {
  if (paths.empty()) return false;
  ScanSummary summary;
  return writeScan(source, paths, nullptr, false, nullptr, summary).empty();
}

std::string scanTree(const std::string& source, unsigned long hivemarkId, unsigned long appId, int backupType,
                     int collectFiles, ScanSummary& summary) {
  if (source.empty() || source[0] != '/') return "the tree must be named by an absolute path";
  struct stat tree;
  if (lstat_utf(source.c_str(), &tree) != 0) return escapeForTerminal(source) + ": " + strerror(errno);
  if (!S_ISDIR(tree.st_mode)) return escapeForTerminal(source) + " is not a directory";
  if (collectFiles < 1) return "at least one collect file is needed";
  // The platform root's own files change while the job runs (its collect
  // files are being written right now): a root inside the tree is left out
  // (by the walk, the same way the comparison with the tree leaves it out).
  struct stat root;
  if (stat_utf(platformRoot().c_str(), &root) == 0 && root.st_dev == tree.st_dev && root.st_ino == tree.st_ino)
    return escapeForTerminal(source) + " is the platform root itself";
  subclientFiles files;
  if (GetSubclientDirAndFiles(hivemarkId, appId, &files, backupType, nullptr) != 0)
    return notConfigured(hivemarkId, appId);
  const std::string collect = files.collect;
  const size_t slash = collect.rfind('/');
  const size_t dot = collect.rfind('.');
  if (slash == std::string::npos || dot == std::string::npos || dot < slash)
    return "unexpected collect file name " + escapeForTerminal(collect);
  const std::string stem = collect.substr(0, dot);
  const std::string extension = collect.substr(dot);
  std::vector<std::string> paths;
  for (int n = 1; n <= collectFiles; ++n) paths.push_back(stem + std::to_string(n) + extension);
  const std::string dirchange = files.dirchangeTmp;
  for (const std::string& dir : {collect.substr(0, slash), dirchange.substr(0, dirchange.rfind('/'))})
    if (makeDirs(dir) != 0) return "cannot make the directory " + escapeForTerminal(dir);

  summary = ScanSummary();
  summary.collectFiles = collectFiles;
  summary.collectDirectory = collect.substr(0, slash);
  // A new scan starts a new job: the create-index step's marker beside the
  // collect file, which keeps a restart of the last job from indexing
  // twice, must not make the new job skip its step. It goes before the new
  // collect files are put in place.
  const std::string marker = summary.collectDirectory + "/" + kCreateIndexMarker;
  const std::string subclientDir = summary.collectDirectory;
  const auto removeMarker = [&marker, &subclientDir, &stem, &extension, collectFiles]() -> std::string {
    const std::string refused = replaceRefusal(marker);
    if (!refused.empty()) return escapeForTerminal(refused);
    if (unlink_utf(marker.c_str()) != 0 && errno != ENOENT)
      return "cannot remove the create-index marker " + escapeForTerminal(marker) + " of the last job: " +
             strerror(errno);
    // The subclient's collect files are this scan's alone: those an earlier
    // scan numbered beyond this one's go, or what they list would be taken
    // for what the new job was given.
    for (int n = collectFiles + 1;; ++n) {
      const std::string stale = stem + std::to_string(n) + extension;
      struct stat st;
      if (lstat_utf(stale.c_str(), &st) != 0) break;  // none there, or none this scan may look at
      const std::string staleRefused = replaceRefusal(stale);
      if (!staleRefused.empty()) return escapeForTerminal(staleRefused);
      if (unlink_utf(stale.c_str()) != 0 && errno != ENOENT)
        return "cannot remove the collect file " + escapeForTerminal(stale) + " of an earlier scan: " +
               strerror(errno);
    }
    // Nor are the last job's failures the new job's.
    return escapeForTerminal(removeLastJobFailures(subclientDir));
  };
  LineFile directories(dirchange);
  return writeScan(source, paths, &directories, true, removeMarker, summary);
}

}  // namespace qx
