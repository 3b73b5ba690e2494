// The scan phase as the local platform plays it: a tree's entries written
// as collect files and its directories as the directory-change list.

#include "qx/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <fstream>

#include "qx/platform.h"
#include "qx/strings.h"
#include "qx/subclient.h"

namespace qx {

namespace {

void walk(const std::string& dir, std::vector<std::string>& paths) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    paths.push_back(path);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) walk(path, paths);
  }
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
  std::vector<std::string> paths = {source};
  walk(source, paths);
  return paths;
}

bool writeCollectFiles(const std::string& source, const std::vector<std::string>& paths) {
  if (paths.empty()) return false;
  std::vector<std::string> texts(paths.size());
  const std::vector<std::string> entries = treeEntries(source);
  for (size_t i = 0; i < entries.size(); ++i) texts[i % texts.size()] += encodeEscapeChars(entries[i]) + "\n";
  for (size_t i = 0; i < paths.size(); ++i)
    if (replaceFile(paths[i], texts[i]) != 0) return false;
  return true;
}

std::string scanTree(const std::string& source, unsigned long hivemarkId, unsigned long appId, int backupType,
                     int collectFiles, ScanSummary& summary) {
  if (source.empty() || source[0] != '/') return "the tree must be named by an absolute path";
  if (!isDirectory(source)) return source + " is not a directory";
  if (collectFiles < 1) return "at least one collect file is needed";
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
  if (!writeCollectFiles(source, paths)) return "cannot write the collect files in " + collect.substr(0, slash);

  summary = ScanSummary();
  summary.collectFiles = collectFiles;
  summary.collectDirectory = collect.substr(0, slash);
  std::string directories;
  for (const std::string& entry : treeEntries(source)) {
    ++summary.entries;
    if (!isDirectory(entry)) continue;
    ++summary.folders;
    directories += encodeEscapeChars(entry) + "\n";
  }
  if (replaceFile(files.dirchangeTmp, directories) != 0)
    return std::string("cannot write the directory-change list ") + files.dirchangeTmp;
  return std::string();
}

}  // namespace qx
