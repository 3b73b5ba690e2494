#pragma once
// Opens that may change a file, through the write gate (qx/write_gate.h).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qx/write_gate.h"

namespace qx {
namespace detail {

// True when an open with `flags` may make, cut or write a file.
inline bool opensForChange(int flags) { return (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_ACCMODE) != O_RDONLY; }

// A descriptor of no file for an open with `flags`: it reads nothing and
// drops every write (/dev/null, with the access mode and close-on-exec of
// `flags`). -1 with errno when even that cannot be opened.
int openNoFile(int flags);

// Opens with `flags` through `openWith` (called with the flags, answering
// as open(2)). Behind a closed write gate for `path`, an open that would
// make, cut or write a regular file gives a descriptor of no file
// (openNoFile) and leaves the file as it is; a write open of something that
// is there and is no regular file (a pipe, a device) opens as asked, and
// one of nothing fails as it would.
template <typename OpenWith>
int gatedOpen(const std::string& path, int flags, OpenWith openWith) {
  if (!opensForChange(flags) || writeAllowed(path)) return openWith(flags);
  if ((flags & (O_CREAT | O_TRUNC)) == 0) {
    const int fd = openWith(flags);
    if (fd < 0) return fd;
    struct stat st;
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) return fd;
    ::close(fd);
  }
  return openNoFile(flags);
}

}  // namespace detail
}  // namespace qx
