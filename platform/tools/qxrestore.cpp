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
// Every name is made beneath DIR's descriptor, never through a link in it,
// with every folder from "/" to DIR judged and held, and only in folders
// no other account may write but as the archive gives them that folder (a
// restore before made it theirs: a restore runs again into the folder it
// restored into), DIR first (qx/restore_target.h); a name already holding
// the file it is to name is left, and one replaced is replaced in one
// rename, never removed first; symbolic links are made last. An item that
// cannot be restored (the archive holds it cut short, damaged or as
// failed, its name holds a NUL byte or an empty, "." or ".." component, or
// it cannot be made) is named with why, and the others are restored. A
// full or read-only file system, or an interrupt, stops the restore, said
// once; the folders made still get their owners, modes and times.
// Exit status: 0 when every item was restored, 1 when some were not (each
// named), DIR or a folder above it was moved meanwhile, or the job did not
// succeed (it FAILED, has not ended, or completed with errors: its archive
// holds part of its tree), 2 when none was or the restore could not start
// (a bad command line, a root or DIR refused, a job without archive
// files), 130 after an interrupt.

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qx/archive.h"
#include "qx/archive_items.h"
#include "qx/files.h"
#include "qx/journal.h"
#include "qx/platform.h"
#include "qx/restore_target.h"
#include "qx/store_door.h"
#include "qx/strings.h"
#include "qx/tree_compare.h"
#include "qxdump.h"
#include "qxrestore_outcome.h"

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
// leading "/" (and a folder's trailing one). Null, or why the path is not
// restored: a NUL byte, or an empty, "." or ".." component, could lead
// elsewhere than the name shown, and a backup never names one.
const char* restoredName(const std::string& path, std::string& name) {
  name.clear();
  if (path.find('\0') != std::string::npos)
    return "its name holds a NUL byte, which could lead outside the target";
  size_t from = path.empty() || path[0] != '/' ? 0 : 1;
  size_t end = path.size();
  if (end > from && path[end - 1] == '/') --end;
  for (size_t at = from; at < end;) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos || slash > end) slash = end;
    const char* part = path.data() + at;
    const size_t length = slash - at;
    at = slash + 1;
    if (length == 0) return "its name holds an empty component, which could lead outside the target";
    if (part[0] == '.' && (length == 1 || (length == 2 && part[1] == '.')))
      return "its name holds a '.' or '..' component, which could lead outside the target";
  }
  if (end > from) name.assign(path, from, end - from);
  return nullptr;
}

// Set by SIGINT and SIGTERM: the restore stops where it is.
volatile sig_atomic_t m_bInterrupted = 0;

void onInterrupt(int) { m_bInterrupted = 1; }

// Whether a failure of this kind fails every item after it too: the
// target's file system is full or read-only.
bool stopsAll(int rc) { return rc == -ENOSPC || rc == -EDQUOT || rc == -EROFS; }

std::string megabytes(uint64_t bytes) { return qxdump::megabytes(bytes); }

// What a restore gives the entry of `item`: its owner and group when root
// restores, else set-id bits dropped, as tar does.
qx::RestoredAttributes attributesOf(const qx::ArchiveItem& item, bool root) {
  qx::RestoredAttributes a;
  a.mode = static_cast<mode_t>(item.mode & 07777);
  if (!root) a.mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  a.setOwner = root;
  a.uid = static_cast<uid_t>(item.uid);
  a.gid = static_cast<gid_t>(item.gid);
  a.atime = item.atime;
  a.mtime = static_cast<int64_t>(item.mtime);
  return a;
}

// What the archive gives each folder of a job (the owner, group and mode a
// restore gives it), for the target's judge of a folder other accounts may
// write (qx/restore_target.h): read from the whole archive, data passed
// over, the first time one is asked about, which is when a restore runs
// again where one restored before. By a digest of each folder's name
// beneath the target (128 bits: two names never meet by chance), 32 bytes
// a folder; the last whole copy read stands, a later run's being read
// after an earlier's.
class FolderGifts {
 public:
  FolderGifts(uint64_t jobId, bool root) : m_jobId(jobId), m_root(root) {}

  bool find(const std::string& name, qx::RestoredAttributes& given) {
    if (!m_loaded) load();
    const Gift key = digest(name);
    const auto found = std::lower_bound(m_gifts.begin(), m_gifts.end(), key, before);
    if (found == m_gifts.end() || found->a != key.a || found->b != key.b) return false;
    given.setOwner = m_root;
    given.uid = found->uid;
    given.gid = found->gid;
    given.mode = found->mode;
    return true;
  }

 private:
  struct Gift {
    uint64_t a, b;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  static bool before(const Gift& x, const Gift& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; }
  static Gift digest(const std::string& name) {
    uint64_t fnv = 14695981039346656037ull;
    for (const char c : name) fnv = (fnv ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return Gift{fnv, std::hash<std::string>()(name), 0, 0, 0};
  }
  void load() {
    m_loaded = true;
    std::vector<std::string> problems;  // named by the restore's own reading
    qx::readJobArchiveItems(
        m_jobId, false,
        [this](qx::ArchiveItem& item) {
          std::string name;
          if (!S_ISDIR(item.mode) || item.endType != qx::kItemEnd || item.headerOnly ||
              (item.platformFlags & qx::kItemPseudo) != 0 || restoredName(item.path(), name) != nullptr ||
              name.empty())
            return;
          const qx::RestoredAttributes a = attributesOf(item, m_root);
          Gift gift = digest(name);
          gift.uid = a.uid;
          gift.gid = a.gid;
          gift.mode = a.mode;
          m_gifts.push_back(gift);
        },
        problems);
    std::stable_sort(m_gifts.begin(), m_gifts.end(), before);
    // The last copy of each folder read stands.
    size_t kept = 0;
    for (size_t i = 0; i < m_gifts.size(); ++i) {
      if (kept != 0 && !before(m_gifts[kept - 1], m_gifts[i]))
        m_gifts[kept - 1] = m_gifts[i];
      else
        m_gifts[kept++] = m_gifts[i];
    }
    m_gifts.resize(kept);
    m_gifts.shrink_to_fit();
  }

  uint64_t m_jobId;
  bool m_root;
  bool m_loaded = false;
  std::vector<Gift> m_gifts;
};

class Restore {
 public:
  Restore(qx::RestoreTarget& target, std::vector<std::string> paths, const std::string& shownTarget)
      : m_target(target), m_paths(std::move(paths)), m_pathTaken(m_paths.size(), false), m_shownTarget(shownTarget),
        m_terminal(isatty(STDOUT_FILENO) != 0), m_root(geteuid() == 0), m_start(Clock::now()),
        m_nextShow(m_start + std::chrono::milliseconds(m_terminal ? 250 : 10000)) {}

  void contents(const qx::ArchiveItem& item, bool firstCopy, uint64_t offset, const char* bytes, uint64_t length);
  // `again`: an earlier copy of the item was handed here as the one it is
  // judged by, and this one replaces it.
  void copy(qx::ArchiveItem& item, qx::CopyVerdict verdict, bool again);
  // The items held back (below) named, links, then folders' modes and
  // times, deepest first.
  void finish();
  // 130 after an interrupt, else 0, 1 or 2 as the usage says.
  int summary(uint64_t jobId, const std::vector<std::string>& problems, const std::string& ownFolderCommand);
  bool restoredNothing() const { return m_restored == 0; }
  // The items of the job taken from its archive (those at the paths given).
  uint64_t selected() const { return m_selected; }
  // The job still runs: the summary says the restore holds what it had
  // archived so far.
  void jobStillRuns() { m_jobRuns = true; }
  // The target, or a folder above it, was moved while the restore ran: the
  // summary says so, and the status is not 0.
  void targetMoved() { m_targetMoved = true; }

 private:
  using Clock = std::chrono::steady_clock;
  // A regular file being written, by the item's place among those read.
  struct Writing {
    int fd = -1;
    std::string name;   // the item's name
    bool named = false;  // made at that name; else made aside, put there once whole
    uint64_t end = 0;   // the end of its last data written
    uint64_t bytes = 0;  // the data written
    bool skip = false;  // not written here: not asked for, or another name of a file restored
    std::string error;  // why it could not be written, with `rc`
    int rc = 0;
  };
  struct Deferred {
    std::string name;
    std::string target;  // a link's
    qx::RestoredAttributes attributes;
    qx::RestoredIdentity id;  // a folder's
    bool made = false;        // a folder the restore made (not one it found)
  };
  // The first name a file of several names was restored at.
  struct Restored {
    std::string name;
    qx::RestoredIdentity id;
  };

  // The path an item stands for, without a copy for the items sent under
  // their own name.
  const std::string& pathOf(const qx::ArchiveItem& item) {
    if ((item.portableFlags & qx::kItemLongPathFlag) == 0) return item.name;
    m_longPath = item.path();
    return m_longPath;
  }
  std::vector<std::pair<uint64_t, Writing>>::iterator writingOf(uint64_t index) {
    auto found = m_writing.begin();
    while (found != m_writing.end() && found->first != index) ++found;
    return found;
  }
  // Whether `path` is at or beneath a path asked for; each path asked for
  // that takes an item is marked so.
  bool selected(const std::string& path) {
    if (m_paths.empty()) return true;
    bool taken = false;
    for (size_t i = 0; i < m_paths.size(); ++i) {
      const std::string& p = m_paths[i];
      if (p == "/" || path == p ||
          (path.size() > p.size() && path.compare(0, p.size(), p) == 0 && path[p.size()] == '/')) {
        m_pathTaken[i] = true;
        taken = true;
      }
    }
    return taken;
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
    m_failedPaths.insert(path);
    clearLine();
    fprintf(stderr, "qxrestore: %s: not restored: %s\n", qxdump::shownName(path).c_str(),
            escapeForTerminal(why).c_str());
  }
  // Why the call of the target that returned `rc` (just now) failed: a
  // folder refused, named with who could change it, or the system's word.
  std::string reasonOf(int rc) {
    if (rc == -EPERM && !m_target.refusal().empty()) {
      m_refusedFolders = true;
      return m_target.refusal();
    }
    return strerror(-rc);
  }
  // notRestored for a call of the target that returned `rc` just now.
  void notRestored(const std::string& path, const std::string& what, int rc) {
    notRestoredAfter(path, what + ": " + reasonOf(rc), rc);
  }
  // notRestored of `why`, a failure of `rc`: a full or read-only file
  // system stops the restore, said once.
  void notRestoredAfter(const std::string& path, const std::string& why, int rc) {
    notRestored(path, why);
    if (stopsAll(rc) && m_stopped.empty()) {
      m_stopped = strerror(-rc);
      fprintf(stderr, "qxrestore: %s: %s: the restore stops at this item; nothing after it is restored\n",
              m_shownTarget.c_str(), m_stopped.c_str());
    }
  }
  // Whether the restore has stopped (a full or read-only file system, an
  // interrupt): an item then is counted as not restored, and not named.
  bool stopped() {
    if (m_bInterrupted != 0 && m_stopped.empty()) m_stopped = "interrupted";
    return !m_stopped.empty();
  }
  // Gives a file being written up: its name removed, unless another copy
  // of the item has taken that name meanwhile; one made aside has none.
  void drop(Writing& w) {
    if (w.fd >= 0 && w.named)
      m_target.removeFile(w.name, w.fd);
    else if (w.fd >= 0)
      m_target.abandonFile(w.fd);
    w.fd = -1;
    w.name.clear();
    w.named = false;
  }
  // Makes the file of an item to be restored at `name`: at the name when
  // nothing stands there and no copy was restored before; else aside, so
  // that what stands there stays until the file is whole.
  int create(Writing& w, const std::string& name, mode_t mode, bool firstCopy) {
    int rc = firstCopy ? m_target.createFile(name, mode, w.fd) : -EEXIST;
    w.named = rc == 0;
    if (rc == -EEXIST) rc = m_target.createAside(name, mode, w.fd);
    if (rc == 0) w.name = name;
    return rc;
  }
  // An item the archive holds cut short or as failed is named once the
  // reading is over: a later run may have sent it whole, and it is restored
  // then.
  void holdBack(const std::string& path, const char* why) { m_heldBack[path] = why; }
  // Takes the count of an earlier copy back: `path` is restored again from
  // a copy that replaces it.
  void forget(const std::string& path, const std::string& name, const qx::ArchiveItem& item) {
    --m_selected;
    if (m_heldBack.erase(path) != 0) return;
    if (m_failedPaths.erase(path) != 0) {
      --m_failed;
      return;
    }
    --m_restored;
    if (S_ISDIR(item.mode)) --m_folderCount;
    else if (S_ISLNK(item.mode)) --m_linkCount;  // counted again when the links are made
    else if (S_ISREG(item.mode) || S_ISFIFO(item.mode)) --(isHardLink(item, name) ? m_hardLinks : m_regular);
    else --m_special;
  }
  // Whether `name` of `item` is restored as another name of a file restored
  // at a name before it (a hard link), not as the file itself.
  bool isHardLink(const qx::ArchiveItem& item, const std::string& name) const {
    const std::string key = fileKey(item);
    const auto same = key.empty() ? m_files.end() : m_files.find(key);
    return same != m_files.end() && same->second.name != name;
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
  std::vector<bool> m_pathTaken;  // beside m_paths: an item of the job is at or beneath it
  std::string m_shownTarget;
  bool m_terminal, m_root;
  Clock::time_point m_start, m_nextShow;
  uint64_t m_ticks = 0;
  bool m_lineShown = false;

  // The files being written, by the item's place among those read: one per
  // process sending at once.
  std::vector<std::pair<uint64_t, Writing>> m_writing;
  std::string m_longPath;  // the path of an item sent under a GUID name (pathOf)
  std::unordered_map<std::string, Restored> m_files;  // file key -> the name it was restored at
  std::vector<Deferred> m_links, m_folders;
  // Items named not restored, and items held back with why (holdBack):
  // few, whatever the tree.
  std::unordered_set<std::string> m_failedPaths;
  std::unordered_map<std::string, std::string> m_heldBack;
  uint64_t m_selected = 0, m_restored = 0, m_failed = 0;
  uint64_t m_regular = 0, m_folderCount = 0, m_linkCount = 0, m_hardLinks = 0, m_special = 0;
  uint64_t m_bytes = 0, m_holeBytes = 0;
  uint64_t m_notReached = 0;     // items not restored once the restore stopped
  std::string m_stopped;         // why the restore stopped ("" while it goes on)
  bool m_refusedFolders = false;  // a folder another account may write was refused
  bool m_jobRuns = false;
  bool m_targetMoved = false;
};

void Restore::contents(const qx::ArchiveItem& item, bool firstCopy, uint64_t offset, const char* bytes,
                       uint64_t length) {
  // A dump sent through a pipe is an item of a FIFO's mode with data: it
  // comes back as the file of its data (a PostgreSQL dump as the file
  // pg_restore reads).
  if (!S_ISREG(item.mode) && !S_ISFIFO(item.mode)) return;
  if (stopped()) return;
  auto found = writingOf(item.index);
  if (found == m_writing.end()) {
    Writing w;
    std::string name;
    const std::string& path = pathOf(item);
    // What is not restored here is named, or passed over, once the item is
    // over.
    const std::string key = fileKey(item);
    if (!selected(path) || restoredName(path, name) != nullptr || name.empty() ||
        (!key.empty() && m_files.count(key) != 0)) {
      w.skip = true;
    } else {
      // A later copy of an item sent more than once is written aside, and
      // put in place only if it is the copy the item is judged by.
      const int rc = create(w, name, static_cast<mode_t>(item.mode), firstCopy);
      if (rc != 0) w.error = "cannot be made: " + reasonOf(rc), w.rc = rc;
    }
    m_writing.emplace_back(item.index, std::move(w));
    found = m_writing.end() - 1;
  }
  Writing& w = found->second;
  if (w.skip || !w.error.empty() || bytes == nullptr) return;
  const int rc = qx::RestoreTarget::writeAt(w.fd, offset, bytes, length);
  if (rc != 0) {
    drop(w);
    w.error = "cannot be written: " + reasonOf(rc);
    w.rc = rc;
    return;
  }
  w.end = std::max(w.end, offset + length);
  w.bytes += length;
  progress();
}

void Restore::copy(qx::ArchiveItem& item, qx::CopyVerdict verdict, bool again) {
  // For tests: a restore slow enough to be interrupted or moved mid-way.
  if (const long long delay = qx::knob::number("qxrestore.copy.delayMs", 0))
    usleep(static_cast<useconds_t>(delay) * 1000);
  Writing w;
  const auto found = writingOf(item.index);
  if (found != m_writing.end()) {
    w = std::move(found->second);
    if (found != m_writing.end() - 1) *found = std::move(m_writing.back());
    m_writing.pop_back();
  }
  const std::string& path = pathOf(item);
  // Copies a later run replaced, or sent again, are not what the job holds;
  // neither are the views a volume publishes beside its items.
  if (verdict != qx::CopyVerdict::kJudged || item.headerOnly || (item.platformFlags & qx::kItemPseudo) != 0 ||
      !selected(path)) {
    drop(w);
    return;
  }
  std::string name;
  const char* fault = restoredName(path, name);
  if (fault == nullptr && name.empty()) return;  // the target itself stands for "/"
  if (again && stopped()) {
    // The earlier copy was counted, restored or not.
    drop(w);
    return;
  }
  if (again) forget(path, name, item);
  if (fault != nullptr) {
    drop(w);
    ++m_selected;
    return notRestored(path, fault);
  }
  ++m_selected;
  if (stopped()) {
    drop(w);
    ++m_failed;
    ++m_notReached;
    return;
  }
  if (item.cutShort()) {
    drop(w);
    return holdBack(path, "the archive holds it cut short: its sending stopped before its end record");
  }
  if (item.endType == qx::kItemEndFailed) {
    drop(w);
    return holdBack(path, "the job could not back it up: the archive holds it as failed");
  }
  if (!w.error.empty()) return notRestoredAfter(path, w.error, w.rc);
  const qx::RestoredAttributes attributes = attributesOf(item, m_root);
  int rc = 0;
  if (S_ISREG(item.mode) || (S_ISFIFO(item.mode) && item.contentSize != 0)) {
    const std::string key = fileKey(item);
    const auto same = key.empty() ? m_files.end() : m_files.find(key);
    if (same != m_files.end()) {
      // Another name of a file restored: made a name of that file, or left
      // when it is one already (a copy sent again of a name restored).
      drop(w);
      bool already = false;
      rc = m_target.linkFile(same->second.name, same->second.id, name, already);
      if (rc == -ESTALE)
        return notRestored(path, "cannot be made a hard link of " + qxdump::shownName("/" + same->second.name) +
                                     ": that name no longer holds the file the restore made");
      if (rc != 0)
        return notRestored(path, "cannot be made a hard link of " + qxdump::shownName("/" + same->second.name), rc);
      ++(same->second.name == name ? m_regular : m_hardLinks);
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
    if (again && w.fd >= 0 && w.named && m_target.holdsFile(name, w.fd) == -ESTALE) {
      // Another copy of the same run, sent at the same time and ended
      // first, was restored at the name meanwhile: it stays.
      drop(w);
      ++m_regular;
      return restored();
    }
    if (w.fd < 0) {
      rc = create(w, name, static_cast<mode_t>(item.mode), !again);
      if (rc != 0) return notRestored(path, "cannot be made", rc);
    }
    Restored first;
    if (!key.empty()) {
      first.name = name;
      rc = qx::RestoreTarget::identityOf(w.fd, first.id);
    }
    if (rc == 0) rc = qx::RestoreTarget::finishFile(w.fd, item.contentSize, w.end, attributes);
    if (rc != 0) {
      drop(w);
      return notRestored(path, "cannot be given its size, owner, mode or times", rc);
    }
    // A file made aside replaces what stands at its name in one rename, once
    // it is whole.
    if (!w.named && (rc = m_target.placeFile(name, w.fd)) != 0) {
      drop(w);
      return notRestored(path, "cannot be put at its name", rc);
    }
    rc = qx::RestoreTarget::closeFile(w.fd);
    w.fd = -1;
    if (rc != 0) {
      m_target.removeEntry(name);
      return notRestored(path, "cannot be written whole", rc);
    }
    if (!key.empty()) m_files[key] = first;
    ++m_regular;
    m_bytes += w.bytes;
    m_holeBytes += item.holeBytes();
    return restored();
  }
  drop(w);
  if (S_ISDIR(item.mode)) {
    Deferred folder{name, std::string(), attributes, {}, false};
    rc = m_target.makeFolder(name, folder.id, folder.made);
    if (rc != 0) return notRestored(path, "cannot be made", rc);
    m_folders.push_back(folder);
    ++m_folderCount;
    return restored();
  }
  if (S_ISLNK(item.mode)) {
    // The target as the item's data says it, else as its end record does.
    std::string target = item.dataBytes != 0 ? item.data.substr(0, item.data.find('\0')) : item.endText;
    if (target.empty()) return notRestored(path, "the archive holds no target of the link");
    m_links.push_back({name, target, attributes, {}, false});
    return;  // made last, and counted then
  }
  if (S_ISFIFO(item.mode) || S_ISCHR(item.mode) || S_ISBLK(item.mode)) {
    rc = m_target.makeSpecial(name, static_cast<mode_t>(item.mode), static_cast<dev_t>(be32(item.header, kHeaderRdev)),
                              attributes);
    if (rc != 0) return notRestored(path, "cannot be made", rc);
    ++m_special;
    return restored();
  }
  --m_selected;  // a socket: the engine never sends one
}

void Restore::finish() {
  for (auto& open : m_writing) drop(open.second);
  m_writing.clear();
  // In the order of their paths: the order they were read in is not kept.
  std::vector<std::pair<std::string, std::string>> heldBack(m_heldBack.begin(), m_heldBack.end());
  std::sort(heldBack.begin(), heldBack.end());
  for (const auto& item : heldBack) notRestored(item.first, item.second);
  m_heldBack.clear();
  // Links last, as tar makes them: no name made after them could pass
  // through one (none does anyway: no call follows a link).
  for (const Deferred& link : m_links) {
    if (stopped()) {
      ++m_failed;
      ++m_notReached;
      continue;
    }
    const int rc = m_target.makeSymlink(link.name, link.target, link.attributes);
    if (rc != 0) {
      notRestored("/" + link.name, "cannot be made", rc);
      continue;
    }
    ++m_linkCount;
    restored();
  }
  // Folders once their contents are in place, each before the folders that
  // hold it (a name sorts after the names it begins with), a branch at a
  // time: each keeps its time, and a folder without write permission is
  // one no more. Also after a stop, so that no folder made is left 0700; on
  // a file system that refuses every change, they are counted, not each
  // named. A folder restored again from a later copy is finished once, by
  // that copy, as made when either copy made it.
  std::stable_sort(m_folders.begin(), m_folders.end(),
                   [](const Deferred& a, const Deferred& b) { return b.name < a.name; });
  uint64_t unchanged = 0;
  int firstRc = 0;
  for (size_t i = 0; i < m_folders.size(); ++i) {
    const Deferred& folder = m_folders[i];
    if (i + 1 < m_folders.size() && m_folders[i + 1].name == folder.name) {
      m_folders[i + 1].made = m_folders[i + 1].made || folder.made;
      continue;
    }
    const int rc = m_target.finishFolder(folder.name, folder.id, folder.made, folder.attributes);
    if (rc == 0) continue;
    --m_restored;
    if (!m_stopped.empty() && stopsAll(rc)) {
      ++m_failed;
      ++unchanged;
      firstRc = rc;
    } else if (rc == -ESTALE) {
      notRestored("/" + folder.name, "cannot be given its owner, mode or times: that name no longer holds the folder "
                                     "the restore made");
    } else {
      notRestored("/" + folder.name, "cannot be given its owner, mode or times", rc);
    }
  }
  clearLine();
  if (unchanged != 0)
    fprintf(stderr, "qxrestore: %s could not be given their owner, mode and times: %s\n",
            qxdump::counted(unchanged, "folder", "folders").c_str(), strerror(-firstRc));
}

int Restore::summary(uint64_t jobId, const std::vector<std::string>& problems, const std::string& ownFolderCommand) {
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
  if (m_jobRuns)
    printf("job %llu was still running: what it had archived when the restore read it was restored; restore it "
           "again once it has ended (it tells when: %s)\n",
           ull(jobId), qxdump::pasteableCommand({"--job", std::to_string(jobId)}, "qxdump").c_str());
  if (m_targetMoved)
    fprintf(stderr, "qxrestore: %s no longer names the folder restored into: it, or a folder above it, was moved or "
                    "replaced while the restore ran; what was restored is in the folder where it was moved\n",
            m_shownTarget.c_str());
  if (m_notReached != 0)
    fprintf(stderr, "qxrestore: %s not restored: the restore stopped (%s) before %s\n",
            qxdump::counted(m_notReached, "item", "items").c_str(), m_stopped.c_str(),
            m_notReached == 1 ? "it" : "them");
  if (m_refusedFolders)
    fprintf(stderr, "qxrestore: what lies in a folder another account owns or may write is not restored there: that "
                    "account could move or swap what the restore makes; restore into a new folder of your own: %s\n",
            ownFolderCommand.c_str());
  if (m_stopped == "interrupted") {
    fprintf(stderr, "qxrestore: interrupted: %s restored, the rest not; the folders made were given their %s\n",
            qxdump::counted(m_restored, "item", "items").c_str(), m_root ? "owners, modes and times" : "modes and times");
    return 130;
  }
  if (m_selected == 0) {
    fprintf(stderr, "qxrestore: job %llu holds no item%s: nothing restored\n", ull(jobId),
            m_paths.empty() ? "" : " at the paths given");
    return 2;
  }
  // A path asked for beside others that took items is named when the job
  // holds nothing there (mistyped, say).
  for (size_t i = 0; i < m_paths.size(); ++i) {
    if (m_pathTaken[i]) continue;
    ++shown;
    fprintf(stderr, "qxrestore: job %llu holds no item at %s: nothing restored from it\n", ull(jobId),
            qxdump::shownName(m_paths[i]).c_str());
  }
  if (m_restored == 0) return 2;
  return m_failed != 0 || shown != 0 || m_targetMoved ? 1 : 0;
}

// Whether the folder `path` names, or the folder it would be made in, is
// the platform root this process holds or lies beneath it, its links
// followed as the restore will follow them.
bool insideRoot(const std::string& path) {
  int fd = open_utf(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    fd = open_utf(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return false;
  const bool inside = !qx::storePathOfFolder(fd).empty();
  ::close(fd);
  return inside;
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
    fprintf(stderr, "qxrestore: job %llu has no archive file under %s: nothing to restore (the jobs: %s)\n",
            ull(jobId), qxdump::shownName(qx::platformRoot()).c_str(),
            qxdump::pasteableCommand({"--jobs"}, "qxdump").c_str());
    return 2;
  }
  // A restore changes nothing in the root.
  if (insideRoot(dir)) {
    std::string root = qx::heldRootPhysicalPath();
    if (root.empty()) root = qx::platformRoot();
    fprintf(stderr, "qxrestore: %s is inside the platform root %s: a restore changes nothing there; name a "
                    "folder outside it\n",
            qxdump::shownName(dir).c_str(), qxdump::shownName(root).c_str());
    return 2;
  }
  // The command that restores the same into a new folder of the
  // restorer's own, for a target (or a folder in it) refused.
  std::vector<std::string> again = {"--job", std::to_string(jobId)};
  for (const std::string& path : paths) again.insert(again.end(), {"--path", path});
  // The restorer's home: $HOME, else the user database's.
  const char* given = getenv("HOME");
  const struct passwd* self = given != nullptr && given[0] == '/' ? nullptr : getpwuid(geteuid());
  const std::string home = given != nullptr && given[0] == '/' ? given
                           : self != nullptr && self->pw_dir != nullptr && self->pw_dir[0] == '/' ? self->pw_dir
                                                                                                  : "/root";
  again.push_back((home == "/" ? "" : home) + "/job" + std::to_string(jobId) + "-restored");
  const std::string ownFolderCommand = qxdump::pasteableCommand(again);

  qx::RestoreTarget target;
  bool made = false;
  const int rc = target.hold(dir, made);
  if (rc == -EPERM && !target.refusal().empty()) {
    fprintf(stderr, "qxrestore: cannot restore into %s: %s, who could move or swap what the restore makes; restore "
                    "into a new folder of your own: %s\n",
            qxdump::shownName(dir).c_str(), escapeForTerminal(target.refusal()).c_str(), ownFolderCommand.c_str());
    return 2;
  }
  if (rc != 0) {
    // What stands at the name may be another account's (a link or a file
    // put in /tmp first): a folder of the restorer's own is named too.
    const std::string instead = rc == -ELOOP || rc == -ENOTDIR ? "; or restore into a new folder of your own: " +
                                                                     ownFolderCommand
                                                               : std::string();
    fprintf(stderr, "qxrestore: cannot %s %s: %s%s\n", rc == -ENOENT ? "make" : "hold the folder",
            qxdump::shownName(dir).c_str(),
            rc == -ELOOP ? "it is a symbolic link, or a link on its way is not one this user may follow; name the "
                           "folder itself"
                         : strerror(-rc),
            instead.c_str());
    return 2;
  }

  // Ctrl-C stops the restore where it is; the folders it made are given
  // their modes and times all the same. A second one ends it at once.
  struct sigaction interrupt = {};
  interrupt.sa_handler = onInterrupt;
  interrupt.sa_flags = SA_RESETHAND;
  sigemptyset(&interrupt.sa_mask);
  sigaction(SIGINT, &interrupt, nullptr);
  sigaction(SIGTERM, &interrupt, nullptr);

  // A folder of the tree that other accounts may write is worked in only
  // as the archive gives it to them (a restore before made it theirs).
  FolderGifts gifts(jobId, geteuid() == 0);
  target.setFolderGift(
      [&gifts](const std::string& name, qx::RestoredAttributes& given) { return gifts.find(name, given); });
  Restore restore(target, paths, qxdump::shownName(dir));
  // A job that did not succeed is said to be one, before and after.
  const qxdump::JobEnd end = qxdump::jobEnd(jobId);
  if (end.word == "running") restore.jobStillRuns();
  const std::string first = qxrestore::outcomeFirst(jobId, end);
  if (!first.empty()) fprintf(stderr, "qxrestore: %s\n", first.c_str());
  std::vector<std::string> problems;
  const bool read = qx::readJobItemContents(
      jobId,
      [&restore](const qx::ArchiveItem& item, bool only, uint64_t offset, const char* bytes, uint64_t length) {
        restore.contents(item, only, offset, bytes, length);
      },
      [&restore](qx::ArchiveItem& item, qx::CopyVerdict verdict, bool again) { restore.copy(item, verdict, again); },
      problems);
  if (!read) {
    fprintf(stderr, "qxrestore: cannot read %s\n", qxdump::shownName(qx::archiveCatalogPath()).c_str());
    if (made) target.removeIfMadeAndEmpty();
    return 2;
  }
  restore.finish();
  // Found before the summary, which says so: each folder from "/" to the
  // target is looked at again where it was.
  if (!target.stillNamed()) restore.targetMoved();
  int status = restore.summary(jobId, problems, ownFolderCommand);
  // A restore that restored nothing leaves no folder it made.
  if (made && restore.restoredNothing()) target.removeIfMadeAndEmpty();
  const std::string last = qxrestore::outcomeLast(jobId, end, restore.selected(), !paths.empty());
  if (!last.empty()) {
    fflush(stdout);  // after the summary, wherever the two go
    fprintf(stderr, "qxrestore: %s\n", last.c_str());
    if (status == 0) status = 1;
  }
  return status;
}
