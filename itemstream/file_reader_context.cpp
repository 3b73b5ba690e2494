// The job-wide settings of the file readers: marker-file switches, the
// no-access-time test, direct I/O from the registry, and the archiving
// driver decision.

#include "CFileReaderContext.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "qx/datareader.h"
#include "qx/fsread.h"
#include "qx/log.h"
#include "qx/marker.h"
#include "qx/registry.h"
#include "qx/strings.h"

namespace {

// Gathers the settings that apply to a whole job and hands out helper objects made on first
// request. Construction reads the marker files, the kernel release and the direct I/O registry
// values. InitHSM runs separately and settles the driver mode from flags that must already be set
// by then, unless SetSnapMode has fixed it first. The getters keep the objects they make in this
// context, which releases them in its destructor.
const char* const kSection = "FileSystemAgent";

// True when the registry number exists and equals `value`.
bool registryNumberIs(const char* name, unsigned long value) {
  QXPlatformInfo registry;
  unsigned long number = 0;
  return registry.getNumber(kSection, name, &number) && number == value;
}

const char* driverName(int mode) {
  switch (mode) {
    case DRIVER_LESS: return "DRIVER_LESS";
    case ARCHIVER_DRIVER: return "ARCHIVER_DRIVER";
    case LUSTRE_DRIVER: return "LUSTRE_DRIVER";
    case ARCHIVE_DELETE: return "ARCHIVE_DELETE";
    // Also reached by a mode without a case of its own, such as one still undecided.
    default: return "HADOOP_DRIVER";
  }
}

}  // namespace

CFileReaderContext::CFileReaderContext()
    : mPerfCounters(nullptr),
      mTurboMode(false),
      mSnapJob(false),
      mSnapCatalogJob(false),
      mHSMInstalled(IsFSTWInstalled()),
      mUseDriver(KXHSM_DRIVER_UNDECIDED),
      mEarlyStubBackup(false),
      mLongPathBackup(false),
      mDirectIO(false),
      mBufAlignSize(1024),
      mDebugAppleDouble(false),
      mCacheAdvise(false),
      mReaderType(0),
      mArchiveAndDelete(false),
      mLink2RawDev(false),
      mDataReader(nullptr),
      mHSMContext(nullptr),
      mCacheAdviseObject(nullptr),
      mPrintFileNames(false),
      mFifoBackupAllowed(false),
      mLustreBackup(false),
      mClusterType(0),
      mNoATimeUpdate(false),
      mChangesWhileReadExpected(false) {
  Init();
  InitDirectIO();
  mHSMInstalled = IsFSTWInstalled();
}

// The context owns what its getters return, so callers must not free those pointers or use them
// after the context is gone. The data reader came from DlpBackupReader::create and goes back
// through its matching destroy.
CFileReaderContext::~CFileReaderContext() {
  delete mHSMContext;
  delete mCacheAdviseObject;
  DlpBackupReader::destroy(mDataReader);
  mStubData.clear();
}

bool CFileReaderContext::UsableDirectIOAlignment(unsigned long alignment) {
  // Zero needs its own test because 0 % kDirectIOSector is 0 and would pass as a multiple. The
  // upper bound keeps the caller's cast to int32_t from changing the value.
  return alignment != 0 && alignment % kDirectIOSector == 0 && alignment <= static_cast<unsigned long>(INT32_MAX);
}

bool CFileReaderContext::ReleaseSupportsNoATime(const char* release) {
  if (release == nullptr) return false;
  std::vector<std::string> parts;
  FXString::Split(release, ".", parts);
  if (parts.size() <= 2) return false;
  const long major = std::atol(parts[0].c_str());
  const long minor = std::atol(parts[1].c_str());
  const long patch = std::atol(parts[2].c_str());
  // Compares numerically, part by part: 2.6.8 and 3.0.0 pass, 2.6.7 does not. atol stops at the
  // first non-digit, so a last part such as "18-generic" counts as 18.
  return major > 2 || (major == 2 && minor > 6) || (major == 2 && minor == 6 && patch > 7);
}

void CFileReaderContext::Init() {
  // This marker works in reverse: its presence turns cache advice off, while the two below turn
  // something on.
  mCacheAdvise = !qx::markerPresent("/tmp/nofadvise");
  mDebugAppleDouble = qx::markerPresent("/tmp/DebugAppleDouble.HOOK");
  mPrintFileNames = qx::markerPresent("/tmp/dumpFileNames");

  struct utsname name;
  // If uname fails, the flag keeps the constructor's false.
  if (uname(&name) == 0 && ReleaseSupportsNoATime(name.release)) {
    mNoATimeUpdate = true;
    QX_LOG(0, 0, "Using O_NOATIME flag to preserve A-Time");
  }
  QX_LOG(0, 0, "%s Cache Advise", mCacheAdvise ? "Using" : "Not using");
}

void CFileReaderContext::InitDirectIO() {
  QXPlatformInfo registry;
  unsigned long useDirectIO = 0;
  if (!registry.getNumber(kSection, "nUseDirectIO", &useDirectIO)) {
    QX_LOG(-1, 0, "Failed to read registry key '%s' from '%s' section of registry", "nUseDirectIO", kSection);
  } else if (useDirectIO == 1) {
    mDirectIO = true;
    // The default is stored first, so an absent, zero or refused nBufferAlignSize leaves it in
    // force.
    mBufAlignSize = kDefaultDirectIOAlignment;
    unsigned long alignment = 0;
    // 0 asks for the default alignment.
    if (registry.getNumber(kSection, "nBufferAlignSize", &alignment) && alignment != 0) {
      if (UsableDirectIOAlignment(alignment))
        mBufAlignSize = static_cast<int32_t>(alignment);
      else
        QX_LOG(-1, 0,
               "Registry key '%s' in '%s' section of registry is %lld, not a multiple of %d bytes up to %d; "
               "read buffers stay aligned to %d bytes",
               "nBufferAlignSize", kSection, static_cast<long long>(alignment), kDirectIOSector, INT32_MAX,
               kDefaultDirectIOAlignment);
    }
  } else {
    QX_LOG(0, 0, "Registry key '%s' set to 0 in '%s' section of registry", "nUseDirectIO", kSection);
  }
  QX_LOG(0, 0, "This backup will %s DIRECT IO", mDirectIO ? "use" : "not use");
  QX_LOG(0, 0, "Read buffers aligned to %d boundary", mBufAlignSize);
}

void CFileReaderContext::InitHSM() {
  // The decision is made once: the stored mode makes later calls skip this block and only log.
  // Changing the flags it reads afterwards has no effect on the mode.
  if (mUseDriver == KXHSM_DRIVER_UNDECIDED && !mSnapJob) {
    const bool notUseArchiver = registryNumberIs("DoNotUseArchiverDriver", 1);
    if (notUseArchiver) QX_LOG(0, 0, "DoNotUseArchiverDriver is set in %s registry section", kSection);
    // The steps below run from weakest to strongest, each overwriting the mode before it. With
    // cluster type 11, archive-and-delete and DoNotUseArchiverDriver at 1, mode goes from
    // DRIVER_LESS to HADOOP_DRIVER and ends as ARCHIVE_DELETE.
    int mode = ARCHIVER_DRIVER;
    if (mLustreBackup && registryNumberIs("bEnableLustreCopyTool", 1)) {
      QX_LOG(0, 0, "Lustre copy tool is enabled");
      mode = LUSTRE_DRIVER;
    }
    KXHSMServiceHelper::setUseCache(true);
    if (!mHSMInstalled) mHSMInstalled = KXHSMServiceHelper::IsFSFDriverLoaded();
    if (!mHSMInstalled && !IsFSTWInstalled() && mTurboMode) {
      mode = DRIVER_LESS;
      mHSMInstalled = true;
    }
    if (mArchiveAndDelete) {
      mHSMInstalled = true;
      mode = DRIVER_LESS;
    }
    if (mClusterType == 11) {
      mHSMInstalled = true;
      mode = HADOOP_DRIVER;
    }
    if (mArchiveAndDelete && notUseArchiver) {
      mHSMInstalled = true;
      mode = ARCHIVE_DELETE;
    }
    mUseDriver = mode;
  }
  QX_LOG(3, 0, "TurboMode - %s, kxhsmInstalled=%d useDriver=%s SnapJob=%s ArchivAndDelete=%s",
         mTurboMode ? "Yes" : "No", mHSMInstalled ? 1 : 0, driverName(mUseDriver), mSnapJob ? "YES" : "NO",
         mArchiveAndDelete ? "YES" : "NO");
}

KXHSMLowLevelCtx* CFileReaderContext::GetKXHSMLowLevelContext(int mode) {
  // The mode counts only on the first call; later calls return the existing object whatever they
  // pass.
  if (mHSMContext == nullptr) mHSMContext = new KXHSMLowLevelCtx(mode);
  return mHSMContext;
}

DlpBackupReader* CFileReaderContext::GetDLPReader() {
  if (mDataReader == nullptr) mDataReader = DlpBackupReader::create();
  return mDataReader;
}

ReadCacheAdvise* CFileReaderContext::GetCacheAdvise() {
  // With cache advice off and no object made earlier, the result is null, so callers must check
  // it.
  if (mCacheAdviseObject == nullptr && mCacheAdvise) mCacheAdviseObject = ReadCacheAdvise::newInstance();
  return mCacheAdviseObject;
}

void CFileReaderContext::SetSnapMode(bool value) {
  mSnapJob = value;
  if (value) {
    mHSMInstalled = false;
    // A mode other than undecided also keeps InitHSM from choosing one. Passing false later clears
    // only the snap flag, not this mode.
    mUseDriver = DRIVER_LESS;
  }
}

void CFileReaderContext::SetAllowFifoFileBackup() {
  mFifoBackupAllowed = true;
  // Must come before the first GetCacheAdvise call, since an object already made would still be
  // returned.
  mCacheAdvise = false;
}
