// The scan phase as the local platform plays it: a tree's entries written
// as collect files and its directories as the directory-change list.

#include "qx/scan.h"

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
#include "qx/files.h"
#include "qx/jobmgr.h"
#include "qx/platform.h"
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
  const std::string why = app.getAppType() == 0 && app.getLastError() != 0
                              ? std::string(app.getErrorString())
                              : "its job-results directory cannot be made under " + rootPath("JobResults");
  const std::string file = config + "/app_" + std::to_string(appId) + ".ini";
  const std::string said = "application " + name + " has no subclient directory: " + escapeForTerminal(why) + ".\n";
  // A file that is there holds the user's other settings: it is mended,
  // never written over.
  struct stat st;
  if (::lstat(file.c_str(), &st) == 0)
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

// Writes `size` bytes made by `byteAt` to a new file.
template <class F>
bool writeMade(const std::string& path, uint64_t size, F byteAt) {
  const int fd = open_utf(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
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

bool writeText(const std::string& path, const std::string& text) {
  return writeMade(path, text.size(), [&text](uint64_t i) { return text[static_cast<size_t>(i)]; });
}

// A sparse file: `size` bytes of which only the given pieces hold data.
bool writeSparse(const std::string& path, uint64_t size, const std::vector<std::pair<uint64_t, std::string>>& pieces) {
  const int fd = open_utf(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (const auto& piece : pieces)
    ok = ok && pwrite(fd, piece.second.data(), piece.second.size(), static_cast<off_t>(piece.first)) ==
                   static_cast<ssize_t>(piece.second.size());
  return close(fd) == 0 && ok;
}

}  // namespace

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string makeSampleTree(const std::string& dir) {
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return escapeForTerminal(dir) + ": " + strerror(errno);
  if (treeEntries(dir).size() != 1) return escapeForTerminal(dir) + " is not empty";
  const uint64_t kMiB = 1 << 20;
  uint32_t seed = 12345;
  auto varied = [&seed](uint64_t) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<char>(seed >> 16);
  };
  const std::string hardLinked = dir + "/hard link one";
  bool ok = mkdir((dir + "/dir").c_str(), 0755) == 0 && mkdir((dir + "/dir/nested").c_str(), 0750) == 0 &&
            mkdir((dir + "/dir/nested/deeper").c_str(), 0700) == 0 && mkdir((dir + "/empty dir").c_str(), 0755) == 0 &&
            writeText(dir + "/dir/plain.txt", "plain contents\n") &&
            writeText(dir + "/dir/nested/deeper/leaf", "a leaf three levels down\n") &&
            writeText(dir + "/empty", "") && writeMade(dir + "/large", 6 * kMiB, varied) &&
            writeSparse(dir + "/sparse", 16 * kMiB,
                        {{0, "head"}, {8 * kMiB, "middle of the sparse file"}, {16 * kMiB - 5, "tail\n"}}) &&
            writeText(hardLinked, "one file under two names\n") &&
            link(hardLinked.c_str(), (dir + "/dir/hard link two").c_str()) == 0 &&
            symlink("dir/plain.txt", (dir + "/link to file").c_str()) == 0 &&
            symlink("dir", (dir + "/link to dir").c_str()) == 0 &&
            symlink("nowhere/at all", (dir + "/dangling link").c_str()) == 0 &&
            mkfifo((dir + "/fifo").c_str(), 0644) == 0 && writeText(dir + "/name with blanks %", "blanks\n") &&
            writeText(dir + "/percent%41%2x.txt", "looks escaped\n") && writeText(dir + "/bar|pipe", "bar\n") &&
            writeText(dir + "/line\nfeed", "line feed\n") && writeText(dir + "/carriage\rreturn", "cr\n") &&
            writeText(dir + "/latin1 \xe9t\xe9 \xff", "not UTF-8\n");
  if (!ok) return escapeForTerminal(dir) + ": " + strerror(errno);
  chmod((dir + "/empty").c_str(), 0600);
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
  if (lstat(source.c_str(), &tree) != 0) return escapeForTerminal(source) + ": " + strerror(errno);
  if (!S_ISDIR(tree.st_mode)) return escapeForTerminal(source) + " is not a directory";
  if (collectFiles < 1) return "at least one collect file is needed";
  // The platform root's own files change while the job runs (its collect
  // files are being written right now): a root inside the tree is left out
  // (by the walk, the same way the comparison with the tree leaves it out).
  struct stat root;
  if (stat(platformRoot().c_str(), &root) == 0 && root.st_dev == tree.st_dev && root.st_ino == tree.st_ino)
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
  const auto removeMarker = [&marker, &subclientDir]() -> std::string {
    if (unlink_utf(marker.c_str()) != 0 && errno != ENOENT)
      return "cannot remove the create-index marker " + escapeForTerminal(marker) + " of the last job: " +
             strerror(errno);
    // Nor are the last job's failures the new job's.
    return escapeForTerminal(removeLastJobFailures(subclientDir));
  };
  LineFile directories(dirchange);
  return writeScan(source, paths, &directories, true, removeMarker, summary);
}

}  // namespace qx
