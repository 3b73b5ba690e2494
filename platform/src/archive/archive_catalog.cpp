// The archive service's shared state: counters, catalog, control-record
// payloads, and the archive-manager client that reads them.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>

#include "archive_internal.h"
#include "core/private_store.h"
#include "qx/archive_check.h"
#include "qx/durable.h"
#include "qx/frame.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/store_door.h"
#include "qx/write_gate.h"

namespace qx {
namespace {

// Runs fn while holding the exclusive lock of <root>/archive/counters, the
// one lock of the archive service. fn gets the descriptor of the counters
// file (-1 behind a closed write gate). Returns fn's result (errno as fn
// left it), or -errno when the lock cannot be taken.
int withArchiveLock(const std::function<int(int)>& fn) {
  std::string dir = archiveDirectory();
  std::string path = dir + "/counters";
  // Behind a closed write gate (qx/write_gate.h) nothing fn writes reaches a
  // file, and no number is handed out: there is nothing to keep others from,
  // and no lock file to make.
  if (!writeAllowed(path)) return fn(-1);
  int rc = makeDirs(dir);
  if (rc != 0) return rc;
  int fd = openStoreFilePastGate(path, O_RDWR | O_CREAT | O_CLOEXEC);
  if (fd < 0) return fd;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      rc = -errno;
      ::close(fd);
      return rc;
    }
  }
  rc = fn(fd);
  const int cause = errno;
  ::flock(fd, LOCK_UN);
  ::close(fd);
  errno = cause;
  return rc;
}

bool readFd(int fd, std::string& out) {
  out.clear();
  char buf[4096];
  off_t pos = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    pos += n;
  }
}



// Reads the catalog's entries, only those of job `*onlyJob` when not null;
// a missing catalog is empty. False, with errno set, when it cannot be read
// or is damaged.
bool loadCatalog(const uint64_t* onlyJob, std::vector<ArchiveCatalogEntry>& entries,
                 std::vector<CatalogDamage>* damage) {
  entries.clear();
  if (damage != nullptr) damage->clear();
  const int fd = archive_detail::openCatalog(false);
  if (fd == -ENOENT) return true;
  if (fd < 0) {
    errno = -fd;
    return false;
  }
  const bool read = readArchiveCatalogFrom(fd, entries, onlyJob, damage);
  const int error = errno;
  ::close(fd);
  errno = error;
  return read;
}

// The counters file open on `fd` (under its lock): "name value" lines, in
// their order. False, with errno set, when it cannot be read.
typedef std::vector<std::pair<std::string, uint64_t>> Counters;
bool readCounters(int fd, Counters& counters) {
  std::string text;
  if (!readFd(fd, text)) return false;
  counters.clear();
  std::istringstream in(text);
  std::string key;
  uint64_t value;
  while (in >> key >> value) counters.emplace_back(key, value);
  return true;
}

uint64_t& counter(Counters& counters, const std::string& name) {
  for (auto& c : counters)
    if (c.first == name) return c.second;
  counters.emplace_back(name, 0);
  return counters.back().second;
}

// Writes `counters` over the file open on `fd`. False, with errno set, when
// it cannot be written.
bool writeCounters(int fd, const Counters& counters) {
  std::string out;
  for (const auto& c : counters) out += c.first + " " + std::to_string(c.second) + "\n";
  // Written over the old text, then cut: an interrupted update leaves
  // every counter at least where it was.
  const ssize_t written = ::pwrite(fd, out.data(), out.size(), 0);
  if (written != static_cast<ssize_t>(out.size())) {
    if (written >= 0) errno = ENOSPC;  // a short write: the disk filled up
    return false;
  }
  return ::ftruncate(fd, static_cast<off_t>(out.size())) == 0;
}

// The catalog's checkpoint (archive_detail::CatalogCheckpoint) as the
// counters keep it.
const char* const kCheckpointNames[] = {"catalogInode", "catalogChecked", "catalogLines", "catalogFiles",
                                        "catalogDamaged", "catalogTop"};
// The checkpoint the counters keep; `stale` when they keep none, or one
// without the highest archive id (an earlier version's): the catalog is
// then checked again from its first line.
archive_detail::CatalogCheckpoint checkpointOf(Counters& counters, bool* stale = nullptr) {
  archive_detail::CatalogCheckpoint c;
  if (stale != nullptr)
    *stale = std::none_of(counters.begin(), counters.end(),
                          [](const std::pair<std::string, uint64_t>& n) { return n.first == kCheckpointNames[5]; });
  uint64_t top = 0;
  uint64_t* fields[] = {&c.inode, &c.checked, &c.lines, &c.files, &c.damaged, &top};
  for (size_t i = 0; i < 6; ++i) *fields[i] = counter(counters, kCheckpointNames[i]);
  c.top = static_cast<uint32_t>(std::min<uint64_t>(top, UINT32_MAX));
  return c;
}
void keepCheckpoint(Counters& counters, const archive_detail::CatalogCheckpoint& c) {
  const uint64_t fields[] = {c.inode, c.checked, c.lines, c.files, c.damaged, c.top};
  for (size_t i = 0; i < 6; ++i) counter(counters, kCheckpointNames[i]) = fields[i];
}

// Appends the line of `changed` (a new entry with `newFile`, or one with a
// new state) to the catalog open on `fd`, under the counters lock (the
// counters open on `lockFd`), after the lines no writer checked yet, and
// folds the catalog when it holds more lines than its files need; `made`
// when this process made the catalog. It is flushed, with its folder when
// it was made, with the process's other record files when it reports its
// work done. 0, or kArchiveIo with errno set.
int storeCatalogLine(int fd, int lockFd, const ArchiveCatalogEntry& changed, bool made, bool newFile) {
  Counters counters;
  if (!readCounters(lockFd, counters)) return kArchiveIo;
  bool stale = false;
  archive_detail::CatalogCheckpoint checkpoint = checkpointOf(counters, &stale);
  int rc = stale ? archive_detail::catchUpCatalog(fd, checkpoint, true) : 0;
  const std::string line = archive_detail::catalogLine(changed);
  archive_detail::CatalogState before;
  if (rc == 0) rc = archive_detail::appendCatalogLine(fd, line, checkpoint, &before);
  if (rc != 0) {
    errno = -rc;
    return kArchiveIo;
  }
  if (newFile) ++checkpoint.files;
  checkpoint.top = std::max(checkpoint.top, changed.archiveId);
  // A fold that fails leaves the catalog as it was: the line is in it.
  const bool foldDue = checkpoint.foldDue();
  if (foldDue) {
    const int folded = archive_detail::foldCatalogFile(fd, checkpoint);
    if (folded != 0)
      QX_LOG(-1, EvDebug::getJobId(), "the catalog %s could not be folded: %s", archiveCatalogPath().c_str(),
             strerror(-folded));
  }
  // The index follows the line, or is made anew after a fold (which read
  // the catalog whole anyway); one not brought up to date only makes its
  // readers read the catalog whole.
  const int indexed = foldDue ? archive_detail::rebuildCatalogIndex()
                              : archive_detail::indexCatalogLine(before, fd, changed.jobId, before.size,
                                                                 line.size() - 1);
  if (indexed != 0)
    QX_LOG(1, EvDebug::getJobId(), "the index of the catalog %s could not be written: %s; its readers read it whole",
           archiveCatalogPath().c_str(), strerror(-indexed));
  keepCheckpoint(counters, checkpoint);
  // The line is written: a checkpoint not kept only makes the next writer
  // check these lines again.
  writeCounters(lockFd, counters);
  noteWritten(archiveCatalogPath(), made);
  traceSync("catalog", std::to_string(changed.archiveId) + " " + changed.state);
  return 0;
}

// Hands out the next archive id under the counters lock (the counters open
// on `lockFd`): the counter's next value, or past the highest id the lines
// of the catalog open on `fd` name, which are checked first (and the
// checkpoint kept). 0, with errno set, when it cannot be.
uint64_t nextFreeArchiveId(int fd, int lockFd) {
  Counters counters;
  if (!readCounters(lockFd, counters)) return 0;
  bool stale = false;
  archive_detail::CatalogCheckpoint checkpoint = checkpointOf(counters, &stale);
  if (const int rc = archive_detail::catchUpCatalog(fd, checkpoint, stale)) {
    errno = -rc;
    return 0;
  }
  keepCheckpoint(counters, checkpoint);
  uint64_t& value = counter(counters, "archive");
  if (value < checkpoint.top) {
    QX_LOG(1, EvDebug::getJobId(),
           "the catalog %s names archive id %u, past the %llu the counters handed out last: the next id is %u",
           archiveCatalogPath().c_str(), checkpoint.top, static_cast<unsigned long long>(value),
           checkpoint.top + 1);
    value = checkpoint.top;
  }
  const uint64_t next = ++value;
  if (!writeCounters(lockFd, counters)) return 0;
  return next;
}

// Closes `fd`, keeping errno, and answers `rc`.
int closedWith(int fd, int rc) {
  const int cause = errno;
  ::close(fd);
  errno = cause;
  return rc;
}

// A result of withArchiveLock as a kArchive* code: a lock that could not be
// taken is kArchiveIo with errno set.
int lockedResult(int rc) {
  if (rc >= 0) return rc;
  errno = -rc;
  return kArchiveIo;
}

// Counter update on the locked counters file: "name value" lines. 0, with
// errno set, when the file cannot be read or written.
uint64_t bumpCounter(int fd, const std::string& name) {
  // A process behind a closed write gate takes no number: it would name a
  // record it could not write.
  if (fd < 0) {
    errno = ESTALE;
    return 0;
  }
  Counters counters;
  if (!readCounters(fd, counters)) return 0;
  uint64_t& value = counter(counters, name);
  const uint64_t next = ++value;
  if (!writeCounters(fd, counters)) return 0;
  return next;
}

}  // namespace

namespace archive_detail {

std::string formatControl(const ControlValues& values) {
  std::string out;
  for (const auto& v : values) {
    out += v.first;
    out += '=';
    // The runs between backslashes and line feeds whole, those escaped.
    const std::string& text = v.second;
    size_t at = 0;
    for (size_t special; (special = text.find_first_of("\\\n", at)) != std::string::npos; at = special + 1) {
      out.append(text, at, special - at);
      out += text[special] == '\\' ? "\\\\" : "\\n";
    }
    out.append(text, at, std::string::npos);
    out += '\n';
  }
  return out;
}

int appendControl(const std::string& path, uint32_t code, const ControlValues& values) {
  std::string payload = formatControl(values);
  return appendFrame(path, QX_FRAME_CONTROL, code, payload.data(), payload.size());
}

int appendControl(int fd, uint32_t code, const ControlValues& values) {
  std::string payload = formatControl(values);
  return appendFrame(fd, QX_FRAME_CONTROL, code, payload.data(), payload.size());
}

int lookUpCatalogEntry(uint32_t archiveId, ArchiveCatalogEntry& entry) {
  const int fd = openCatalog(false);
  if (fd == -ENOENT) return 0;
  if (fd < 0) return fd;
  const int found = latestCatalogEntry(fd, archiveId, entry);
  ::close(fd);
  return found;
}

bool findCatalogEntry(uint32_t archiveId, ArchiveCatalogEntry& entry) {
  const int found = lookUpCatalogEntry(archiveId, entry);
  if (found < 0) errno = -found;
  return found == 1;
}

int setCatalogState(uint32_t archiveId, const std::string& state, const std::string& onlyFrom) {
  int rc = withArchiveLock([&](int lockFd) {
    // Behind a closed write gate (lockFd -1) the catalog is only read.
    bool made = false;
    const int fd = openCatalog(lockFd >= 0, &made);
    if (fd == -ENOENT) return kArchiveNotFound;
    if (fd < 0) {
      errno = -fd;
      return kArchiveIo;
    }
    ArchiveCatalogEntry e;
    const int found = latestCatalogEntry(fd, archiveId, e);
    if (found < 0) {
      errno = -found;
      return closedWith(fd, kArchiveIo);
    }
    if (found == 0 || (!onlyFrom.empty() && e.state != onlyFrom)) return closedWith(fd, kArchiveNotFound);
    if (lockFd < 0) return closedWith(fd, 0);
    e.state = state;
    return closedWith(fd, storeCatalogLine(fd, lockFd, e, made, false));
  });
  return lockedResult(rc);
}

}  // namespace archive_detail

const char* controlCodeName(uint32_t code) {
  switch (code) {
    case QX_CTL_SETUP_PIPELINE: return "setup";
    case QX_CTL_CREATE: return "create";
    case QX_CTL_OPEN: return "open";
    case QX_CTL_CLOSE: return "close";
    case QX_CTL_COMMIT: return "commit";
    case QX_CTL_RESTART_CONTEXT: return "restart-context";
    case QX_CTL_SIGNATURE: return "signature";
    case QX_CTL_CLOSE_PIPELINE: return "close-pipeline";
    case QX_CTL_SINGLE_INSTANCE: return "single-instance";
    case QX_CTL_INVALIDATE: return "invalidate";
    case QX_CTL_SILO_VOLUME_DONE: return "silo-volume-done";
    default: return "";
  }
}

std::map<std::string, std::string> parseControlPayload(const std::string& payload) {
  std::map<std::string, std::string> out;
  std::istringstream in(payload);
  std::string line;
  while (std::getline(in, line)) {
    std::string::size_type eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value;
    for (size_t i = eq + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        char n = line[++i];
        value += n == 'n' ? '\n' : n;
      } else {
        value += line[i];
      }
    }
    out[line.substr(0, eq)] = value;
  }
  return out;
}

std::string archiveDirectory() { return rootPath("archive"); }

std::string archiveFilePath(uint32_t archiveId) {
  return archiveDirectory() + "/" + std::to_string(archiveId) + ".qxa";
}

std::string archiveCatalogPath() { return archiveDirectory() + "/catalog"; }

std::string catalogDamageText(const std::string& catalogPath, const CatalogDamage& damage) {
  return "the catalog " + catalogPath + " has a damaged line at byte " + std::to_string(damage.offset) + " (" +
         damage.why + "): passed over";
}

bool CatalogDamage::touches(uint64_t jobId) const {
  return std::find(jobs.begin(), jobs.end(), jobId) != jobs.end();
}

bool readArchiveCatalog(std::vector<ArchiveCatalogEntry>& entries, std::vector<CatalogDamage>* damage) {
  return loadCatalog(nullptr, entries, damage);
}

bool readArchiveCatalogOfJob(uint64_t jobId, std::vector<ArchiveCatalogEntry>& entries,
                             std::vector<CatalogDamage>* damage) {
  return loadCatalog(&jobId, entries, damage);
}

bool readArchiveCatalogFile(const std::string& path, std::vector<ArchiveCatalogEntry>& entries,
                            std::vector<CatalogDamage>* damage) {
  std::string text;
  if (!readFile(path, text)) return false;
  archive_detail::foldCatalog(text, nullptr, entries, damage);
  return true;
}

bool readArchiveCatalogFrom(int fd, std::vector<ArchiveCatalogEntry>& entries, const uint64_t* onlyJob,
                            std::vector<CatalogDamage>* damage) {
  // A job's lines are read where the index says they stand, when it
  // describes this very catalog and found it without damage.
  if (onlyJob != nullptr && archive_detail::readJobThroughIndex(fd, *onlyJob, entries) == 1) {
    if (damage != nullptr) damage->clear();
    return true;
  }
  std::string text;
  const int rc = archive_detail::readCatalogText(fd, text);
  if (rc != 0) {
    errno = -rc;
    return false;
  }
  archive_detail::foldCatalog(text, onlyJob, entries, damage);
  return true;
}

namespace {

// Replaces the catalog, under the counters lock, by what `change` makes of
// its text (the same text: nothing is changed). `absent` is the answer when
// there is no catalog. 0 or a kArchive* code (kArchiveIo with errno set);
// `problem` (when given) as removeJobFromCatalog says.
int changeCatalog(int absent, const std::function<int(const std::string&, std::string&)>& change,
                  std::string* problem) {
  std::string refusal;
  const int rc = withArchiveLock([&](int lockFd) {
    if (lockFd < 0) return 0;  // behind a closed write gate nothing changes
    const int fd = archive_detail::openCatalog(false);
    if (fd == -ENOENT) return absent;
    if (fd < 0) {
      errno = -fd;
      return kArchiveIo;
    }
    std::string text;
    const int read = archive_detail::readCatalogText(fd, text);
    ::close(fd);
    if (read != 0) {
      errno = -read;
      return kArchiveIo;
    }
    std::string kept;
    if (const int changed = change(text, kept)) return changed;
    if (kept.size() == text.size()) return 0;
    const int replaced = replaceStoreFile(archiveCatalogPath(), kept, archive_detail::kCatalogTemporary, &refusal);
    if (replaced != 0) {
      if (refusal.empty()) refusal = archiveCatalogPath() + " cannot be replaced: " + strerror(-replaced);
      errno = -replaced;
      return kArchiveIo;
    }
    // The next writer checks the new file whole; its readers find their
    // lines through an index of it.
    Counters counters;
    if (readCounters(lockFd, counters)) {
      keepCheckpoint(counters, archive_detail::CatalogCheckpoint());
      writeCounters(lockFd, counters);
    }
    // An index not made anew only makes the catalog's readers read it whole.
    if (const int indexed = archive_detail::rebuildCatalogIndex(&refusal)) {
      if (refusal.empty()) refusal = strerror(-indexed);
      QX_LOG(1, EvDebug::getJobId(), "the index of the catalog %s could not be written: %s; its readers read it whole",
             archiveCatalogPath().c_str(), refusal.c_str());
    }
    return 0;
  });
  if (problem != nullptr) *problem = refusal;
  return lockedResult(rc);
}

}  // namespace

int removeJobFromCatalog(uint64_t jobId, std::string* problem) {
  return changeCatalog(0, [&](const std::string& text, std::string& kept) {
    kept = archive_detail::catalogWithoutJob(text, jobId);
    return 0;
  }, problem);
}

int removeDamagedCatalogLine(uint64_t offset, std::string* problem) {
  return changeCatalog(kArchiveNotFound, [&](const std::string& text, std::string& kept) {
    std::vector<ArchiveCatalogEntry> entries;
    std::vector<CatalogDamage> damage;
    archive_detail::foldCatalog(text, nullptr, entries, &damage);
    if (std::none_of(damage.begin(), damage.end(), [&](const CatalogDamage& d) { return d.offset == offset; }))
      return kArchiveNotFound;
    const size_t feed = text.find('\n', static_cast<size_t>(offset));
    kept = text.substr(0, static_cast<size_t>(offset)) +
           (feed == std::string::npos ? std::string() : text.substr(feed + 1));
    return 0;
  }, problem);
}

uint64_t nextArchiveCounter(const std::string& name) {
  uint64_t value = 0;
  const int rc = withArchiveLock([&](int fd) {
    value = bumpCounter(fd, name);
    return 0;
  });
  if (rc < 0) errno = -rc;
  return value;
}

int addArchiveCatalogEntry(ArchiveCatalogEntry& entry) {
  int rc = withArchiveLock([&](int lockFd) {
    // Behind a closed write gate (lockFd -1) the catalog is only read.
    bool made = false;
    const int fd = archive_detail::openCatalog(lockFd >= 0, &made);
    if (fd < 0 && fd != -ENOENT) {
      errno = -fd;
      return kArchiveIo;
    }
    if (entry.archiveId == 0) {
      // The next number of the counters, past every archive id the catalog
      // names: a line put there by no writer (pasted from another root)
      // may name the number the counters would hand out. The lines are
      // checked from the checkpoint on, so an entry costs the same whatever
      // the catalog holds.
      uint64_t id = fd < 0 || lockFd < 0 ? bumpCounter(lockFd, "archive") : nextFreeArchiveId(fd, lockFd);
      if (id == 0) return fd < 0 ? kArchiveIo : closedWith(fd, kArchiveIo);
      if (id > UINT32_MAX) {
        errno = EOVERFLOW;
        return fd < 0 ? kArchiveIo : closedWith(fd, kArchiveIo);
      }
      entry.archiveId = static_cast<uint32_t>(id);
    } else if (fd >= 0) {
      ArchiveCatalogEntry held;
      const int found = archive_detail::latestCatalogEntry(fd, entry.archiveId, held);
      if (found < 0) errno = -found;
      if (found != 0) return closedWith(fd, found < 0 ? kArchiveIo : kArchiveBadArgs);
    }
    if (fd < 0) return 0;
    if (lockFd < 0) return closedWith(fd, 0);
    return closedWith(fd, storeCatalogLine(fd, lockFd, entry, made, true));
  });
  return lockedResult(rc);
}

}  // namespace qx

int ArMgrClientAPI::setSiloVolumeDone(SetSiloVolumeDoneArgs_t* args) {
  if (!args) return qx::kArchiveBadArgs;
  if (qx::knob::countedRefuses("armgr.siloVolumeDone")) return qx::kArchiveRefused;
  int rc = qx::archive_detail::appendControl(
      qx::archiveDirectory() + "/manager.qxa", qx::QX_CTL_SILO_VOLUME_DONE,
      {{"jobId", std::to_string(args->jobId)},
       {"hivemarkId", std::to_string(args->hivemarkId)},
       {"volumeId", std::to_string(args->volumeId)}});
  if (rc != 0) return qx::kArchiveIo;
  qx::traceSync("volumeDone", std::to_string(args->volumeId));
  return 0;
}

int ArMgrClientAPI::getAfileInfo(GetAfileInfoArgs_t* args, GetAfileInfoRet_t* ret) {
  if (!args || !ret) return qx::kArchiveBadArgs;
  if (qx::knob::countedRefuses("armgr.afileInfo")) return qx::kArchiveRefused;
  qx::ArchiveCatalogEntry e;
  if (!qx::archive_detail::findCatalogEntry(args->archiveId, e)) return qx::kArchiveNotFound;
  if (args->hivemarkId != 0 && e.hivemarkId != 0 && args->hivemarkId != e.hivemarkId)
    return qx::kArchiveNotFound;
  ret->archiveFileId.hiveMarkId = e.hivemarkId;
  ret->archiveFileId.aGroupNumber = static_cast<uint32_t>(e.archiveGroupId);
  ret->archiveFileId.aFileNumber = e.archiveId;
  ret->creationTime = e.createTime;
  ret->flags = e.flags;
  return 0;
}

int ArMgrClientAPI::getArchFileListForJob(GetArchFileListForJobArgsCC_t* args,
                                          std::vector<GetArchFileListForJobRetCC_t>& rows) {
  if (!args) return qx::kArchiveBadArgs;
  if (qx::knob::countedRefuses("armgr.archFileList")) return qx::kArchiveRefused;
  std::vector<qx::ArchiveCatalogEntry> entries;
  if (!qx::readArchiveCatalogOfJob(args->jobId, entries)) return qx::kArchiveIo;
  rows.clear();
  for (const auto& e : entries) {
    if (e.jobId != args->jobId) continue;
    if (args->hivemarkId != 0 && e.hivemarkId != args->hivemarkId) continue;
    if (!args->archiveKinds.empty()) {
      bool wanted = false;
      for (int32_t kind : args->archiveKinds)
        if (static_cast<uint64_t>(static_cast<int64_t>(kind)) == e.dataType) wanted = true;
      if (!wanted) continue;
    }
    GetArchFileListForJobRetCC_t row;
    row.selected = e.state == "invalid" ? 0 : 1;
    row.name = e.name;
    row.jobId = e.jobId;
    row.hivemarkId = e.hivemarkId;
    row.archiveGroupId = static_cast<uint32_t>(e.archiveGroupId);
    row.archiveId = e.archiveId;
    row.dataType = static_cast<uint32_t>(e.dataType);
    row.createTime = e.createTime;
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end(),
            [](const GetArchFileListForJobRetCC_t& a, const GetArchFileListForJobRetCC_t& b) {
              return a.archiveId < b.archiveId;
            });
  return 0;
}

int ArMgrClientAPI::getHelmsteadTime(uint64_t* seconds) {
  if (!seconds) return qx::kArchiveBadArgs;
  if (qx::knob::countedRefuses("armgr.helmsteadTime")) return qx::kArchiveRefused;
  long long fixed = qx::knob::number("armgr.helmsteadTime.value", -1);
  *seconds = fixed >= 0 ? static_cast<uint64_t>(fixed) : static_cast<uint64_t>(::time(nullptr));
  return 0;
}
