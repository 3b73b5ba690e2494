// Path operations of the file reader (plain UTF-8 calls, or the long-path
// handler when the job asks for it), the common stub description, and the
// reader factory.

#include "CFileReader.h"

#include "CFileReaderContext.h"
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

// With long-path mode on and no handler to be had, a call falls back to the
// plain call: the path may still fit the system's limit.
int CFileReader::lstat(const char* path, struct stat* st) {
  mUserName.clear();
  mGroupName.clear();
  if (mContext->IsLongPathBackup()) {
    if (QxLongPathHandler* handler = GetLongPathHandler()) return handler->lstat_long(path, st);
  }
  return lstat_utf(path, st);
}

int CFileReader::readlink(const char* path, char* buffer, size_t size) {
  if (mContext->IsLongPathBackup()) {
    if (QxLongPathHandler* handler = GetLongPathHandler())
      return static_cast<int>(handler->readlink_long(path, buffer, size));
  }
  return static_cast<int>(readlink_utf(path, buffer, size));
}

int CFileReader::utime(const char* path, const struct utimbuf* times) {
  if (mContext->IsLongPathBackup()) {
    if (QxLongPathHandler* handler = GetLongPathHandler()) return handler->utime_long(path, times);
  }
  return utime_utf(path, times);
}

DIR* CFileReader::opendir(const char* path) {
  if (mContext->IsLongPathBackup()) {
    if (QxLongPathHandler* handler = GetLongPathHandler()) return handler->opendir_long(path);
  }
  return opendir_utf(path);
}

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
