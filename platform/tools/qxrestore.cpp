// qxrestore: gives back what a job backed up, as tar -x gives back what
// tar -c archived.
//   qxrestore --job JOB [--path PATH]... DIR
//                          writes the items of job JOB (those at or beneath
//                          each PATH, when given) into the folder DIR, made
//                          when missing; each keeps its whole path beneath
//                          DIR without its leading "/"
//   qxrestore --help       this usage, and the platform root it uses
// Each item is restored by the copy qxdump --job counts it by: a job run
// again after a kill is restored as it ended. Regular files keep their
// holes; folders, symbolic links, hard links (names of one file in the
// tree, one file again), FIFOs and, for root, devices come back with their
// modes and times (folders' last, once their contents are in place), and
// with their owner and group when root restores (numeric ids); otherwise
// the restorer owns them and set-id bits are dropped, as tar does. A dump
// sent through a pipe (an item of a FIFO's mode that carries data) comes
// back as the file of its data: a PostgreSQL dump as pg_restore reads it.
// Every name is made beneath DIR's descriptor, never through a link in it
// (qx/restore_target.h); symbolic links are made last. An item that cannot
// be restored (the archive holds it cut short, damaged or as failed, or its
// name cannot be made) is named with why, and the others are restored.
// Exit status: 0 when every item was restored, 1 when some were not (each
// named), 2 when none was or the restore could not start (a bad command
// line, a root refused, a job without archive files).

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qx/archive.h"
#include "qx/archive_items.h"
#include "qx/files.h"
#include "qx/journal.h"
#include "qx/platform.h"
#include "qx/restore_target.h"
#include "qx/strings.h"
#include "qx/tree_compare.h"
#include "qxdump.h"

namespace {

const char kUsage[] =
    "usage: qxrestore --job JOB [--path PATH]... DIR\n"
    "         writes what job JOB backed up (only what is at or beneath each PATH, when given) into the\n"
    "         folder DIR, made when missing; items keep their whole path beneath DIR, without its leading /\n"
    "       qxrestore --help   this usage\n";

int badCommandLine(const std::string& why) {
  fprintf(stderr, "qxrestore: %s\n%s", why.c_str(), kUsage);
  return 2;
}

unsigned long long ull(uint64_t n) { return static_cast<unsigned long long>(n); }

uint32_t be32(const std::string& bytes, size_t at) {
  if (at + 4 > bytes.size()) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Where the header keeps what tells the names of one file apart from
// another's (device and inode), and a device's number.
constexpr size_t kHeaderDev = 0x2C, kHeaderInoHigh = 0x68, kHeaderInoLow = 0x74, kHeaderRdev = 0x70;

// The name an item is restored at beneath the target: its path without the
// leading "/", empty components dropped. False for a path with a "." or
// ".." component: it could lead elsewhere, and a backup never names one.
bool restoredName(const std::string& path, std::string& name) {
  name.clear();
  for (size_t at = 0; at < path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") return false;
    if (!name.empty()) name += '/';
    name += part;
  }
  return true;
}

size_t depthOf(const std::string& name) { return static_cast<size_t>(std::count(name.begin(), name.end(), '/')); }

std::string megabytes(uint64_t bytes) { return qxdump::megabytes(bytes); }

class Restore {
 public:
  Restore(qx::RestoreTarget& target, std::vector<std::string> paths, const std::string& shownTarget)
      : m_target(target), m_paths(std::move(paths)), m_shownTarget(shownTarget),
        m_terminal(isatty(STDOUT_FILENO) != 0), m_root(geteuid() == 0), m_start(Clock::now()),
        m_nextShow(m_start + std::chrono::milliseconds(m_terminal ? 250 : 10000)) {}

  void contents(const qx::ArchiveItem& item, bool onlyCopy, uint64_t offset, const char* bytes, uint64_t length);
  void copy(qx::ArchiveItem& item, qx::CopyVerdict verdict);
  // Links, then folders' modes and times, deepest first.
  void finish();
  int summary(uint64_t jobId, const std::vector<std::string>& problems);

 private:
  using Clock = std::chrono::steady_clock;
  // A regular file being written, by the item's place among those read.
  struct Writing {
    int fd = -1;
    std::string name;   // the name written: the item's, or a temporary beside it
    uint64_t end = 0;   // the end of its last data written
    bool skip = false;  // not written here: not asked for, or another name of a file restored
    std::string error;  // why it could not be written
  };
  struct Deferred {
    std::string name;
    std::string target;  // a link's
    qx::RestoredAttributes attributes;
  };

  bool selected(const std::string& path) const {
    if (m_paths.empty()) return true;
    for (const std::string& p : m_paths)
      if (p == "/" || path == p || (path.size() > p.size() && path.compare(0, p.size(), p) == 0 && path[p.size()] == '/'))
        return true;
    return false;
  }
  qx::RestoredAttributes attributesOf(const qx::ArchiveItem& item) const {
    qx::RestoredAttributes a;
    a.mode = static_cast<mode_t>(item.mode & 07777);
    if (!m_root) a.mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    a.setOwner = m_root;
    a.uid = static_cast<uid_t>(item.uid);
    a.gid = static_cast<gid_t>(item.gid);
    a.atime = item.atime;
    a.mtime = static_cast<int64_t>(item.mtime);
    return a;
  }
  // The key of the file whose names a hard-linked item is one of; "" for an
  // item that is the only name of its file.
  static std::string fileKey(const qx::ArchiveItem& item) {
    if (item.nlink < 2 || !S_ISREG(item.mode)) return std::string();
    return std::to_string(be32(item.header, kHeaderDev)) + ":" +
           std::to_string((uint64_t(be32(item.header, kHeaderInoHigh)) << 32) | be32(item.header, kHeaderInoLow));
  }
  void notRestored(const std::string& path, const std::string& why) {
    ++m_failed;
    clearLine();
    fprintf(stderr, "qxrestore: %s: not restored: %s\n", qxdump::shownName(path).c_str(), why.c_str());
  }
  void drop(Writing& w) {
    if (w.fd >= 0) qx::RestoreTarget::abandonFile(w.fd);
    w.fd = -1;
    if (!w.name.empty()) m_target.removeEntry(w.name);
    w.name.clear();
  }
  void restored() {
    ++m_restored;
    progress();
  }
  void progress() {
    if ((++m_ticks & 255) != 0) return;
    const Clock::time_point now = Clock::now();
    if (now < m_nextShow) return;
    m_nextShow = now + std::chrono::milliseconds(m_terminal ? 250 : 10000);
    const std::string text = std::to_string(m_restored) + " items, " + megabytes(m_bytes) + " restored";
    if (m_terminal) {
      printf("\r  %-100s", text.c_str());
      m_lineShown = true;
    } else {
      printf("  %s\n", text.c_str());
    }
    fflush(stdout);
  }
  void clearLine() {
    if (!m_lineShown) return;
    printf("\r%-102s\r", "");
    fflush(stdout);
    m_lineShown = false;
  }

  qx::RestoreTarget& m_target;
  std::vector<std::string> m_paths;
  std::string m_shownTarget;
  bool m_terminal, m_root;
  Clock::time_point m_start, m_nextShow;
  uint64_t m_ticks = 0;
  bool m_lineShown = false;

  std::unordered_map<uint64_t, Writing> m_writing;
  std::unordered_map<std::string, std::string> m_files;  // file key -> the name it was restored at
  std::vector<Deferred> m_links, m_folders;
  uint64_t m_selected = 0, m_restored = 0, m_failed = 0;
  uint64_t m_regular = 0, m_folderCount = 0, m_linkCount = 0, m_hardLinks = 0, m_special = 0;
  uint64_t m_bytes = 0, m_holeBytes = 0;
};

void Restore::contents(const qx::ArchiveItem& item, bool onlyCopy, uint64_t offset, const char* bytes,
                       uint64_t length) {
  // A dump sent through a pipe is an item of a FIFO's mode with data: it
  // comes back as the file of its data (a PostgreSQL dump as the file
  // pg_restore reads).
  if (!S_ISREG(item.mode) && !S_ISFIFO(item.mode)) return;
  auto found = m_writing.find(item.index);
  if (found == m_writing.end()) {
    Writing w;
    std::string name;
    const std::string path = item.path();
    // What is not restored here is named, or passed over, once the item is
    // over.
    if (!selected(path) || !restoredName(path, name) || name.empty() || m_files.count(fileKey(item)) != 0) {
      w.skip = true;
    } else {
      // A copy of an item sent more than once is written aside, and put in
      // place only if it is the copy the item is judged by.
      const size_t slash = name.rfind('/');
      if (!onlyCopy)
        name = (slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) + ".qxrestore." +
               std::to_string(item.index);
      const int rc = m_target.createFile(name, static_cast<mode_t>(item.mode), w.fd);
      if (rc != 0)
        w.error = std::string("cannot be made: ") + strerror(-rc);
      else
        w.name = name;
    }
    found = m_writing.emplace(item.index, w).first;
  }
  Writing& w = found->second;
  if (w.skip || !w.error.empty() || bytes == nullptr) return;
  const int rc = qx::RestoreTarget::writeAt(w.fd, offset, bytes, length);
  if (rc != 0) {
    drop(w);
    w.error = std::string("cannot be written: ") + strerror(-rc);
    return;
  }
  w.end = std::max(w.end, offset + length);
  m_bytes += length;
  progress();
}

void Restore::copy(qx::ArchiveItem& item, qx::CopyVerdict verdict) {
  Writing w;
  const auto found = m_writing.find(item.index);
  if (found != m_writing.end()) {
    w = found->second;
    m_writing.erase(found);
  }
  const std::string path = item.path();
  // Copies a later run replaced, or sent again, are not what the job holds;
  // neither are the views a volume publishes beside its items.
  if (verdict != qx::CopyVerdict::kJudged || item.headerOnly || (item.platformFlags & qx::kItemPseudo) != 0 ||
      !selected(path)) {
    drop(w);
    return;
  }
  std::string name;
  if (!restoredName(path, name)) {
    drop(w);
    ++m_selected;
    return notRestored(path, "its name holds a '.' or '..' component, which could lead outside the target");
  }
  if (name.empty()) return;  // the target itself stands for "/"
  ++m_selected;
  if (item.cutShort()) {
    drop(w);
    return notRestored(path, "the archive holds it cut short: its sending stopped before its end record");
  }
  if (item.endType == qx::kItemEndFailed) {
    drop(w);
    return notRestored(path, "the job could not back it up: the archive holds it as failed");
  }
  if (!w.error.empty()) return notRestored(path, w.error);
  const qx::RestoredAttributes attributes = attributesOf(item);
  int rc = 0;
  if (S_ISREG(item.mode) || (S_ISFIFO(item.mode) && item.contentSize != 0)) {
    const std::string key = fileKey(item);
    const auto same = key.empty() ? m_files.end() : m_files.find(key);
    if (same != m_files.end()) {
      drop(w);
      rc = m_target.makeHardLink(same->second, name);
      if (rc != 0) return notRestored(path, "cannot be made a hard link of " + qxdump::shownName("/" + same->second) +
                                                ": " + strerror(-rc));
      ++m_hardLinks;
      return restored();
    }
    const bool carriesNothing = item.hardLinked() && item.dataBytes == 0 && item.holes.empty();
    if (carriesNothing && item.size != 0) {
      drop(w);
      return notRestored(path, "its data is archived with another name of the same file, which was not restored");
    }
    if ((item.platformFlags & qx::kItemPerFileWriter) != 0 && !carriesNothing && item.contentSize != item.size) {
      drop(w);
      return notRestored(path, "damaged in the archive: it holds " + std::to_string(item.contentSize) +
                                   " bytes of its contents, its size is " + std::to_string(item.size));
    }
    if (w.fd < 0) {
      rc = m_target.createFile(name, static_cast<mode_t>(item.mode), w.fd);
      if (rc != 0) return notRestored(path, std::string("cannot be made: ") + strerror(-rc));
      w.name = name;
    }
    rc = qx::RestoreTarget::finishFile(w.fd, item.contentSize, w.end, attributes);
    w.fd = -1;
    if (rc == 0 && w.name != name) rc = m_target.renameEntry(w.name, name);
    if (rc != 0) {
      drop(w);
      return notRestored(path, std::string("cannot be given its size, owner, mode or times: ") + strerror(-rc));
    }
    if (!key.empty()) m_files[key] = name;
    ++m_regular;
    m_holeBytes += item.holeBytes();
    return restored();
  }
  drop(w);
  if (S_ISDIR(item.mode)) {
    rc = m_target.makeFolder(name);
    if (rc != 0) return notRestored(path, std::string("cannot be made: ") + strerror(-rc));
    m_folders.push_back({name, std::string(), attributes});
    ++m_folderCount;
    return restored();
  }
  if (S_ISLNK(item.mode)) {
    // The target as the item's data says it, else as its end record does.
    std::string target = item.dataBytes != 0 ? item.data.substr(0, item.data.find('\0')) : item.endText;
    if (target.empty()) return notRestored(path, "the archive holds no target of the link");
    m_links.push_back({name, target, attributes});
    return;  // made last, and counted then
  }
  if (S_ISFIFO(item.mode) || S_ISCHR(item.mode) || S_ISBLK(item.mode)) {
    rc = m_target.makeSpecial(name, static_cast<mode_t>(item.mode), static_cast<dev_t>(be32(item.header, kHeaderRdev)));
    if (rc == 0) rc = m_target.setAttributes(name, attributes);
    if (rc != 0) return notRestored(path, std::string("cannot be made: ") + strerror(-rc));
    ++m_special;
    return restored();
  }
  --m_selected;  // a socket: the engine never sends one
}

void Restore::finish() {
  for (auto& open : m_writing) drop(open.second);
  m_writing.clear();
  // Links last, as tar makes them: no name made after them could pass
  // through one (none does anyway: no call follows a link).
  for (const Deferred& link : m_links) {
    int rc = m_target.makeSymlink(link.name, link.target);
    if (rc == 0) rc = m_target.setAttributes(link.name, link.attributes);
    if (rc != 0) {
      notRestored("/" + link.name, std::string("cannot be made: ") + strerror(-rc));
      continue;
    }
    ++m_linkCount;
    restored();
  }
  // Folders once their contents are in place, deepest first: each keeps its
  // time, and a folder without write permission is one no more.
  std::stable_sort(m_folders.begin(), m_folders.end(),
                   [](const Deferred& a, const Deferred& b) { return depthOf(a.name) > depthOf(b.name); });
  for (const Deferred& folder : m_folders) {
    const int rc = m_target.setAttributes(folder.name, folder.attributes);
    if (rc != 0) {
      notRestored("/" + folder.name, std::string("cannot be given its owner, mode or times: ") + strerror(-rc));
      --m_restored;
    }
  }
  clearLine();
}

int Restore::summary(uint64_t jobId, const std::vector<std::string>& problems) {
  size_t shown = 0;
  for (const std::string& problem : problems) {
    // Items cut short are named above, each.
    if (problem.find(" has no end record") != std::string::npos) continue;
    ++shown;
    fprintf(stderr, "qxrestore: the archive of job %llu is damaged: %s\n", ull(jobId), qxdump::shownText(problem).c_str());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
  using qxdump::counted;
  printf("restored %llu of the %s of job %llu into %s in %.1f s: %s (%s of data, %s of holes kept as holes), %s, %s, "
         "%s, %s; %llu not restored\n",
         ull(m_restored), counted(m_selected, "item", "items").c_str(), ull(jobId), m_shownTarget.c_str(), seconds,
         counted(m_regular, "file", "files").c_str(), megabytes(m_bytes).c_str(), megabytes(m_holeBytes).c_str(),
         counted(m_hardLinks, "hard link", "hard links").c_str(), counted(m_folderCount, "folder", "folders").c_str(),
         counted(m_linkCount, "symbolic link", "symbolic links").c_str(),
         counted(m_special, "FIFO or device", "FIFOs and devices").c_str(), ull(m_failed));
  if (m_selected == 0) {
    fprintf(stderr, "qxrestore: job %llu holds no item%s: nothing restored\n", ull(jobId),
            m_paths.empty() ? "" : " at the paths given");
    return 2;
  }
  if (m_restored == 0) return 2;
  return m_failed != 0 || shown != 0 ? 1 : 0;
}

// The physical path `path` names once made: its folder's, with its last
// name. "" when that folder is not there.
std::string physicalOf(const std::string& path) {
  char real[PATH_MAX];
  if (realpath_utf(path.c_str(), real) != nullptr) return real;
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (realpath_utf(folder.c_str(), real) == nullptr) return std::string();
  const std::string base(real);
  return (base == "/" ? "" : base) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    fputs(kUsage, stdout);
    fputs(qx::platformRootUsage().c_str(), stdout);
    return 0;
  }
  bool haveJob = false;
  uint64_t jobId = 0;
  std::vector<std::string> paths;
  std::string dir;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--job" || word == "--path") {
      if (i + 1 >= args.size()) return badCommandLine(word + " needs a value");
      const std::string& value = args[++i];
      if (word == "--path") {
        if (value.empty() || value[0] != '/')
          return badCommandLine("--path takes an absolute path as the job backed it up, not '" +
                                escapeForTerminal(value) + "'");
        std::string trimmed = value;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        paths.push_back(trimmed);
        continue;
      }
      if (haveJob) return badCommandLine("one --job only");
      if (value.empty() || value.size() > 20 || value.find_first_not_of("0123456789") != std::string::npos)
        return badCommandLine("a job is a whole number from 0, not '" + escapeForTerminal(value) + "'");
      errno = 0;
      jobId = strtoull(value.c_str(), nullptr, 10);
      if (errno != 0) return badCommandLine("a job is a whole number from 0, not '" + escapeForTerminal(value) + "'");
      haveJob = true;
    } else if (word == "--help" || word == "-h") {
      return badCommandLine("--help takes nothing else");
    } else if (word.size() > 1 && word[0] == '-') {
      return badCommandLine("unknown option " + escapeForTerminal(word));
    } else if (!dir.empty()) {
      return badCommandLine("one folder to restore into only, not also '" + escapeForTerminal(word) + "'");
    } else {
      dir = word;
    }
  }
  if (!haveJob) return badCommandLine("--job JOB is needed: which job to restore");
  if (dir.empty()) return badCommandLine("no folder named to restore into");

  // The root as every program takes it, and what the restore reads there:
  // the job's archive files and its journal (which tells its runs).
  qxdump::CatalogRead catalog;
  std::string refused = qxdump::rootRefusal();
  if (refused.empty()) refused = qxdump::archiveFilesRefusal(qx::archiveCatalogPath(), true, jobId, &catalog);
  if (refused.empty()) refused = qxdump::storeEntryRefusal(qx::jobDirectory(jobId) + "/journal", false);
  if (!refused.empty()) {
    fprintf(stderr, "qxrestore: %s\n", escapeForTerminal(refused).c_str());
    return 2;
  }
  if (catalog.entries.empty()) {
    fprintf(stderr, "qxrestore: job %llu has no archive file under %s: nothing to restore (the jobs with archive "
                    "files: qxdump --catalog)\n",
            ull(jobId), qxdump::shownName(qx::platformRoot()).c_str());
    return 2;
  }
  // A restore changes nothing in the root.
  const std::string physical = physicalOf(dir);
  char rootReal[PATH_MAX];
  if (realpath_utf(qx::platformRoot().c_str(), rootReal) != nullptr && !physical.empty()) {
    const std::string root(rootReal);
    if (physical == root || (physical.size() > root.size() && physical.compare(0, root.size(), root) == 0 &&
                             physical[root.size()] == '/')) {
      fprintf(stderr, "qxrestore: %s is inside the platform root %s: a restore changes nothing there; name a "
                      "folder outside it\n",
              qxdump::shownName(dir).c_str(), qxdump::shownName(root).c_str());
      return 2;
    }
  }
  qx::RestoreTarget target;
  bool made = false;
  const int rc = target.hold(dir, made);
  if (rc != 0) {
    fprintf(stderr, "qxrestore: cannot %s %s: %s\n", rc == -ENOENT ? "make" : "hold the folder",
            qxdump::shownName(dir).c_str(),
            rc == -ELOOP ? "it is a symbolic link, or a link on its way is not one this user may follow; name the "
                           "folder itself"
                         : strerror(-rc));
    return 2;
  }

  Restore restore(target, paths, qxdump::shownName(dir));
  std::vector<std::string> problems;
  const bool read = qx::readJobItemContents(
      jobId,
      [&restore](const qx::ArchiveItem& item, bool only, uint64_t offset, const char* bytes, uint64_t length) {
        restore.contents(item, only, offset, bytes, length);
      },
      [&restore](qx::ArchiveItem& item, qx::CopyVerdict verdict) { restore.copy(item, verdict); }, problems);
  if (!read) {
    fprintf(stderr, "qxrestore: cannot read %s\n", qxdump::shownName(qx::archiveCatalogPath()).c_str());
    return 2;
  }
  restore.finish();
  return restore.summary(jobId, problems);
}
