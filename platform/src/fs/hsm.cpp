// The archiving (HSM) layer's answers on a host where it manages nothing.

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qx/files.h"
#include "qx/fsread.h"
#include "qx/platform.h"

bool KXHSMServiceHelper::m_bUseCache = false;

bool IsFSTWInstalled() { return false; }

bool KXHSMServiceHelper::IsFSFDriverLoaded() { return false; }

int kxhsm_meta2stub(const char* reparseText, long long fileSize, char* buffer, int bufferSize) {
  if (qx::knob::countedRefuses("kxhsm_meta2stub")) {
    throw QxException("kxhsm_meta2stub", "stub data cannot be built (refused)", __FILE__, __LINE__);
  }
  if (reparseText == nullptr || *reparseText == '\0') {
    throw QxException("kxhsm_meta2stub", "empty reparse text", __FILE__, __LINE__);
  }
  std::string stub = "QXSTUB1\n" + std::to_string(fileSize) + "\n" + reparseText;
  if (buffer == nullptr || bufferSize < 0 || stub.size() > static_cast<size_t>(bufferSize)) {
    throw QxException("kxhsm_meta2stub", "stub buffer too small", __FILE__, __LINE__);
  }
  memset(buffer, 0, static_cast<size_t>(bufferSize));
  memcpy(buffer, stub.data(), stub.size());
  return static_cast<int>(stub.size());
}

// ---------------------------------------------------------------------------
// KXHSMLowLevel

KXHSMLowLevel::KXHSMLowLevel() : m_lastErrno(0) {}

KXHSMLowLevel::~KXHSMLowLevel() {}

void KXHSMLowLevel::setLastError(int errnum, const std::string& text) {
  m_lastErrno = errnum;
  m_lastError = text;
}

int KXHSMLowLevel::isManaged(const char* /*path*/) { return 0; }

int KXHSMLowLevel::getSnapStubData(const char* /*path*/, std::vector<char>& /*data*/) { return 1; }

int KXHSMLowLevel::isWatching(const char* path) {
  if (path == nullptr) return 0;
  std::string p(path);
  for (const std::string& watched : m_watched) {
    if (FXPath::IsAncestorOf(watched, p, true)) return 1;
  }
  return 0;
}

int KXHSMLowLevel::isStub(const char* /*path*/) { return 0; }

int KXHSMLowLevel::backupStub(const char* path, std::vector<char>& /*data*/) {
  setLastError(EINVAL, std::string("not a stub: ") + (path ? path : ""));
  errno = EINVAL;
  return -1;
}

int KXHSMLowLevel::StartWatchingDirTree(const char* path) {
  if (path == nullptr || *path == '\0') {
    setLastError(EINVAL, "no path to watch");
    errno = EINVAL;
    return -1;
  }
  m_watched.insert(path);
  return 0;
}

int KXHSMLowLevelCXFS::getStubData(const char* /*path*/, bool& isStub, std::vector<char>& /*data*/,
                                   off_t /*size*/) {
  isStub = false;
  return 0;
}

// ---------------------------------------------------------------------------
// KXHSMLowLevelCtx

KXHSMLowLevelCtx::KXHSMLowLevelCtx(int useDriver) : m_useDriver(useDriver) {
  char error[1024] = "";
  QxMntEntry* table = qxReadMntTab(error, sizeof error);
  if (table == nullptr) throw QxException("KXHSMMntTab", error, "KXHSMMntTab", __LINE__);
  while (table != nullptr) {
    m_mountPoints.push_back(table->mountPoint);
    QxMntEntry* next = table->next;
    ::free(table);
    table = next;
  }
}

KXHSMLowLevelCtx::~KXHSMLowLevelCtx() {}

KXHSMLowLevel* KXHSMLowLevelCtx::getByFileName(const char* path) {
  if (path == nullptr || *path == '\0') return nullptr;
  std::string p(path);
  const std::string* best = nullptr;
  size_t bestLength = 0;
  for (const std::string& mountPoint : m_mountPoints) {
    if (FXPath::IsAncestorOf(mountPoint, p, true) && (best == nullptr || mountPoint.size() >= bestLength)) {
      best = &mountPoint;
      bestLength = mountPoint.size();
    }
  }
  if (best == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(m_lock);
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
