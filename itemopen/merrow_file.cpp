// The per-file backup object: construction on its transport, the default
// state every constructor starts from, the destructor, and the virtual
// operations that other agents' hooks leave empty.

#include "MerrowFile.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CFileReader.h"
#include "CFileReaderContext.h"
#include "HardLinkManager.h"
#include "MerrowFilePrivate.h"
#include "item_reader.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/registry.h"

// These totals are shared by all objects of the process. initToDefault does not reset them, so
// they carry on from one object to the next.
uint64_t MerrowFile::globalTotalReadSize = 0;
uint64_t MerrowFile::globalTotalHoleSize = 0;
uint64_t MerrowFile::globalTotalExtentBackedUpFiles = 0;

MerrowFile::MerrowFile() { initToDefault(); }

// The unnamed bool is not used. mArchive, mBackupReturn and mStoreResults stay null on an object
// built this way, as its transport is the pipelayer.
MerrowFile::MerrowFile(CPipelayer* pipelayer, QxEvent* event, bool) {
  initToDefault();
  mPipelayer = pipelayer;
  mPrivate->mPipelayerEvent = event;
  mPrivate->SetSnapRestoreJob(true);
}

MerrowFile::MerrowFile(QXArchive* archive, EvBackupReturn* backupReturn, StoreResults* results,
                       QXJobCtrlClient* jobControl) {
  // The defaults must come first in each constructor: initToDefault sets these same pointers to
  // null, so calling it after the assignments would wipe them. In the shorter constructors the
  // pointers that are not passed simply stay null.
  initToDefault();
  mArchive = archive;
  mBackupReturn = backupReturn;
  mStoreResults = results;
  mJobCtrlClient = jobControl;
}

MerrowFile::MerrowFile(QXArchive* archive, EvBackupReturn* backupReturn, StoreResults* results) {
  initToDefault();
  mArchive = archive;
  mBackupReturn = backupReturn;
  mStoreResults = results;
}

MerrowFile::MerrowFile(QXArchive* archive, EvBackupReturn* backupReturn) {
  initToDefault();
  mArchive = archive;
  mBackupReturn = backupReturn;
}

// This is for construction only and not a way to reset a used object. It overwrites owning
// pointers such as mNameBuffer, mScratchBuffer and mPrivate without freeing them, so a second call
// would leak what they hold.
void MerrowFile::initToDefault() {
  // Transports, clients and the item-type flags.
  mArchive = nullptr;
  mPipelayer = nullptr;
  mBackupReturn = nullptr;
  mStoreResults = nullptr;
  mJobCtrlClient = nullptr;
  mJobObject = nullptr;
  fTypeMask = 0xF000;
  fTypeRegular = fTypeDirectory = fTypeSymlink = fTypeBlockDevice = fTypeCharDevice = 0;
  mFailuresFlag = false;
  mOptHeader = nullptr;

  // Members the table leaves unset start from zero here, so no item ever
  // reads an indeterminate value.
  std::memset(&_statResults, 0, sizeof(_statResults));
  std::memset(mFailureReason, 0, sizeof(mFailureReason));
  mStarFlags[0] = mStarFlags[1] = mStarFlags[2] = false;
  mRawDevice = 0;
  mClientOSId = 25;
  mSubClientInfo = nullptr;
  mNameMapped = false;
  mSiloJob = false;
  mHLDataSent = false;
  m_appType = 0;
  mHivemarkNumber = 0;
  mIncrImageMode = false;
  mToCollect = false;
  mLongPathHandler = nullptr;
  mScratchBuffer = nullptr;
  mScratchBufferSize = 0;
  // The private part stays null until it is created near the end of this method. Whatever runs in
  // between, such as initSendFlag and initPerfCounters, cannot rely on it, and setters that test
  // mPrivate would do nothing.
  mPrivate = nullptr;
  m_ReadBufSizeFromSubclient = 0;
  mJobId = 0;

  initSendFlag();

  mProxyHostEnabled = false;
  mContentMapper = nullptr;
  mItemCounters[0] = mItemCounters[1] = mItemCounters[2] = 0;
  mErrorsTolerated = true;
  mBackupMountPoints = false;
  mMountPointIndex = 0;
  mMountPointState = 0;
  mResetATime = false;
  mParentPid = 0;
  mParentFd = 0;
  mNameBuffer = nullptr;
  mNameBufferSize = 0;
  mFLRHostEnabled = false;
  mUseMTime = false;
  mLogBackupFiles = false;
  mNameMapper = nullptr;
  mDashLine = false;

  initPerfCounters(&mEvent);

  bHardLinkFeatureSupported = false;
  _hardLinkColEntry = false;
  _hardLinkColEntryForPhonyDir = false;
  bHardLinkFeatureEnablePerFile = true;
  mHLDataSent = false;

  // The context has to exist before the reader, which is created with it. Its mPerfCounters points
  // into this object, so the context must not use the counters after the object is gone.
  mReaderContext.reset(new CFileReaderContext());
  mReaderContext->mPerfCounters = &mCounters;
  mFileReader = CFileReaderFactory::CreateFileReader(FILE_READER_DEFAULT, mReaderContext);
  mPhonyNamePending = false;
  mOptHeaderSize = 0;

  m_ReadBufSizeFromSubclient = 0;
  mBackupSCFiles = false;
  mTurboMode = false;
  mDoNotCreateStub = false;
  mAppTypeId = 0;
  mAppTypeGUID.clear();
  mCurrentAFileNumber = 0;
  mJobId = 0;
  mStubCandidateLine.clear();
  mStubCandidatePath.clear();
  mStubCandidateFile = nullptr;
  mEarlyStubBackup = false;
  m_headerSent = false;
  // Support is on unless the registry text begins with 'n' or 'N': "No" switches it off, while
  // "yes", an empty text or an absent value leaves it on.
  mSupportLongPath = true;

  std::string longPath;
  QXPlatformInfo registry;
  if (registry.getString("FileSystemAgent", "sSupportLongPath", &longPath) && !longPath.empty() &&
      std::tolower(static_cast<unsigned char>(longPath[0])) == 'n')
    mSupportLongPath = false;
  QX_LOG(0, mJobId, "This backup %s long file path.", mSupportLongPath ? "supports" : "doesnot support");

  // The handler is fetched only while support is on. If there is none, the flag is cleared as
  // well, so that GetActualPath falls back to the header's name field.
  if (mSupportLongPath) {
    mLongPathHandler = QxLongPathHandler::GetHandler();
    if (mLongPathHandler == nullptr) {
      QX_LOG(0, mJobId, "Long paths wont be processed in this backup");
      mSupportLongPath = false;
    }
  }

  mDBArchive = false;
  mIncrImageMode = false;
  // The constructors and initialize use mPrivate without testing it, so it must exist when this
  // method returns. The hole-calculation default below is written through it and has to follow.
  mPrivate = new MerrowFilePrivate(this);
  mCatalogBackup = false;
  mMove2TapeBackup = false;
  mPrivate->mDisableHoleCalculation = 0;
}

MerrowFile::~MerrowFile() {
  HardLinkManager::closeHLTableClass();
  ReleaseAlignedReadBuffer();
  if (mFileReader) mFileReader->closeFile();
  // The two buffers are released differently: the scratch buffer with free, so it must come from
  // malloc or its relatives, and the name buffer with delete[], matching the new[] in
  // CopyIntoNameBuffer. Swapping either pair is undefined behaviour.
  std::free(mScratchBuffer);
  mScratchBuffer = nullptr;
  mScratchBufferSize = 0;
  FreeMountDetails(mMountDetails);
  // The null test pairs this release with a successful GetHandler; an object that never got a
  // handler must not release one.
  if (mLongPathHandler != nullptr) {
    QxLongPathHandler::ReleaseHandler();
    mLongPathHandler = nullptr;
  }
  delete[] mNameBuffer;
  mNameBuffer = nullptr;
  mNameBufferSize = 0;
  delete mPrivate;
  mPrivate = nullptr;
}

int MerrowFile::AddtoFailurefile(FILE*) { return 0; }
int MerrowFile::CurrentDBUsingQuota() { return 0; }
double MerrowFile::GetDBQuota() { return 0.0; }
double MerrowFile::GetDBUsage() { return 0.0; }
int MerrowFile::GetNoteSize() { return 0; }
int MerrowFile::NewDataBase() { return 0; }
int MerrowFile::ProcessingNote() { return 0; }
// Nothing is written to the argument, so a caller must have put a valid string in its buffer
// before the call.
void MerrowFile::GetDBShortName(char*) {}
