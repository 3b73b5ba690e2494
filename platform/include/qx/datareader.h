#pragma once
// Reading an item's data for backup: the data reader (which would decode
// protected content; this platform protects none, so it reads the file as it
// is), the cache advice given while an item is read, and the name of the
// AppleDouble companion file that holds a Mac item's resource fork.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "qx/error.h"

// Reads the bytes of the item bound to it.
// Knobs (counted, per process): "DlpBackupReader::read" makes a read fail
// with the errno of "DlpBackupReader::read.errno" (EIO when absent), before
// anything is read, so the descriptor's position stays where it was.
// "DlpBackupReader::read.delayMs = N" makes every read wait N milliseconds
// first, as a slow disk would. "DlpBackupReader::read.hold.while = <path>"
// makes the reads that the counted knob "DlpBackupReader::read.hold" picks
// (".nth", ".from", or "= 1" for every read) wait first while the file
// <path> exists (qx::knob::hold: the items the process holds back are
// written first): a job stays mid-item until a test lets it go. With
// "DlpBackupReader::read.hold.path = <item>" only the reads of the item
// bound under that path count and wait.
class DlpBackupReader {
 public:
  static DlpBackupReader* create();
  // Releases a reader made by create; null is allowed.
  static void destroy(DlpBackupReader* reader);

  // Binds the item about to be read.
  void setFd(int fd, const char* path);
  // Reads up to `size` bytes from `fd`: the count (0 at the end), or -1 with
  // errno set.
  int read(int fd, char* buffer, int size);
  // Whether the bytes are decoded protected content: never here.
  bool isDlpMode() const { return false; }
  // Size of the decoded content, or -1 when the file is read as it is.
  int64_t getDecFileSize() const { return -1; }

 private:
  DlpBackupReader() = default;
  DlpBackupReader(const DlpBackupReader&) = delete;
  DlpBackupReader& operator=(const DlpBackupReader&) = delete;

  int m_fd = -1;
  std::string m_path;
};

// Advice to the kernel's page cache about an item being read once, start to
// end: the reads are sequential. The advice is given once the reads of an
// item go past the first read-ahead window (an item smaller than that is read
// whole by the first read-ahead anyway, so it costs no call). Each call
// returns success; a kernel that takes no advice changes nothing.
class ReadCacheAdvise {
 public:
  static ReadCacheAdvise* newInstance();
  virtual ~ReadCacheAdvise() {}

  // An item opened on `fd` is about to be read.
  virtual CWuError start(int fd);
  // `length` bytes were read at `position`.
  virtual CWuError advise(off_t position, size_t length);
  // The item is done.
  virtual CWuError stop();

 protected:
  ReadCacheAdvise() = default;
  int m_fd = -1;
  bool m_advised = false;  // the advice for m_fd was given
};

// Writes the name of the AppleDouble companion of `path` into `name`, a
// buffer of at least 1024 bytes: the item's directory, "/._" and its last
// component ("._x" for a path without '/'). A name that does not fit is
// written as "" (no companion can be found under it).
void QX_DFMF_NAME(const char* path, char* name);
