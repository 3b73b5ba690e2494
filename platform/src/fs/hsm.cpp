// The archiving (HSM) layer: migrated items listed under the root, their
// stub data, and the per-mount-point objects of the layer's context.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "qx/files.h"
#include "qx/fsread.h"
#include "qx/platform.h"

namespace {

// Tells which files have been migrated to an archive and builds their stub data, from a list kept
// under the platform root. A KXHSMLowLevel reads the list once, at the first query that needs it;
// the stub calls look a path up there, get a size from lstat_utf or from the caller, and pass both
// through buildStubData to kxhsm_meta2stub. That function throws on failure, while the object's
// methods record an error and return a code. KXHSMLowLevelCtx reads the mount table when
// constructed and then hands out one such object per mount point, made on first request and owned
// by the context.
const char kMigratedList[] = "migrated";

}  // namespace

bool KXHSMServiceHelper::m_bUseCache = false;

bool IsFSTWInstalled() { return false; }

// The list of migrated files is a name of the store, asked of its door.
bool KXHSMServiceHelper::IsFSFDriverLoaded() {
  // Only the list's presence counts: an empty or unreadable list still reports the driver as
  // loaded.
  struct stat st;
  return lstat_utf(qx::rootPath(kMigratedList).c_str(), &st) == 0;
}

// Returns the length of the text, not of the buffer. Size 5 with reparse text "path=/a" gives 8 +
// 2 + 7 = 17 bytes, and the rest of the buffer is zero.
int kxhsm_meta2stub(const char* reparseText, long long fileSize, char* buffer, int bufferSize) {
  if (qx::knob::countedRefuses("kxhsm_meta2stub")) {
    throw QxException("kxhsm_meta2stub", "stub data cannot be built (refused)", __FILE__, __LINE__);
  }
  // This refusal returns -1 where the others throw, so a caller has to handle both ways of
  // failing, as buildStubData does.
  if (qx::knob::countedRefuses("kxhsm_meta2stub.result")) return -1;
  if (reparseText == nullptr || *reparseText == '\0') {
    throw QxException("kxhsm_meta2stub", "empty reparse text", __FILE__, __LINE__);
  }
  std::string stub = "QXSTUB1\n" + std::to_string(fileSize) + "\n" + reparseText;
  // The sign is tested before the cast, because a negative int turned into size_t would pass as a
  // huge buffer. Text that fills the buffer exactly is accepted, and then no zero byte follows it.
  if (buffer == nullptr || bufferSize < 0 || stub.size() > static_cast<size_t>(bufferSize)) {
    throw QxException("kxhsm_meta2stub", "stub buffer too small", __FILE__, __LINE__);
  }
  memset(buffer, 0, static_cast<size_t>(bufferSize));
  memcpy(buffer, stub.data(), stub.size());
  return static_cast<int>(stub.size());
}

// ---------------------------------------------------------------------------
// KXHSMLowLevel

KXHSMLowLevel::KXHSMLowLevel() : m_lastErrno(0), m_migratedLoaded(false), m_migratedListed(false) {}

KXHSMLowLevel::~KXHSMLowLevel() {}

void KXHSMLowLevel::setLastError(int errnum, const std::string& text) {
  // errno itself is not touched here; callers that promise it set it after this call, since the
  // string work could change it.
  m_lastErrno = errnum;
  m_lastError = text;
}

void KXHSMLowLevel::loadMigratedItems() {
  if (m_migratedLoaded) return;
  // Set before the read, so a missing list is not tried again: this object then holds no migrated
  // items for good.
  m_migratedLoaded = true;
  std::string text;
  if (!qx::readFile(qx::rootPath(kMigratedList), text)) return;
  m_migratedListed = true;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // The raw line is split at its first tab before either half is unescaped, so nothing
    // unescapeField yields can move the boundary. Without a tab the whole line is the path, and
    // "/a/b" gets the reparse text "path=/a/b".
    const std::string::size_type tab = line.find('\t');
    const std::string path = qx::unescapeField(line.substr(0, tab));
    const std::string reparse = tab == std::string::npos ? "path=" + path : qx::unescapeField(line.substr(tab + 1));
    // If a path is listed twice, the later line wins.
    m_migrated[path] = reparse;
  }
}

bool KXHSMLowLevel::migratedItem(const char* path, std::string& reparse) {
  if (path == nullptr) return false;
  loadMigratedItems();
  // The path must match the listed one exactly; no normalising is done, and on a miss `reparse`
  // keeps its old value.
  const auto found = m_migrated.find(path);
  if (found == m_migrated.end()) return false;
  reparse = found->second;
  return true;
}

int KXHSMLowLevel::buildStubData(const char* path, const std::string& reparse, long long size,
                                 std::vector<char>& data) {
  // The stub is built in a local vector of the full fixed size and swapped into `data` only on
  // success, so a failure leaves the caller's data as it was.
  std::vector<char> stub(QX_STUB_DATA_SIZE);
  try {
    if (kxhsm_meta2stub(reparse.c_str(), size, stub.data(), static_cast<int>(stub.size())) < 0) {
      setLastError(EIO, std::string("stub data of ") + path + " could not be built");
      errno = EIO;
      return -1;
    }
  } catch (const QxException& e) {
    setLastError(EIO, e.formatError());
    errno = EIO;
    return -1;
  }
  data.swap(stub);
  return 0;
}

int KXHSMLowLevel::isManaged(const char* /*path*/) {
  loadMigratedItems();
  // The path plays no part, as one list serves the whole root. A readable list without entries
  // still counts as managed.
  return m_migratedListed ? 1 : 0;
}

// Reports failure as 1, unlike backupStub, which returns -1 and sets errno for the same
// conditions. A null path ends up as "not a stub".
int KXHSMLowLevel::getSnapStubData(const char* path, std::vector<char>& data) {
  std::string reparse;
  if (!migratedItem(path, reparse)) {
    setLastError(EINVAL, std::string("not a stub: ") + (path ? path : ""));
    return 1;
  }
  struct stat st;
  if (lstat_utf(path, &st) != 0) {
    // Saved first, because building the message may overwrite errno.
    const int e = errno;
    setLastError(e, std::string("lstat(") + path + "): " + strerror(e));
    return 1;
  }
  return buildStubData(path, reparse, static_cast<long long>(st.st_size), data) == 0 ? 0 : 1;
}

int KXHSMLowLevel::isWatching(const char* path) {
  if (path == nullptr) return 0;
  std::string p(path);
  for (const std::string& watched : m_watched) {
    if (FXPath::IsAncestorOf(watched, p, true)) return 1;
  }
  return 0;
}

int KXHSMLowLevel::isStub(const char* path) {
  std::string reparse;
  return migratedItem(path, reparse) ? 1 : 0;
}

int KXHSMLowLevel::backupStub(const char* path, std::vector<char>& data) {
  std::string reparse;
  if (!migratedItem(path, reparse)) {
    setLastError(EINVAL, std::string("not a stub: ") + (path ? path : ""));
    errno = EINVAL;
    return -1;
  }
  struct stat st;
  if (lstat_utf(path, &st) != 0) {
    const int e = errno;
    setLastError(e, std::string("lstat(") + path + "): " + strerror(e));
    errno = e;
    return -1;
  }
  return buildStubData(path, reparse, static_cast<long long>(st.st_size), data);
}

int KXHSMLowLevel::StartWatchingDirTree(const char* path) {
  if (path == nullptr || *path == '\0') {
    setLastError(EINVAL, "no path to watch");
    errno = EINVAL;
    return -1;
  }
  // Only records the path for isWatching to compare against; nothing is registered with the
  // system.
  m_watched.insert(path);
  return 0;
}

// The caller supplies the size, so the file is not examined here. A path that is no stub is a
// success: 0 with `isStub` false and `data` untouched.
int KXHSMLowLevelCXFS::getStubData(const char* path, bool& isStub, std::vector<char>& data, off_t size) {
  std::string reparse;
  isStub = migratedItem(path, reparse);
  if (!isStub) return 0;
  return buildStubData(path, reparse, static_cast<long long>(size), data);
}

// ---------------------------------------------------------------------------
// KXHSMLowLevelCtx

KXHSMLowLevelCtx::KXHSMLowLevelCtx(int useDriver) : m_useDriver(useDriver) {
  char error[1024] = "";
  QxMntEntry* table = qxReadMntTab(error, sizeof error);
  // qxReadMntTab also returns null for a table without entries, so a context is never built
  // without mount points.
  if (table == nullptr) throw QxException("KXHSMMntTab", error, "KXHSMMntTab", __LINE__);
  while (table != nullptr) {
    m_mountPoints.push_back(table->mountPoint);
    // The link is read before its record is freed; each record is a separate allocation.
    QxMntEntry* next = table->next;
    ::free(table);
    table = next;
  }
}

KXHSMLowLevelCtx::~KXHSMLowLevelCtx() {}

// The returned pointer is borrowed: the context keeps the object, and callers must not delete it.
// Null means an empty path or one below no mount point.
KXHSMLowLevel* KXHSMLowLevelCtx::getByFileName(const char* path) {
  if (path == nullptr || *path == '\0') return nullptr;
  std::string p(path);
  const std::string* best = nullptr;
  size_t bestLength = 0;
  for (const std::string& mountPoint : m_mountPoints) {
    // The longest mount point wins: for "/data/x", "/data" with 5 characters beats "/" with 1.
    if (FXPath::IsAncestorOf(mountPoint, p, true) && (best == nullptr || mountPoint.size() >= bestLength)) {
      best = &mountPoint;
      bestLength = mountPoint.size();
    }
  }
  if (best == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(m_lock);
  // The lookup inserts an empty pointer for a new mount point, so finding and filling it must
  // happen under one lock, or two threads could each create an object.
  std::unique_ptr<KXHSMLowLevel>& object = m_byMountPoint[*best];
  if (!object) {
    if (m_useDriver == 1) {
      object.reset(new KXHSMLowLevelCXFS);
    } else {
      object.reset(new KXHSMLowLevel);
    }
  }
  return object.get();
}
