// Items of a job compared with the tree they were backed up from.

#include "qx/tree_compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <functional>
#include <unordered_map>
#include <utility>

#include "archive_internal.h"
#include "qx/archive.h"
#include "qx/files.h"
#include "qx/frame.h"
#include "qx/name_trust.h"
#include "qx/tree_walk.h"

namespace qx {

namespace {

std::function<void(const std::string&)>& compareHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

bool under(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// The folder `path` (absolute) names, opened from "/" one name at a time
// as a folder and never through a link (O_PATH): its descriptor, or -errno
// (-ENOTDIR where a link or anything but a folder stands on the way).
int openFolderPath(const std::string& path) {
  OpenCheck folder = OpenCheck::of(S_IFDIR);
  folder.blocking = OpenCheck::Blocking::kNever;
  int at = openBeneath(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0, folder);
  for (size_t begin = 1; at >= 0 && begin < path.size();) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(begin, end - begin);
    begin = end + 1;
    if (name.empty() || name == ".") continue;
    // A name is taken whole: a NUL inside it would cut it short ("..\0").
    if (name == ".." || name.find('\0') != std::string::npos) {
      ::close(at);
      return -EINVAL;
    }
    const int next = openBeneath(at, name.c_str(), O_PATH | O_DIRECTORY, 0, folder);
    ::close(at);
    at = next == -ELOOP ? -ENOTDIR : next;
  }
  return at;
}

// What stands where a regular file was looked at, when an open found
// another item (openBeneath's -errno), for a finding.
std::string replacedBy(int rc, const struct stat& now) {
  if (rc == -ELOOP) return "a symbolic link stands there now (not followed)";
  if (rc == -ENOENT) return "it is gone";
  if (rc != -ESTALE && rc != -EISDIR && rc != -EINVAL) return std::string();
  switch (now.st_mode & S_IFMT) {
    case S_IFIFO: return "a named pipe stands there now (not opened to wait on)";
    case S_IFDIR: return "a folder stands there now";
    case S_IFLNK: return "a symbolic link stands there now (not followed)";
    case S_IFSOCK: return "a socket stands there now";
    case S_IFCHR:
    case S_IFBLK: return "a device stands there now (not read)";
    default: return "another file stands there now";
  }
}

// Compares `length` bytes of the file from `offset` with `expected`, or with
// zero bytes when `expected` is null. -1 when they match, else the offset of
// the first difference; -2 when the file cannot be read there.
int64_t compareRange(int fd, uint64_t offset, uint64_t length, const char* expected) {
  char buffer[1 << 16];
  const uint64_t end = offset + length;
  uint64_t at = offset;
  while (at < end) {
    uint64_t stop = end;
    if (expected == nullptr) {
      // Zeros are expected: the file's own holes need no reading. Only the
      // stretches the file system says hold data are read.
      const off_t data = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
      if (data < 0 && errno == ENXIO) return -1;  // no data from here on
      if (data >= 0) {
        if (static_cast<uint64_t>(data) >= end) return -1;
        at = static_cast<uint64_t>(data);
        const off_t hole = lseek(fd, static_cast<off_t>(at), SEEK_HOLE);
        if (hole >= 0 && static_cast<uint64_t>(hole) < end) stop = static_cast<uint64_t>(hole);
      }
    }
    while (at < stop) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, stop - at));
      const ssize_t got = pread(fd, buffer, want, static_cast<off_t>(at));
      if (got <= 0) return -2;
      for (ssize_t i = 0; i < got; ++i) {
        const char wanted = expected != nullptr ? expected[at - offset + static_cast<uint64_t>(i)] : '\0';
        if (buffer[i] != wanted) return static_cast<int64_t>(at + static_cast<uint64_t>(i));
      }
      at += static_cast<uint64_t>(got);
    }
  }
  return -1;
}

// The differences between one entry of the tree and its item.
// The regular file `name` in the folder open on `folder`, looked at as
// `looked`, compared with the contents of `item`; `path` names it in what
// differs. It is opened without following a link and without waiting, and
// compared only when it is the file looked at: whatever stands there
// instead (a pipe, a link, another file) is named, never read or followed.
std::string compareContents(const ArchiveItem& item, int folder, const std::string& name, const struct stat& looked,
                            const std::string& path) {
  if (item.dataBytes != item.data.size()) return path + ": the item was read without its data";
  if (item.contentSize != static_cast<uint64_t>(looked.st_size))
    return path + ": contents of " + std::to_string(item.contentSize) + " bytes, file has " +
           std::to_string(looked.st_size);
  OpenCheck check = OpenCheck::sameAsLooked(looked);
  check.blocking = OpenCheck::Blocking::kNever;
  if (compareHook()) compareHook()(path);
  const int fd = openBeneath(folder, name.c_str(), O_RDONLY, 0, check);
  if (fd < 0) {
    struct stat now = {};
    if (fstatat_utf(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) now.st_mode = 0;
    const std::string instead = replacedBy(fd, now);
    if (!instead.empty()) return path + ": replaced while compared: " + instead;
    return path + ": cannot be read (" + strerror(-fd) + ")";
  }
  std::string difference;
  uint64_t at = 0;     // offset in the contents
  size_t taken = 0;    // bytes of item.data compared
  auto compare = [&](uint64_t length, const char* expected) {
    if (!difference.empty() || length == 0) return;
    const int64_t wrong = compareRange(fd, at, length, expected);
    if (wrong == -2) difference = path + ": cannot be read at " + std::to_string(at);
    if (wrong >= 0) difference = path + ": data differs from the file's contents at " + std::to_string(wrong);
    at += length;
  };
  for (const auto& hole : item.holes) {
    const uint64_t before = hole.first - at;
    compare(before, item.data.data() + taken);
    taken += static_cast<size_t>(before);
    compare(hole.second, nullptr);
  }
  compare(item.data.size() - taken, item.data.data() + taken);
  ::close(fd);
  return difference;
}

// The differences between one entry of the tree, `name` in the folder open
// on `folder` looked at as `st`, and its item.
void compareEntry(int folder, const std::string& name, const std::string& path, const struct stat& st,
                  const ArchiveItem& item, std::vector<std::string>& out) {
  auto differ = [&](const char* what, unsigned long long want, unsigned long long got,
                    std::string (*shown)(unsigned long long)) {
    if (want != got) out.push_back(path + ": " + what + " " + shown(got) + ", file has " + shown(want));
  };
  auto decimal = [](unsigned long long n) { return std::to_string(n); };
  auto octal = [](unsigned long long n) {
    char text[32];
    snprintf(text, sizeof text, "0%llo", n);
    return std::string(text);
  };
  auto utc = [](unsigned long long seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    char text[64];
    if (gmtime_r(&t, &parts) == nullptr || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
      return std::to_string(seconds);
    return std::string(text);
  };
  if (item.endType != kItemEnd) out.push_back(path + ": item not ended as backed up");
  differ("mode", st.st_mode, item.mode, octal);
  differ("owner", st.st_uid, item.uid, decimal);
  differ("group", st.st_gid, item.gid, decimal);
  differ("modification time", static_cast<unsigned long long>(st.st_mtime), item.mtime, utc);
  // Contents and link targets are compared only between entries of one
  // kind: another kind at the name is the mode line's finding, and a
  // file's data is no link's target.
  const bool sameKind = (st.st_mode & S_IFMT) == (item.mode & S_IFMT);
  if (sameKind && S_ISREG(st.st_mode)) {
    differ("size", static_cast<unsigned long long>(st.st_size), item.size, decimal);
    const std::string difference = compareContents(item, folder, name, st, path);
    if (!difference.empty()) out.push_back(difference);
    for (const auto& hole : item.holes)
      if (hole.first + hole.second > static_cast<uint64_t>(st.st_size))
        out.push_back(path + ": hole at " + std::to_string(hole.first) + " runs past the end");
  } else if (sameKind && S_ISLNK(st.st_mode)) {
    // The target is archived as the item's data (with its NUL) and as its
    // end record's text (unless that is its hard-link group's): each copy
    // sent must be the link's.
    char buffer[4096];
    const ssize_t length = readlinkat_utf(folder, name.c_str(), buffer, sizeof buffer);
    const std::string target = length < 0 ? std::string() : std::string(buffer, static_cast<size_t>(length));
    std::vector<std::string> sent;
    if (item.dataBytes != 0) sent.push_back(item.data.substr(0, item.data.find('\0')));
    if (!item.endText.empty() && !item.hardLinked()) sent.push_back(item.endText);
    if (sent.empty()) sent.push_back(std::string());
    for (const std::string& archived : sent)
      if (archived != target) out.push_back(path + ": link target '" + archived + "', link has '" + target + "'");
  }
}

// The folder that holds `path` and the entry's name in it ("" for "/").
void splitPath(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.rfind('/');
  folder = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void setTreeCompareHookForTests(std::function<void(const std::string& path)> hook) {
  compareHook() = std::move(hook);
}

std::string compareItemWithFile(const ArchiveItem& item, const std::string& path) {
  std::string folderPath, name;
  splitPath(path, folderPath, name);
  if (path.empty() || path[0] != '/' || name.empty() || name == "." || name == ".." ||
      name.find('\0') != std::string::npos)
    return path + ": cannot be read (" + strerror(EINVAL) + ")";
  const int folder = openFolderPath(folderPath);
  if (folder < 0) return path + ": cannot be read (" + strerror(-folder) + ")";
  struct stat st;
  std::string difference;
  if (fstatat_utf(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    difference = path + ": cannot be read (" + strerror(errno) + ")";
  else if (!S_ISREG(st.st_mode))
    difference = path + ": replaced while compared: " + replacedBy(-EINVAL, st);
  else
    difference = compareContents(item, folder, name, st, path);
  ::close(folder);
  return difference;
}

TreeComparison::TreeComparison(const std::string& source) : m_source(source) {}

TreeComparison::~TreeComparison() {
  if (m_folder >= 0) ::close(m_folder);
}

int TreeComparison::folderOf(const std::string& path, std::string& name) {
  std::string folderPath;
  splitPath(path, folderPath, name);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return -EINVAL;
  if (m_folder >= 0 && folderPath == m_folderPath) return m_folder;
  if (m_folder >= 0) ::close(m_folder);
  m_folderPath = folderPath;
  m_folder = openFolderPath(folderPath);
  return m_folder;
}
void TreeComparison::take(const ArchiveItem& item) {
  const std::string path = item.path();
  if (!under(path, m_source)) return;
  ++m_itemsInTree;
  if (!m_seen.insert(path).second) {
    m_differences.push_back(path + ": sent more than once");
    return;
  }
  // Looked at and opened beneath the folder that holds it, never through a
  // link. An item whose entry is gone, or stands beyond a link or a name
  // that is none, is reported by finish as naming no entry.
  std::string name;
  const int folder = folderOf(path, name);
  struct stat st;
  if (folder >= 0 && fstatat_utf(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    compareEntry(folder, name, path, st, item, m_differences);
}

void TreeComparison::takeAgain(const ArchiveItem& item) {
  const std::string path = item.path();
  if (!under(path, m_source)) return;
  ++m_itemsInTree;
  m_differences.push_back(path + ": sent more than once");
}

std::vector<std::string> TreeComparison::finish(const std::function<void(uint64_t entries)>& onEntry) {
  std::vector<std::string> out = m_differences;
  std::set<std::string> entries;
  // The tree as the scan walks it: the platform root inside it is left out.
  const TreeWalk::Visit visit = [&](const std::string& path, const struct stat& st) {
    entries.insert(path);
    if (onEntry) onEntry(entries.size());
    if (m_seen.count(path) != 0) return true;
    if (S_ISSOCK(st.st_mode))
      ++m_socketsSkipped;  // the engine never backs a socket up
    else
      out.push_back(path + ": no item");
    return true;
  };
  TreeWalk walk(visit, true);
  const bool walked = walk.run(m_source);
  // Each folder that could not be read is named itself: what it holds is
  // neither found missing nor compared.
  for (const auto& folder : walk.unreadableNamed())
    out.push_back(folder.first + ": folder cannot be read whole (" + strerror(folder.second) + ")");
  if (walk.unreadable() > walk.unreadableNamed().size())
    out.push_back(m_source + ": cannot walk the whole tree (" +
                  std::to_string(walk.unreadable() - walk.unreadableNamed().size()) +
                  " more folders cannot be read whole)");
  if (!walked)
    out.push_back(m_source + ": cannot walk the whole tree" + (walk.error().empty() ? "" : " (" + walk.error() + ")"));
  for (const std::string& name : m_seen)
    if (entries.count(name) == 0) out.push_back(name + ": item for no entry of the tree");
  return out;
}

std::vector<std::string> compareTree(const std::string& source, const std::vector<ArchiveItem>& items) {
  TreeComparison comparison(source);
  for (const ArchiveItem& item : items) comparison.take(item);
  return comparison.finish();
}

bool readJobArchiveItems(uint64_t jobId, bool keepData, const std::function<void(ArchiveItem&)>& onItem,
                         std::vector<std::string>& problems) {
  std::vector<ArchiveCatalogEntry> entries;
  if (!readArchiveCatalogOfJob(jobId, entries)) return false;
  ArchiveItemReader reader([&onItem](ArchiveItem& item) { onItem(item); }, keepData);
  for (const ArchiveCatalogEntry& entry : entries) {
    if (entry.jobId != jobId) continue;
    const std::string path = archiveFilePath(entry.archiveId);
    const ArchiveFileStatus status = archive_detail::readArchiveFile(
        entry, path, nullptr, [&reader](const QxFrame& frame) { reader.take(frame); });
    if (!status.damage.empty()) problems.push_back(path + ": " + status.damage);
  }
  reader.finish();
  for (const std::string& problem : reader.problems()) problems.push_back(problem);
  return true;
}

namespace {

// readJobItemCopies: the files read twice, first to learn every copy.
bool readCopies(uint64_t jobId, bool keepData, const std::function<void(ArchiveItem&, CopyVerdict)>& onCopy,
                std::vector<std::string>& problems, const std::function<void(uint64_t)>& onCounted = nullptr) {
  const archive_detail::JobRuns runs(jobId);
  archive_detail::JobCopies copies;
  std::vector<std::string> damage;
  std::vector<ArchiveCatalogEntry> entries;
  if (!readArchiveCatalogOfJob(jobId, entries)) return false;
  // The first reading only learns every copy of every item.
  uint64_t counted = 0;
  archive_detail::readJobFiles(
      entries, false, runs,
      [&](ArchiveItem& item, uint32_t run) {
        copies.add(item, run);
        ++counted;
      },
      [](const ArchiveCatalogEntry&, ArchiveFileStatus&) {}, damage);
  if (onCounted) onCounted(counted);
  std::vector<std::string> cut;
  const auto onItem = [&](ArchiveItem& item, uint32_t) {
    const CopyVerdict verdict = copies.judge(item);
    if (item.cutShort() && (verdict == CopyVerdict::kJudged || verdict == CopyVerdict::kCutShort))
      cut.push_back("pid " + std::to_string(item.pid) + ": item " + item.name + " has no end record");
    onCopy(item, verdict);
  };
  const auto onFile = [&problems](const ArchiveCatalogEntry& entry, ArchiveFileStatus& status) {
    if (!status.damage.empty()) problems.push_back(archiveFilePath(entry.archiveId) + ": " + status.damage);
  };
  archive_detail::readJobFiles(entries, keepData, runs, onItem, onFile, damage);
  problems.insert(problems.end(), damage.begin(), damage.end());
  problems.insert(problems.end(), cut.begin(), cut.end());
  return true;
}

}  // namespace

bool readJobItemCopies(uint64_t jobId, bool keepData, const std::function<void(ArchiveItem&, CopyVerdict)>& onCopy,
                       std::vector<std::string>& problems) {
  return readCopies(jobId, keepData, onCopy, problems);
}

bool readJobItemCopies(uint64_t jobId, bool keepData, const std::function<void(ArchiveItem&, CopyVerdict)>& onCopy,
                       std::vector<std::string>& problems, const std::function<void(uint64_t copies)>& onCounted) {
  return readCopies(jobId, keepData, onCopy, problems, onCounted);
}

}  // namespace qx
