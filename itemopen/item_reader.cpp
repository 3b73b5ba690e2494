// The file reader and reader context as item opening uses them (see
// item_reader.h).

#include "item_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "MerrowFile.h"
#include "qx/files.h"
#include "qx/timepreserve.h"

#include "CFileReader.h"
#include "CFileReaderContext.h"


namespace itemreader {

// The mode setters test only mReaderContext and the item calls further down test only mFileReader,
// because the object can have one without the other. A mode set while there is no context is
// dropped silently and is not remembered for a context attached later.
void setTurboMode(MerrowFile& file, bool on) {
  if (file.mReaderContext) file.mReaderContext->SetTurboMode(on);
}
void setArchiveAndDelete(MerrowFile& file, bool on) {
  if (file.mReaderContext) file.mReaderContext->SetArchiveAndDelete(on);
}
void setSnapMode(MerrowFile& file, bool on) {
  if (file.mReaderContext) file.mReaderContext->SetSnapMode(on);
}
void setSnapCatalogMode(MerrowFile& file, bool on) {
  if (file.mReaderContext) file.mReaderContext->SetSnapCatalogMode(on);
}
void setLongPathBackup(MerrowFile& file, bool on) {
  if (file.mReaderContext) file.mReaderContext->SetLongPathBackup(on);
}
void setEarlyStubBackup(MerrowFile& file, bool on) {
  if (file.mReaderContext) file.mReaderContext->SetEarlyStubBackup(on);
}
void setStubData(MerrowFile& file, const std::vector<char>& data) {
  if (file.mReaderContext) file.mReaderContext->SetStubData(data);
}
void initHSM(MerrowFile& file) {
  if (file.mReaderContext) file.mReaderContext->InitHSM();
}
// InitHSM runs here before the context is fetched, so a caller need not have called initHSM first,
// and GetUseDriver is asked only after the driver mode has been decided.
KXHSMLowLevelCtx* hsmContext(MerrowFile& file) {
  if (!file.mReaderContext) return nullptr;
  file.mReaderContext->InitHSM();
  return file.mReaderContext->GetKXHSMLowLevelContext(file.mReaderContext->GetUseDriver());
}

// Without a reader the plain path call answers instead, as in opendir and restoreAccessTime below,
// so these three still work on an object that has none. The reader's own rule for folders that are
// links does not apply on that route.
int lstat(MerrowFile& file, const char* path, struct stat* st) {
  return file.mFileReader ? file.mFileReader->lstat(path, st) : lstat_utf(path, st);
}
DIR* opendir(MerrowFile& file, const char* path) {
  return file.mFileReader ? file.mFileReader->opendir(path) : opendir_utf(path);
}
int restoreAccessTime(MerrowFile& file, const char* path, time_t atime) {
  return file.mFileReader ? file.mFileReader->restoreAccessTime(path, atime) : qx::restoreAccessTime(-1, path, atime);
}
useraccess::Principal refusedLink(MerrowFile& file) {
  return file.mFileReader ? file.mFileReader->refusedLink() : useraccess::Principal();
}
void releaseFolders(MerrowFile& file) {
  if (file.mFileReader) file.mFileReader->releaseFolders();
}
// There is no fallback by path here: without a reader nothing could serve the item's data
// afterwards. EBADF is set by hand so that a caller reading errno does not see a leftover from
// some earlier call.
int open(MerrowFile& file, const char* path, struct stat* st, bool appleDouble, bool resetATime) {
  if (!file.mFileReader) {
    errno = EBADF;
    return -1;
  }
  return file.mFileReader->initialize(path, st, appleDouble, resetATime);
}
std::string changedAtOpen(MerrowFile& file) {
  return file.mFileReader ? file.mFileReader->changedAtOpen() : std::string();
}
// The -1 means the test failed, which a caller must keep apart from 0, not locked.
int isLocked(MerrowFile& file) {
  if (!file.mFileReader) {
    errno = EBADF;
    return -1;
  }
  return file.mFileReader->isLocked();
}
void close(MerrowFile& file) {
  if (file.mFileReader) file.mFileReader->closeFile();
}
// A false answer alone does not mean that open failed: a stub opened with success also gives
// false, so isStub has to be asked as well.
bool isOpen(MerrowFile& file) { return file.mFileReader && file.mFileReader->IsOpen(); }
bool isStub(MerrowFile& file) { return file.mFileReader && file.mFileReader->isStub(); }
std::string stubAppGUID(MerrowFile& file) {
  return file.mFileReader ? file.mFileReader->GetAppGUIDFromStub() : std::string();
}
// 0 is also the answer when there is no reader, just as stubAppGUID then gives an empty string.
unsigned stubAppId(MerrowFile& file) { return file.mFileReader ? file.mFileReader->getAppIdFromStub() : 0; }
void setGUID(MerrowFile& file, const std::string& guid) {
  if (file.mFileReader) file.mFileReader->SetGUID(guid);
}

}  // namespace itemreader
