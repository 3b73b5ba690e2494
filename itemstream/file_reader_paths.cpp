// Path operations of the file reader (beneath the item's folder, through
// the reader's folder chain), the common stub description, and the reader
// factory.

#include "CFileReader.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "CFileReaderContext.h"
#include "itemstream/folder_chain.h"
#include "qx/files.h"
#include "qx/log.h"

QxLongPathHandler* CFileReader::GetLongPathHandler() {
  if (mLongPathHandler == nullptr) mLongPathHandler = QxLongPathHandler::GetHandler();
  if (mLongPathHandler == nullptr) {
    QX_LOG(-1, 0, "Long paths can not be handled by this job, will be reported as failures.");
    mContext->SetLongPathBackup(false);
  }
  return mLongPathHandler;
}

// The folder chain resolves one component per call, so long paths need no
// handler of their own here.
int CFileReader::lstat(const char* path, struct stat* st) {
  mUserName.clear();
  mGroupName.clear();
  return mFolders->lstat(path, st);
}

int CFileReader::readlink(const char* path, char* buffer, size_t size) {
  return static_cast<int>(mFolders->readlink(path, buffer, size));
}

int CFileReader::utime(const char* path, const struct utimbuf* times) { return mFolders->utime(path, times); }

int CFileReader::restoreAccessTime(const char* path, time_t atime) {
  const int rc = mFolders->restoreAccessTime(path, atime);
  // The change time the put-back gave the open item is the reader's own
  // doing, not a change of the item: its end is compared with that one.
  struct stat after;
  if (rc > 0 && mJudging && path != nullptr && mPath == path && ::fstat(mFileHandle, &after) == 0)
    mOpened.st_ctim = after.st_ctim;
  return rc;
}

DIR* CFileReader::opendir(const char* path) { return mFolders->opendir(path); }

const useraccess::Principal& CFileReader::refusedLink() const { return mFolders->refusedLink(); }

int CFileReader::walkersOf(const char* path, useraccess::Principals& walkers) {
  return mFolders->walkersOf(path, walkers);
}

int CFileReader::lookAt(const char* path, const struct stat& st, bool& owned) {
  owned = false;
  if (mFileHandle >= 0 && mStat.st_dev == st.st_dev && mStat.st_ino == st.st_ino) return mFileHandle;
  const int fd = mFolders->open(path, (S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY : O_PATH) | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat now;
  const bool looked = ::fstat(fd, &now) == 0;
  if (!looked || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    const int error = looked ? ESTALE : errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  owned = true;
  return fd;
}

void CFileReader::releaseFolders() { mFolders->clear(); }

int CFileReader::closedir(DIR* dir) { return closedir_utf(dir); }

std::string CFileReader::GetCommonStubFormat() {
  mCommonStubFields.kind = 5;
  mCommonStubFields.first = 0;
  mCommonStubFields.size = static_cast<uint64_t>(mStat.st_size);
  mCommonStubText = mCommonStubFields.ToString();
  return mCommonStubText;
}

boost::shared_ptr<CFileReader> CFileReaderFactory::CreateFileReader(FILE_READER_TYPE type,
                                                                    boost::shared_ptr<CFileReaderContext>& ctx) {
  if (type == FILE_READER_DEFAULT) ctx->SetFileReaderType(0);
  return boost::shared_ptr<CFileReader>(new CFileReader(ctx));
}

CWuError CFileReaderFactory::CreateFileReader(FILE_READER_TYPE type, boost::shared_ptr<CFileReaderContext>& ctx,
                                              boost::shared_ptr<CFileReader>& reader) {
  if (!reader || reader->GetType() != type) reader = CreateFileReader(type, ctx);
  return CWuError::Success();
}
