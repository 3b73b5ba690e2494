#pragma once
// Copying a regular file's data into a new file: holes stay holes, and a
// copy never writes more than the source really holds.
//
// Only the source's data extents are read (SEEK_DATA / SEEK_HOLE) and
// written at the same offsets of the target, which is then given the
// source's size: a file of 1 TiB with 4 KiB of data makes a copy of 4 KiB
// on disk. A file system that shows no holes gives the whole file as data;
// the bound then refuses what the file does not hold.
//
// The bound: a copy may hold no more data than the space the source takes
// on disk (st_blocks, and one block of slack for a file system that keeps
// a small file's data in its inode), and no more than `most` bytes when the
// caller gives one. A source that grows while it is copied is copied as far
// as its size when the copy began.

#include <sys/types.h>

#include <string>

namespace qx {

// Copies the data of the regular file open on `source`, from `from` to the
// end it had when the copy began, to the offsets from 0 of the empty file
// open for writing on `target`, and gives `target` that length. `most` < 0
// puts no bound of the caller's. 0, or -errno: -EFBIG for a copy beyond
// its bound, with `why` saying which ("holds more data than the 4096
// bytes it takes on disk", "holds more than the 1048576 bytes a copy may
// hold"); the errno of the read, write or truncation that failed
// otherwise. What was written to `target` stays there: the caller removes
// it.
int copyFileData(int source, off_t from, int target, off_t most, std::string& why);

}  // namespace qx
