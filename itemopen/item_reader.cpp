// The file reader and reader context as item opening uses them (see
// item_reader.h).

#include "item_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "MerrowFile.h"
#include "qx/files.h"

#if __has_include("CFileReader.h")
#include "CFileReader.h"
#if __has_include("CFileReaderContext.h")
#include "CFileReaderContext.h"
#endif
#define MERROW_ITEM_READER_IS_FILE_READER 1
#endif

#ifdef MERROW_ITEM_READER_IS_FILE_READER

namespace itemreader {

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
KXHSMLowLevelCtx* hsmContext(MerrowFile& file) {
  if (!file.mReaderContext) return nullptr;
  file.mReaderContext->InitHSM();
  return file.mReaderContext->GetKXHSMLowLevelContext(file.mReaderContext->GetUseDriver());
}

int lstat(MerrowFile& file, const char* path, struct stat* st) {
  return file.mFileReader ? file.mFileReader->lstat(path, st) : lstat_utf(path, st);
}
DIR* opendir(MerrowFile& file, const char* path) {
  return file.mFileReader ? file.mFileReader->opendir(path) : opendir_utf(path);
}
int open(MerrowFile& file, const char* path, struct stat* st, bool appleDouble, bool resetATime) {
  if (!file.mFileReader) {
    errno = EBADF;
    return -1;
  }
  return file.mFileReader->initialize(path, st, appleDouble, resetATime);
}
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
bool isOpen(MerrowFile& file) { return file.mFileReader && file.mFileReader->IsOpen(); }
bool isStub(MerrowFile& file) { return file.mFileReader && file.mFileReader->isStub(); }
std::string stubAppGUID(MerrowFile& file) {
  return file.mFileReader ? file.mFileReader->GetAppGUIDFromStub() : std::string();
}
unsigned stubAppId(MerrowFile& file) { return file.mFileReader ? file.mFileReader->getAppIdFromStub() : 0; }
void setGUID(MerrowFile& file, const std::string& guid) {
  if (file.mFileReader) file.mFileReader->SetGUID(guid);
}

}  // namespace itemreader

#else  // no file reader in the build: the platform's plain file calls

namespace itemreader {
namespace {

// The open item of each object: its descriptor.
std::map<const MerrowFile*, int>& openItems() {
  static std::map<const MerrowFile*, int> items;
  return items;
}

}  // namespace

void setTurboMode(MerrowFile&, bool) {}
void setArchiveAndDelete(MerrowFile&, bool) {}
void setSnapMode(MerrowFile&, bool) {}
void setSnapCatalogMode(MerrowFile&, bool) {}
void setLongPathBackup(MerrowFile&, bool) {}
void setEarlyStubBackup(MerrowFile&, bool) {}
void setStubData(MerrowFile&, const std::vector<char>&) {}
void initHSM(MerrowFile&) {}
KXHSMLowLevelCtx* hsmContext(MerrowFile&) { return nullptr; }

int lstat(MerrowFile&, const char* path, struct stat* st) { return lstat_utf(path, st); }
DIR* opendir(MerrowFile&, const char* path) { return opendir_utf(path); }

int open(MerrowFile& file, const char* path, struct stat* st, bool, bool) {
  close(file);
  const bool fifo = st != nullptr && S_ISFIFO(st->st_mode);
  // A pipe is opened without waiting for a writer, then read blocking.
  const int fd = open_utf(path, O_RDONLY | (fifo ? O_NONBLOCK : 0));
  if (fd < 0) return -1;
  if (fifo) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  openItems()[&file] = fd;
  return 0;
}

int isLocked(MerrowFile& file) {
  auto it = openItems().find(&file);
  if (it == openItems().end()) {
    errno = EBADF;
    return -1;
  }
  const int fd = it->second;
  if (lockf(fd, F_TEST, 0) == 0) return 0;
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_GETLK, &lock) != 0) return errno == ENOENT ? -2 : -1;
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  const bool mandatory = (st.st_mode & S_ISGID) != 0 && (st.st_mode & S_IXGRP) == 0;
  return mandatory && lock.l_type == F_WRLCK ? 1 : 0;
}

void close(MerrowFile& file) {
  auto it = openItems().find(&file);
  if (it == openItems().end()) return;
  ::close(it->second);
  openItems().erase(it);
}

bool isOpen(MerrowFile& file) { return openItems().count(&file) != 0; }
bool isStub(MerrowFile&) { return false; }
std::string stubAppGUID(MerrowFile&) { return std::string(); }
unsigned stubAppId(MerrowFile&) { return 0; }
void setGUID(MerrowFile&, const std::string&) {}

}  // namespace itemreader

#endif
