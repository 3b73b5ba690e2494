// The file reader: preparing an item (stub detection, open), serving its
// bytes, seeking, hole skipping, the lock probe, and closing with the check
// for a change over the read and the time preservers fired through the
// item's descriptor.

#include "CFileReader.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>

#include "CFileReaderContext.h"
#include "itemstream/folder_chain.h"
#include "itemstream/InodePropPreserver.h"
#include "qx/datareader.h"
#include "qx/files.h"
#include "qx/fsread.h"
#include "qx/log.h"
#include "qx/name_trust.h"
#include "qx/perf.h"
#include "qx/read_stream.h"

namespace {

// Counters of the owner's set that the reader times.
enum { kCounterRead = 24, kCounterReadSpeed = 25, kCounterCacheAdvice = 26, kCounterSeek = 27 };
const char* const kReadCounterName = "CFileReader::read";
const char* const kSeekCounterName = "CFileReader::seek";

// Items whose data ends only when the data reader says so.
bool isStreamItem(mode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode); }

}  // namespace

CFileReader::CFileReader(boost::shared_ptr<CFileReaderContext>& ctx) : mContext(ctx), mFolders(new FolderChain) {
  setDebugPrefix("FILEREADER");
}

CFileReader::CFileReader() : mContext(new CFileReaderContext()), mFolders(new FolderChain) { mContext->InitHSM(); }

CFileReader::~CFileReader() {
  closeFile();
  if (mLongPathHandler != nullptr) QxLongPathHandler::ReleaseHandler();
}

// ---- Preparing an item ----

int CFileReader::initialize(const char* path, struct stat* st, bool checkAppleDouble, bool preserveATime) {
  closeFile();
  mChangedAtOpen.clear();
  mChangedWhileRead = false;
  mRecentlyChanged = false;
  mCutShort = false;
  mHasLastLook = false;
  if (path == nullptr || st == nullptr) {
    QX_LOG(-1, 0, "initialize called without a path or a stat record");
    return -1;
  }
  mPath = path;
  m_bAppleDoubleFile = checkAppleDouble;
  mStat = *st;

  if (preserveATime) attach(new AMTimePreserver(new CoreInodePropPreserver<struct stat>(mPath, mStat)));
  if (mContext->PrintBackupFileName()) QX_LOG(0, 0, "Will backup %s", path);

  if (mContext->GetKXHSMLowLevelContext(mContext->GetUseDriver()) == nullptr) {
    QX_LOG(-1, 0, "Failed to instantiate DMR(KXHSMLowLevelCtx)");
    return -1;
  }

  if (!S_ISDIR(mStat.st_mode) && !mContext->IsSnapCatalogeJob()) {
    int stub = detectStub(path);
    if (stub == 0 && mContext->IsSnapJob() && !mContext->IsKXHSMInstalled()) stub = detectSnapStub(path);
    if (stub < 0) return -1;
    if (stub > 0) return 0;  // a stub is served from its stub data, never opened

    const int fd = openFile(path);
    if (fd < 0) return -1;
    mFileHandle = fd;
    // A regular file ends at the size it was opened with: its end is
    // compared with the item as it was opened. Pipes and devices are
    // streams, meant to change while they are read.
    mJudging = S_ISREG(mStat.st_mode) && !mContext->ChangesWhileReadExpected();
    if (mJudging) mOpened = mStat;
    DlpBackupReader* dataReader = mContext->GetDLPReader();
    dataReader->setFd(fd, path);
    if (mContext->UsingCacheAdvise()) {
      if (ReadCacheAdvise* advice = mContext->GetCacheAdvise()) advice->start(fd);
    }
    if (dataReader->isDlpMode()) QX_LOG(5, 0, "########## For file %s DLP is ON", path);
  }

  m_oHFSHdr.data_size = static_cast<uint64_t>(mStat.st_size);
  m_oHFSHdr.isHFS = 0;
  if (checkAppleDouble && !mContext->IsSnapCatalogeJob()) return lookUpAppleDouble(path, preserveATime);
  return 0;
}

// Stub detection through the archiving layer. 1 the item is a stub, 0 it is
// not (or the layer is not installed), -1 failure (logged).
int CFileReader::detectStub(const char* path) {
  if (!mContext->IsKXHSMInstalled()) return 0;
  mHSMLowLevel = mContext->GetKXHSMLowLevelContext(mContext->GetUseDriver())->getByFileName(path);
  if (mHSMLowLevel == nullptr) {
    QX_LOG(-1, 0, "Failed to create KXHSMLowLevel for '%s'", path);
    return -1;
  }
  const bool managed = mHSMLowLevel->isManaged(path) > 0 || mContext->IsArchiveAndDelete();
  QX_LOG(7, 0, "KXHSMInstalled-%d, DMRFS-%s", mContext->IsKXHSMInstalled() ? 1 : 0, managed ? "yes" : "no");
  if (!managed) return 0;

  if (mContext->IsEarlyStubBackup()) {
    mIsStub = true;
    mStubData = mContext->GetStubData();
    QX_LOG(5, 0, "Setting '%s' as stub", path);
  } else if (mContext->GetUseDriver() == ARCHIVER_DRIVER) {
    KXHSMLowLevelCXFS* driver = dynamic_cast<KXHSMLowLevelCXFS*>(mHSMLowLevel);
    if (driver == nullptr) {
      QX_LOG(-1, 0, "Unable to get KXHSMLowLevelCXFS, useDriver=[%s]", "DRIVER");
      return -1;
    }
    bool stub = false;
    if (driver->getStubData(path, stub, mStubData, mStat.st_size) < 0) {
      QX_LOG(-1, 0, "KXHSMLowLevel:getStubData() failed, error=[%s]", mHSMLowLevel->getLastError().c_str());
      return -1;
    }
    mIsStub = stub;
  } else {
    const int stub = mHSMLowLevel->isStub(path);
    if (stub < 0) {
      QX_LOG(-1, 0, "KXHSMLowLevel::isStub() failed, error=[%s]", mHSMLowLevel->getLastError().c_str());
      return -1;
    }
    if (stub > 0) {
      if (mHSMLowLevel->backupStub(path, mStubData) < 0) {
        QX_LOG(-1, 0, "KXHSMLowLevel::backupStub() failed, error=[%s]", mHSMLowLevel->getLastError().c_str());
        return -1;
      }
      mIsStub = true;
    }
  }
  if (!mIsStub) return 0;

  if (mContext->IsTurboMode()) {
    ReparseData parsed;
    if (ParseStubData(mStubData, parsed) == 0) {
      QX_LOG(2, 0, "%s is a FSTW stub. Setting turbo mode false.", path);
      mContext->SetTurboMode(false);
    } else {
      takeParsedStub(parsed);
    }
  }
  return 1;
}

// Stub detection of a snapshot job. 1 stub, 0 not, -1 failure (logged).
int CFileReader::detectSnapStub(const char* path) {
  mHSMLowLevel = mContext->GetKXHSMLowLevelContext(mContext->GetUseDriver())->getByFileName(path);
  if (mHSMLowLevel == nullptr) {
    QX_LOG(-1, 0, "Failed to create KXHSMLowLevel for '%s'", path);
    return -1;
  }
  if (mContext->IsEarlyStubBackup()) {
    mIsStub = true;
    mStubData = mContext->GetStubData();
  } else if (mHSMLowLevel->getSnapStubData(path, mStubData) == 0) {
    mIsStub = true;
  } else {
    QX_LOG(2, 0, "%s.", mHSMLowLevel->getLastError().c_str());
    return 0;
  }
  ReparseData parsed;
  if (ParseStubData(mStubData, parsed) == 0) {
    QX_LOG(2, 0, "%s is a FSTW stub.Setting turbo mode false.", path);
    mContext->SetTurboMode(false);
  } else {
    takeParsedStub(parsed);
  }
  return 1;
}

void CFileReader::takeParsedStub(const ReparseData& parsed) {
  mAppGUIDFromStub = parsed.appGuid;
  mStubGUID = parsed.kind == 2 ? parsed.dataGuid : std::string();
  mStubSize = parsed.archivedSize;
  mAppIdFromStub = parsed.appId;
}

// ---- Opening ----

namespace {

// How long another process's write lease on a file may hold up its open:
// the system's lease-break time (after which the system breaks the lease
// itself), and a second more.
int leaseBreakSeconds() {
  static const int seconds = [] {
    int value = 45;
    qx::ReadStream in("/proc/sys/fs/lease-break-time");
    if (!(in >> value) || value < 0) value = 45;
    return value + 1;
  }();
  return seconds;
}

// What a stat record's kind is called in the reason of an item that
// turned into another.
const char* kindName(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "file";
    case S_IFDIR:
      return "folder";
    case S_IFIFO:
      return "named pipe";
    case S_IFLNK:
      return "symbolic link";
    case S_IFSOCK:
      return "socket";
    case S_IFCHR:
      return "character device";
    case S_IFBLK:
      return "block device";
    default:
      return "file of another kind";
  }
}

bool sameItem(const struct stat& a, const struct stat& b) {
  return (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int CFileReader::openNonBlocking(const char* path, int flags) {
  flags |= O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;
  int fd = mFolders->open(path, flags);
  if (fd >= 0 || errno != EWOULDBLOCK) return fd;
  // Another process holds a write lease on the file (a file server's): the
  // open started the lease's break, which its holder, or else the system
  // once the lease-break time has passed, carries out.
  struct timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    ::usleep(10000);
    fd = mFolders->open(path, flags);
    if (fd >= 0 || errno != EWOULDBLOCK) return fd;
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > leaseBreakSeconds()) return -1;
  }
}

int CFileReader::takeOpened(int fd, int flags, const char* path, const struct stat& looked, const char* companion) {
  const bool fifoJob = mContext->IsFIFOBackupAllowed() && companion == nullptr;
  if (fifoJob) QX_LOG(1, 0, "Setting back fifofile [%s] in blocking mode ", path);
  // The very item looked at, or nothing. It is read blocking wherever its
  // kind reads by the flag (read without blocking, a pipe would end before
  // its writer came); a regular file holding data keeps the flag, which
  // its reads do not know (qx::settleOpened), and so costs no call.
  qx::OpenCheck check = qx::OpenCheck::sameAsLooked(looked);
  check.openedWith = flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;
  struct stat opened;
  const int rc = qx::settleOpened(fd, check, opened);
  if (rc == 0) return fd;
  ::close(fd);
  if (rc == -ESTALE) return changedAtOpen(path, looked, opened, companion);
  const int error = -rc;
  if (fifoJob)
    QX_LOG(-1, 0, "Failed to change the FIFO file [%s] to nonblocking errno =[%d]", path, error);
  else
    QX_LOG(-1, 0, "Failed to look at or make blocking the descriptor of %s: %s", path, strerror(error));
  errno = error;
  return -1;
}

int CFileReader::openFailed(const char* path, const struct stat& looked, const char* companion, int error) {
  // With O_NOFOLLOW a link at the name fails the open with ELOOP, and a
  // socket fails any open with ENXIO: what stands at the name now tells.
  struct stat now;
  if ((error == ELOOP || error == ENXIO) && mFolders->lstat(path, &now) == 0 && !sameItem(looked, now))
    return changedAtOpen(path, looked, now, companion);
  errno = error;
  return -1;
}

int CFileReader::changedAtOpen(const char* path, const struct stat& looked, const struct stat& now,
                               const char* companion) {
  mChangedAtOpen = companion != nullptr ? std::string("its AppleDouble companion ") + companion + " " : std::string();
  if ((looked.st_mode & S_IFMT) != (now.st_mode & S_IFMT))
    mChangedAtOpen += std::string("changed into a ") + kindName(now.st_mode);
  else
    mChangedAtOpen += std::string("was replaced by another ") + kindName(now.st_mode);
  mChangedAtOpen += " while it was opened";
  QX_LOG(-1, 0, "%s: %s", path, mChangedAtOpen.c_str());
  errno = ESTALE;
  return -1;
}

int CFileReader::openFile(const char* path) {
  mUsingDirectIO = false;
  int flags = O_RDONLY | O_CLOEXEC;
  if (mContext->ShouldUseDirectIO()) {
    flags |= O_DIRECT;
    mUsingDirectIO = true;
  }
  if (mContext->IsNoATimeUpdate()) flags |= O_NOATIME;

  int fd = openNonBlocking(path, flags);
  while (fd < 0) {
    const int error = errno;
    QX_LOG(-1, 0, "Failed to open %s: %s", path, strerror(error));
    if (error == EINVAL && (flags & O_DIRECT) != 0) {
      // The file system refuses direct I/O: read through the page cache.
      flags &= ~O_DIRECT;
      mUsingDirectIO = false;
    } else {
      return openFailed(path, mStat, nullptr, error);
    }
    fd = openNonBlocking(path, flags);
  }
  return takeOpened(fd, flags, path, mStat, nullptr);
}

// ---- Closing and forgetting ----

namespace {

int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The resolution of a time stamp without nanoseconds, in nanoseconds.
constexpr int64_t kWholeStampResolution = 2000000000;

// The tick of the coarse realtime clock, with which the kernel stamps items
// on most file systems; a second when it cannot be told.
int64_t coarseTick() {
  static const int64_t tick = [] {
    struct timespec resolution;
    const bool known = ::clock_getres(CLOCK_REALTIME_COARSE, &resolution) == 0 && nanoseconds(resolution) > 0;
    return known ? nanoseconds(resolution) : int64_t{1000000000};
  }();
  return tick;
}

// Whether a time stamp is so close to the read's start that a change made
// right after it may have been given the very same stamp: no older than
// the stamps' resolution before the coarse clock's `coarse` (the clock's
// tick, or two seconds for a stamp without nanoseconds: file systems and
// servers that keep whole seconds, and those of the FAT family, which step
// modification times by two seconds), and no further than that ahead of the
// precise clock's `precise`. A stamp may run ahead of the coarse clock by a
// tick or more: file systems stamp a change made after a look at the item
// from the precise clock, and the coarse clock falls behind when a tick is
// late on a busy or virtual machine. None runs ahead of the precise clock; a
// stamp further ahead (a time set into the future) is not what a change
// gives: it stamps the present.
bool stampedWithin(const struct timespec& stamp, const struct timespec& coarse, const struct timespec& precise) {
  const int64_t resolution = stamp.tv_nsec == 0 ? kWholeStampResolution : coarseTick();
  return nanoseconds(coarse) - nanoseconds(stamp) <= resolution &&
         nanoseconds(stamp) - nanoseconds(precise) <= resolution;
}

}  // namespace

// The moment the item's read starts, from the clocks the file system
// stamps items with, taken at its first read or hole probe.
void CFileReader::noteReadStart() {
  if (mReadBegun || mFileHandle < 0) return;
  mReadBegun = true;
  if (mJudging)
    mReadMomentTaken = ::clock_gettime(CLOCK_REALTIME_COARSE, &mReadMoment) == 0 &&
                       ::clock_gettime(CLOCK_REALTIME, &mPreciseReadMoment) == 0;
}

// The last look at a file whose change over its read is judged, from the
// descriptor that read it, once its data has ended and before anything puts
// its times back: whether it changed since it was opened, and whether it
// had changed so shortly before its read that a write during the read, or
// a rewrite of the same size after it, could leave its size and times as
// they are now. One fstat.
void CFileReader::checkReadEnd() {
  if (!mJudging || mFileHandle < 0) return;
  mJudging = false;
  if (!mReadBegun) return;  // nothing of it went into the copy
  struct stat end;
  if (::fstat(mFileHandle, &end) != 0) {
    mChangedWhileRead = true;
    QX_LOG(-1, 0, "fstat(%s) failed after the read: %s", mPath.c_str(), strerror(errno));
    return;
  }
  const struct stat& opened = mOpened;
  mChangedWhileRead = end.st_size != opened.st_size || end.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
                      end.st_mtim.tv_nsec != opened.st_mtim.tv_nsec || end.st_ctim.tv_sec != opened.st_ctim.tv_sec ||
                      end.st_ctim.tv_nsec != opened.st_ctim.tv_nsec;
  if (mChangedWhileRead) QX_LOG(2, 0, "%s changed while it was read", mPath.c_str());
  // The change time the reader's own put-back may have given the item is
  // not the item's: its change time as it was opened is looked at.
  mRecentlyChanged = !mChangedWhileRead && mReadMomentTaken &&
                     (stampedWithin(mStat.st_mtim, mReadMoment, mPreciseReadMoment) ||
                      stampedWithin(mStat.st_ctim, mReadMoment, mPreciseReadMoment));
  if (mRecentlyChanged)
    QX_LOG(2, 0, "%s was changed within the resolution of its time stamps before its read started", mPath.c_str());
  mLastLook = end;
  mHasLastLook = true;
}

int CFileReader::putBackAccessTime(time_t atime) {
  checkReadEnd();
  const int rc = mFileHandle >= 0 ? qx::restoreAccessTime(mFileHandle, mPath, atime)
                                  : mFolders->restoreAccessTime(mPath.c_str(), atime);
  if (rc < 0) return -1;
  if (rc > 0 && mHasLastLook) {
    // Only the change time moved; one that cannot be told leaves nothing
    // to compare the item with.
    struct stat after;
    if (mFileHandle >= 0 && ::fstat(mFileHandle, &after) == 0)
      mLastLook.st_ctim = after.st_ctim;
    else
      mHasLastLook = false;
  }
  return 0;
}

bool CFileReader::lastLook(struct stat& st) const {
  if (!mHasLastLook) return false;
  st = mLastLook;
  return true;
}

void CFileReader::closeFile() {
  checkReadEnd();
  // The time preservers act while the item is still open: each puts its
  // item's access time back through the descriptor that read it.
  notify();
  if (mFileHandle >= 0) {
    if (mContext->UsingCacheAdvise()) {
      if (ReadCacheAdvise* advice = mContext->GetCacheAdvise()) advice->stop();
    }
    ::close(mFileHandle);
    mFileHandle = -1;
  }
  if (m_iRsrcFileHandle >= 0) {
    ::close(m_iRsrcFileHandle);
    m_iRsrcFileHandle = -1;
  }
  Reset();
}

void CFileReader::Reset() {
  mIsStub = false;
  mStubPos = 0;
  mAppIdFromStub = 0;
  mAppGUIDFromStub.clear();
  mStubSize = 0;
  mPath.clear();
  m_llProgress = 0;
  mIsHole = false;
  m_oHFSHdr = HFSHeader();
  mAppleDoubleReadStarted = false;
  mReopenCount = 0;
  mResourceFileName.clear();
  mJudging = false;
  mReadBegun = false;
  mReadMomentTaken = false;
  mHoleStart = mHoleEnd = mDataEnd = 0;
  mOffsetBehind = false;
  if (mContext->IsTurboMode() && !mContext->IsEarlyStubBackup()) mStubData.clear();
}

void CFileReader::attach(InodePropPreserverImpl* preserver) {
  if (preserver != nullptr) mPreservers.push_back(preserver);
}

void CFileReader::notify() {
  for (InodePropPreserverImpl* preserver : mPreservers) {
    const std::string name = preserver->getname();
    int fd = -1;
    if (mFileHandle >= 0 && name == mPath)
      fd = mFileHandle;
    else if (m_iRsrcFileHandle >= 0 && name == mResourceFileName)
      fd = m_iRsrcFileHandle;
    if (fd >= 0 || name.empty()) {
      preserver->resetThrough(fd);
    } else {
      // No descriptor (a folder, a stub): beneath the item's folder as the
      // chain reaches it, never through a link another user swapped in.
      std::string leaf;
      const int folder = mFolders->folderOf(name.c_str(), leaf);
      if (folder >= 0)
        preserver->resetBeneath(folder, leaf);
      else
        QX_LOG(errno == ENOENT ? 3 : -1, 0, "Failed to restore the access time of %s: %s", name.c_str(),
               strerror(errno));
    }
    delete preserver;
  }
  mPreservers.clear();
}

// ---- Serving bytes ----

int CFileReader::read(char* buffer, size_t size) {
  noteReadStart();
  if ((mContext->IsKXHSMInstalled() || mContext->IsSnapJob()) && (mIsStub || mContext->IsEarlyStubBackup())) {
    const size_t left = mStubPos < mStubData.size() ? mStubData.size() - mStubPos : 0;
    const size_t n = std::min(size, left);
    if (mContext->PrintBackupFileName())
      QX_LOG(0, 0, "Sending [%d] bytes for stub '%s' StubData=[%ld], StubPos=[%u]", static_cast<int>(n),
             mPath.c_str(), static_cast<long>(mStubData.size()), mStubPos);
    if (n > 0) std::memcpy(buffer, mStubData.data() + mStubPos, n);
    mStubPos += static_cast<uint32_t>(n);
    return static_cast<int>(n);
  }
  if (mFileHandle < 0) {
    if (!S_ISDIR(mStat.st_mode)) {
      QX_LOG(0, 0, "No file has been opened yet");
      errno = EBADF;
    } else {
      QX_LOG(-1, 0, "read(%s) failed - no handle\n", mPath.c_str());
      errno = -1;
    }
    return -1;
  }
  if (mContext->DebugAppleDouble())
    QX_LOG(0, 0, "::read m_llProgress:%d m_oHFSHdr.data_size:%d m_oHFSHdr.rsrc_size:%d m_oHFSHdr.isHFS:%d "
           "m_bAppleDoubleFile:%d",
           static_cast<int>(m_llProgress), static_cast<int>(m_oHFSHdr.data_size),
           static_cast<int>(m_oHFSHdr.rsrc_size), static_cast<int>(m_oHFSHdr.isHFS), m_bAppleDoubleFile ? 1 : 0);
  if (m_llProgress < 0) return 0;
  if (static_cast<uint64_t>(m_llProgress) >= m_oHFSHdr.data_size && !isStreamItem(mStat.st_mode))
    return readAppleDoublePart(buffer, size);
  return readDataFork(buffer, size);
}

int CFileReader::readDataFork(char* buffer, size_t size) {
  DlpBackupReader* dataReader = mContext->GetDLPReader();
  // A regular file is served up to its recorded size and no further, so
  // what is sent always matches the size announced for it.
  const bool bounded = !isStreamItem(mStat.st_mode) && !dataReader->isDlpMode();
  const uint64_t remaining = bounded ? m_oHFSHdr.data_size - static_cast<uint64_t>(m_llProgress) : size;
  size_t want = std::min<uint64_t>(size, remaining);
  if (bounded && mUsingDirectIO) {
    // Direct reads must stay whole blocks; the surplus is dropped below.
    const uint64_t align = static_cast<uint64_t>(std::max(mContext->GetBufAlignSize(), 1));
    want = std::min<uint64_t>(size, (remaining + align - 1) / align * align);
  }
  want = std::min<size_t>(want, static_cast<size_t>(INT32_MAX));

  if (catchUpOffset() != 0) {
    const int error = errno;
    QX_LOG(-1, 0, "CFileReader::read(): read call failure, errno=%d", error);
    errno = error;
    return -1;
  }
  PerfCounter* counters = mContext->mPerfCounters;
  if (counters != nullptr) {
    counters->StartPerfCounter(kReadCounterName, kCounterRead);
    counters->StartPerfCounter(kReadCounterName, kCounterReadSpeed);
  }
  int rc;
  do {
    rc = dataReader->read(mFileHandle, buffer, static_cast<int>(want));
  } while (rc < 0 && errno == EINTR);
  const int readError = errno;
  if (counters != nullptr) {
    counters->StopPerfCounter(kReadCounterName, kCounterRead, 0);
    counters->StopPerfCounter(kReadCounterName, kCounterReadSpeed, rc > 0 ? static_cast<uint64_t>(rc) : 0);
  }
  if (rc < 0) {
    QX_LOG(-1, 0, "CFileReader::read(): read call failure, errno=%d", readError);
    // The progress goes back by the failed result: below 0 the item has
    // ended, and a later read serves nothing more of it.
    m_llProgress += rc;
    errno = readError;
    return -1;
  }
  if (rc == 0 && bounded && want > 0) {
    // The file is shorter than when it was opened: what is left cannot be
    // sent, and a shorter item would not match its header.
    QX_LOG(-1, 0, "%s shrank while it was read: %lld of %llu bytes", mPath.c_str(),
           static_cast<long long>(m_llProgress), static_cast<unsigned long long>(m_oHFSHdr.data_size));
    mCutShort = true;
    errno = ENODATA;
    return -1;
  }
  if (bounded && static_cast<uint64_t>(rc) > remaining) rc = static_cast<int>(remaining);
  if (rc > 0 && mContext->UsingCacheAdvise()) {
    if (ReadCacheAdvise* advice = mContext->GetCacheAdvise()) {
      if (counters != nullptr) counters->StartPerfCounter(kReadCounterName, kCounterCacheAdvice);
      advice->advise(static_cast<off_t>(m_llProgress), static_cast<size_t>(rc));
      if (counters != nullptr) counters->StopPerfCounter(kReadCounterName, kCounterCacheAdvice, 0);
    }
  }
  m_llProgress += rc;
  if (mContext->DebugAppleDouble()) QX_LOG(0, 0, "::read return %lld bytes", static_cast<long long>(rc));
  return rc;
}

bool CFileReader::canSeek() const {
  if (mContext && mContext->IsFIFOBackupAllowed()) return false;
  return !mAppleDoubleReadStarted;
}

int64_t CFileReader::seek(long offset, int whence) {
  if (!canSeek()) {
    QX_LOG(0, 0, "seek is not supported");
    errno = ENOSYS;
    return -1;
  }
  if (mFileHandle < 0) {
    QX_LOG(-1, 0, "No file has been opened yet");
    errno = EBADF;
    return -1;
  }
  if (catchUpOffset() != 0) {
    m_llProgress = -1;
    return -1;
  }
  PerfCounter* counters = mContext->mPerfCounters;
  if (counters != nullptr) counters->StartPerfCounter(kSeekCounterName, kCounterSeek);
  const off_t position = ::lseek(mFileHandle, static_cast<off_t>(offset), whence);
  if (counters != nullptr) counters->StopPerfCounter(kSeekCounterName, kCounterSeek, 0);
  m_llProgress = position;  // -1 after a failed seek: the item has ended
  return position;
}

uint64_t CFileReader::skipZeroChunks(size_t chunk, uint64_t most) {
  if (chunk == 0 || most == 0 || mFileHandle < 0 || mIsStub || mUsingDirectIO || mAppleDoubleReadStarted) return 0;
  if (!S_ISREG(mStat.st_mode) || mContext->DebugAppleDouble() || mContext->GetDLPReader()->isDlpMode()) return 0;
  // A file with a block for every byte has no hole: no question to ask.
  if (static_cast<uint64_t>(mStat.st_blocks) * 512 >= m_oHFSHdr.data_size) return 0;
  if (m_llProgress < 0 || static_cast<uint64_t>(m_llProgress) + chunk > m_oHFSHdr.data_size) return 0;
  noteReadStart();
  const off_t position = static_cast<off_t>(m_llProgress);
  const off_t size = static_cast<off_t>(m_oHFSHdr.data_size);
  if (position < mHoleStart || position >= mHoleEnd) {
    if (position < mDataEnd && position >= mHoleEnd) return 0;  // inside the data extent found last
    off_t data = ::lseek(mFileHandle, position, SEEK_DATA);
    struct stat now;
    // No data up to the end: a hole to the recorded size, unless the file
    // is shorter now (its read then finds where it was cut short).
    if (data < 0 && errno == ENXIO && ::fstat(mFileHandle, &now) == 0 && now.st_size >= size) data = size;
    if (data < 0) {
      // The file system cannot tell: every byte is read.
      mHoleStart = mHoleEnd = 0;
      mDataEnd = size;
    } else if (data > position) {
      mHoleStart = position;
      mHoleEnd = data;
    } else {
      const off_t hole = ::lseek(mFileHandle, position, SEEK_HOLE);
      mHoleStart = mHoleEnd = position;
      mDataEnd = hole > position ? hole : size;
    }
    // The questions moved the offset: it is put back before the next read.
    mOffsetBehind = true;
  }
  const off_t limit = std::min(mHoleEnd, size);
  if (position < mHoleStart || position + static_cast<off_t>(chunk) > limit) return 0;
  const uint64_t chunks = std::min<uint64_t>(most, static_cast<uint64_t>(limit - position) / chunk);
  const uint64_t bytes = chunks * chunk;
  // Counted and advised as the reads of these chunks would be.
  PerfCounter* counters = mContext->mPerfCounters;
  ReadCacheAdvise* advice = mContext->UsingCacheAdvise() ? mContext->GetCacheAdvise() : nullptr;
  if (counters != nullptr && counters->IsEnabled()) {
    for (uint64_t i = 0; i < chunks; ++i) {
      counters->StartPerfCounter(kReadCounterName, kCounterRead);
      counters->StartPerfCounter(kReadCounterName, kCounterReadSpeed);
      counters->StopPerfCounter(kReadCounterName, kCounterRead, 0);
      counters->StopPerfCounter(kReadCounterName, kCounterReadSpeed, chunk);
      if (advice == nullptr) continue;
      counters->StartPerfCounter(kReadCounterName, kCounterCacheAdvice);
      advice->advise(position + static_cast<off_t>(i * chunk), chunk);
      counters->StopPerfCounter(kReadCounterName, kCounterCacheAdvice, 0);
    }
  } else if (advice != nullptr) {
    advice->advise(position, static_cast<size_t>(bytes));
  }
  m_llProgress += static_cast<int64_t>(bytes);
  mOffsetBehind = true;
  return chunks;
}

int CFileReader::catchUpOffset() {
  if (!mOffsetBehind) return 0;
  if (::lseek(mFileHandle, static_cast<off_t>(m_llProgress), SEEK_SET) < 0) return -1;
  mOffsetBehind = false;
  return 0;
}

// ---- Sizes and probes ----

uint64_t CFileReader::getTotalSize() const {
  if (mIsStub) return mStubSize != 0 ? mStubSize : static_cast<uint64_t>(mStat.st_size);
  if (m_bAppleDoubleFile)
    return m_oHFSHdr.data_size + m_oHFSHdr.rsrc_size + (m_oHFSHdr.isHFS != 0 ? kHFSPropertiesSize : 0);
  const int64_t decoded = mContext->mDataReader != nullptr ? mContext->mDataReader->getDecFileSize() : -1;
  return decoded != -1 ? static_cast<uint64_t>(decoded) : static_cast<uint64_t>(mStat.st_size);
}

int CFileReader::isLocked() const {
  if (mFileHandle < 0) {
    QX_LOG(-1, 0, "No file has been opened yet");
    return -1;
  }
  // Both probes run for every item, whatever its mode: a file whose lock
  // cannot be tested is reported as such even when no lock on it could keep
  // a reader out.
  if (lockf(mFileHandle, F_TEST, 0) == 0) return 0;
  struct flock lock;
  std::memset(&lock, 0, sizeof(lock));
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (fcntl(mFileHandle, F_GETLK, &lock) < 0) {
    const int error = errno;
    QX_LOG(-1, 0, "fcntl(%s, F_GETLK) failed: %s", mPath.c_str(), strerror(error));
    errno = error;
    return error == ENOENT ? -2 : -1;
  }
  // Only a mandatory lock (set-group-id without group execute) keeps a
  // reader out; a write lock on any other item is advisory.
  const bool mandatory = (mStat.st_mode & S_ISGID) != 0 && (mStat.st_mode & S_IXGRP) == 0;
  return mandatory && lock.l_type == F_WRLCK ? 1 : 0;
}
