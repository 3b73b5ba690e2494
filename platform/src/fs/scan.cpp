// The scan phase as the local platform plays it: a tree's entries written
// as collect files and its directories as the directory-change list.

#include "qx/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "qx/platform.h"
#include "qx/strings.h"
#include "qx/subclient.h"

namespace qx {

namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Visits the entries of a tree depth first, one directory at a time: only
// the names read from the directories on the current path are held, so
// memory follows the tree's depth and the size of its directories, never
// the number of its entries.
class TreeWalk {
 public:
  // `visit` is called with each path and whether it is a directory; it
  // answers false to stop the walk. The directory whose device and inode
  // are those of `skip` (when not null) is left out with everything below
  // it.
  using Visit = std::function<bool(const std::string& path, bool directory)>;
  TreeWalk(const Visit& visit, const struct stat* skip) : m_visit(visit), m_skip(skip) {}

  // False when `visit` stopped the walk.
  bool run(const std::string& source) { return m_visit(source, isDirectory(source)) && walk(source); }

 private:
  bool walk(const std::string& dir) {
    // A directory that cannot be read adds what it gave, or nothing.
    std::vector<std::string> names;
    qx::listDirectory(dir, names);
    for (const std::string& name : names) {
      const std::string path = dir + "/" + name;
      struct stat st;
      // An entry removed since its directory was read is not in the tree.
      if (lstat(path.c_str(), &st) != 0) continue;
      const bool directory = S_ISDIR(st.st_mode);
      if (directory && m_skip != nullptr && st.st_dev == m_skip->st_dev && st.st_ino == m_skip->st_ino) continue;
      if (!m_visit(path, directory)) return false;
      if (directory && !walk(path)) return false;
    }
    return true;
  }

  const Visit& m_visit;
  const struct stat* const m_skip;
};

// A file written line by line under a temporary name and put in place whole
// at commit; removed unless committed.
class LineFile {
 public:
  explicit LineFile(const std::string& path) : m_path(path), m_temporary(path + ".tmp." + std::to_string(getpid())) {}
  ~LineFile() {
    if (m_file != nullptr) fclose(m_file);
    if (!m_committed) unlink(m_temporary.c_str());
  }
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  bool open() {
    m_file = fopen(m_temporary.c_str(), "we");
    return m_file != nullptr;
  }
  bool write(const std::string& line) {
    return fwrite(line.data(), 1, line.size(), m_file) == line.size() && fputc('\n', m_file) != EOF;
  }
  bool commit() {
    bool ok = fflush(m_file) == 0 && fsync(fileno(m_file)) == 0;
    ok = fclose(m_file) == 0 && ok;
    m_file = nullptr;
    m_committed = ok && rename(m_temporary.c_str(), m_path.c_str()) == 0;
    return m_committed;
  }

 private:
  const std::string m_path;
  const std::string m_temporary;
  FILE* m_file = nullptr;
  bool m_committed = false;
};

// Writes the entries of the tree at `source` in one pass: entry after entry
// spread over the collect files `paths` in turn, and, when `directories` is
// not null, the directories into it. `summary` counts what was written.
// Returns "" or what went wrong (nothing is put in place then).
std::string writeScan(const std::string& source, const std::vector<std::string>& paths, LineFile* directories,
                      const struct stat* skip, ScanSummary& summary) {
  std::vector<std::unique_ptr<LineFile>> files;
  for (const std::string& path : paths) {
    files.emplace_back(new LineFile(path));
    if (!files.back()->open()) return "cannot write the collect file " + path + ": " + strerror(errno);
  }
  if (directories != nullptr && !directories->open()) return "cannot write the directory-change list";
  std::string problem;
  const TreeWalk::Visit visit = [&](const std::string& path, bool directory) {
    const std::string line = encodeEscapeChars(path);
    if (!files[summary.entries % files.size()]->write(line)) {
      problem = "cannot write the collect files: " + std::string(strerror(errno));
      return false;
    }
    ++summary.entries;
    if (!directory || directories == nullptr) return true;
    if (!directories->write(line)) {
      problem = "cannot write the directory-change list: " + std::string(strerror(errno));
      return false;
    }
    ++summary.folders;
    return true;
  };
  if (!TreeWalk(visit, skip).run(source)) return problem;
  for (size_t i = 0; i < files.size(); ++i)
    if (!files[i]->commit()) return "cannot write the collect file " + paths[i] + ": " + strerror(errno);
  if (directories != nullptr && !directories->commit())
    return "cannot write the directory-change list: " + std::string(strerror(errno));
  return std::string();
}

// Writes `size` bytes made by `byteAt` to a new file.
template <class F>
bool writeMade(const std::string& path, uint64_t size, F byteAt) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (const auto& piece : pieces)
    ok = ok && pwrite(fd, piece.second.data(), piece.second.size(), static_cast<off_t>(piece.first)) ==
                   static_cast<ssize_t>(piece.second.size());
  return close(fd) == 0 && ok;
}

}  // namespace

std::string makeSampleTree(const std::string& dir) {
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return dir + ": " + strerror(errno);
  if (treeEntries(dir).size() != 1) return dir + " is not empty";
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
  if (!ok) return dir + ": " + strerror(errno);
  chmod((dir + "/empty").c_str(), 0600);
  return std::string();
}

std::vector<std::string> treeEntries(const std::string& source) {
  std::vector<std::string> paths;
  const TreeWalk::Visit visit = [&paths](const std::string& path, bool) {
    paths.push_back(path);
    return true;
  };
  TreeWalk(visit, nullptr).run(source);
  return paths;
}

bool writeCollectFiles(const std::string& source, const std::vector<std::string>& paths) {
  if (paths.empty()) return false;
  ScanSummary summary;
  return writeScan(source, paths, nullptr, nullptr, summary).empty();
}

std::string scanTree(const std::string& source, unsigned long hivemarkId, unsigned long appId, int backupType,
                     int collectFiles, ScanSummary& summary) {
  if (source.empty() || source[0] != '/') return "the tree must be named by an absolute path";
  struct stat tree;
  if (lstat(source.c_str(), &tree) != 0 || !S_ISDIR(tree.st_mode)) return source + " is not a directory";
  if (collectFiles < 1) return "at least one collect file is needed";
  // The platform root's own files change while the job runs (its collect
  // files are being written right now): a root inside the tree is left out.
  struct stat root;
  const bool rootExists = stat(platformRoot().c_str(), &root) == 0 && S_ISDIR(root.st_mode);
  if (rootExists && root.st_dev == tree.st_dev && root.st_ino == tree.st_ino)
    return source + " is the platform root itself";
  subclientFiles files;
  if (GetSubclientDirAndFiles(hivemarkId, appId, &files, backupType, nullptr) != 0)
    return "application " + std::to_string(hivemarkId) + ":" + std::to_string(appId) +
           " has no subclient directory (is it configured under the platform root?)";
  const std::string collect = files.collect;
  const size_t slash = collect.rfind('/');
  const size_t dot = collect.rfind('.');
  if (slash == std::string::npos || dot == std::string::npos || dot < slash)
    return "unexpected collect file name " + collect;
  const std::string stem = collect.substr(0, dot);
  const std::string extension = collect.substr(dot);
  std::vector<std::string> paths;
  for (int n = 1; n <= collectFiles; ++n) paths.push_back(stem + std::to_string(n) + extension);
  const std::string dirchange = files.dirchangeTmp;
  for (const std::string& dir : {collect.substr(0, slash), dirchange.substr(0, dirchange.rfind('/'))})
    if (makeDirs(dir) != 0) return "cannot make the directory " + dir;

  summary = ScanSummary();
  summary.collectFiles = collectFiles;
  summary.collectDirectory = collect.substr(0, slash);
  LineFile directories(dirchange);
  return writeScan(source, paths, &directories, rootExists ? &root : nullptr, summary);
}

}  // namespace qx
