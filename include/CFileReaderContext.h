#pragma once
// The job-wide settings shared by the file readers of one backup process:
// which host facilities are present (archiving driver and its mode, direct
// I/O, cache advice, the no-access-time open flag), which kind of job runs,
// the debug switches taken from marker files, and three helpers made on
// first use (the archiving layer's low-level context, the data reader and
// the cache-advice object).
//
// MerrowFile makes one context, holds it in a boost::shared_ptr and hands the
// same pointer to every reader it makes; the item opener sets the per-item
// modes before each item. One process, one thread; no locks. No operation
// reports an error: absent registry values mean the defaults.

#include <cstdint>
#include <vector>

class DlpBackupReader;
class KXHSMLowLevelCtx;
class PerfCounter;
class ReadCacheAdvise;

// Driver modes of the archiving (HSM) layer.
enum KXHSMUseDriver {
  KXHSM_DRIVER_UNDECIDED = -1,
  ARCHIVER_DRIVER = 1,
  DRIVER_LESS = 2,
  LUSTRE_DRIVER = 4,
  HADOOP_DRIVER = 5,
  ARCHIVE_DELETE = 6,
};

class CFileReaderContext {
 public:
  // Defaults, then Init(), InitDirectIO(), and the archiving-layer test.
  CFileReaderContext();
  // Deletes the helpers that were made and releases the stub data.
  virtual ~CFileReaderContext();
  CFileReaderContext(const CFileReaderContext&) = delete;
  CFileReaderContext& operator=(const CFileReaderContext&) = delete;

  // Marker-file switches and the no-access-time test of the running kernel
  // (releases from 2.6.8 on support it). Called by the constructor.
  void Init();
  // "FileSystemAgent" registry values "nUseDirectIO" and "nBufferAlignSize".
  // With "nUseDirectIO" 1 readers open items with direct I/O and the data
  // sender aligns its reads to 4096 bytes, or to "nBufferAlignSize" when
  // that is a usable alignment (UsableDirectIOAlignment); any other value
  // set is logged as an error and the 4096 kept. Called by the constructor.
  void InitDirectIO();
  // Decides the archiving driver mode once per job (the first call of a job
  // that is not a snapshot job); every call logs the outcome.
  void InitHSM();

  // The archiving layer's per-process context, made on first use with
  // `mode` (later calls return the same object whatever they pass). Its
  // construction reads the mount table and may throw QxException.
  KXHSMLowLevelCtx* GetKXHSMLowLevelContext(int mode);
  // The data reader, made on first use.
  DlpBackupReader* GetDLPReader();
  // The cache-advice object, made on first use while cache advice is on;
  // null when it is off and none was made.
  ReadCacheAdvise* GetCacheAdvise();

  // A snapshot job reads no stubs through the archiving layer: true also
  // clears the installed flag and fixes the driver mode to DRIVER_LESS.
  void SetSnapMode(bool value);
  bool IsSnapJob() const { return mSnapJob; }
  // Named pipes are read as data sources; cache advice is off from now on.
  void SetAllowFifoFileBackup();
  bool IsFIFOBackupAllowed() const { return mFifoBackupAllowed; }
  void SetFileReaderType(int type) { mReaderType = type; }
  int GetFileReaderType() const { return mReaderType; }

  void SetTurboMode(bool value) { mTurboMode = value; }
  bool IsTurboMode() const { return mTurboMode; }
  void SetSnapCatalogMode(bool value) { mSnapCatalogJob = value; }
  bool IsSnapCatalogeJob() const { return mSnapCatalogJob; }
  bool IsKXHSMInstalled() const { return mHSMInstalled; }
  int GetUseDriver() const { return mUseDriver; }
  void SetEarlyStubBackup(bool value) { mEarlyStubBackup = value; }
  bool IsEarlyStubBackup() const { return mEarlyStubBackup; }
  void SetLongPathBackup(bool value) { mLongPathBackup = value; }
  bool IsLongPathBackup() const { return mLongPathBackup; }
  bool ShouldUseDirectIO() const { return mDirectIO; }
  int GetBufAlignSize() const { return mBufAlignSize; }
  bool DebugAppleDouble() const { return mDebugAppleDouble; }
  bool UsingCacheAdvise() const { return mCacheAdvise; }
  void SetStubData(const std::vector<char>& data) { mStubData = data; }
  std::vector<char>& GetStubData() { return mStubData; }
  bool PrintBackupFileName() const { return mPrintFileNames; }
  void SetArchiveAndDelete(bool value) { mArchiveAndDelete = value; }
  bool IsArchiveAndDelete() const { return mArchiveAndDelete; }
  void SetLink2RawDev(bool value) { mLink2RawDev = value; }
  void SetLustreBackup(bool value) { mLustreBackup = value; }
  void SetDistributedAppsClusterType(int type) { mClusterType = type; }
  bool IsNoATimeUpdate() const { return mNoATimeUpdate; }
  // The job reads items that are meant to change while they are read (the
  // data directory of a database server in backup mode, whose log the job
  // keeps to make torn pages whole): no reader judges whether an item
  // changed over its read (CFileReader::changedWhileRead).
  void SetChangesWhileReadExpected(bool value) { mChangesWhileReadExpected = value; }
  bool ChangesWhileReadExpected() const { return mChangesWhileReadExpected; }

  // The default alignment of direct reads, and the sector every direct
  // read's buffer, size and offset must be a multiple of.
  static constexpr int kDefaultDirectIOAlignment = 4096;
  static constexpr int kDirectIOSector = 512;
  // Whether "nBufferAlignSize" may align direct reads: any value the
  // alignment field holds (up to INT32_MAX) that is a whole number of
  // sectors. Any other fails every direct read of the job (EINVAL: a buffer
  // aligned to 1000 bytes starts inside a sector), so it is refused.
  static bool UsableDirectIOAlignment(unsigned long alignment);

  // Whether a kernel release text ("major.minor.patch...") supports the
  // no-access-time open flag: 2.6.8 and later. Fewer than three parts: no.
  static bool ReleaseSupportsNoATime(const char* release);

  // ---- Members, in declaration order ----
  // The owner's counters, not owned; reads, cache advice and seeks are timed
  // on them when set.
  PerfCounter* mPerfCounters;
  bool mTurboMode;
  bool mSnapJob;
  bool mSnapCatalogJob;
  bool mHSMInstalled;
  int32_t mUseDriver;
  bool mEarlyStubBackup;
  bool mLongPathBackup;
  bool mDirectIO;
  int32_t mBufAlignSize;
  bool mDebugAppleDouble;
  bool mCacheAdvise;
  int32_t mReaderType;
  bool mArchiveAndDelete;
  bool mLink2RawDev;
  DlpBackupReader* mDataReader;
  KXHSMLowLevelCtx* mHSMContext;
  ReadCacheAdvise* mCacheAdviseObject;
  std::vector<char> mStubData;
  bool mPrintFileNames;
  bool mFifoBackupAllowed;
  bool mLustreBackup;
  int32_t mClusterType;
  bool mNoATimeUpdate;
  bool mChangesWhileReadExpected;
};
