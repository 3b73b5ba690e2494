#pragma once
// A file of 1 TiB that holds a few bytes, for copies that must keep holes.

#include <sys/types.h>

#include <string>

namespace qxtest {

// Makes `path` a file of 1 TiB holding "head" at its start and "tail" half
// way, its owner `uid` and group `gid` (-1 keeps them). False, with nothing
// left at `path`, when the file system keeps no such holes.
bool makeSparseFile(const std::string& path, uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1));

// What differs between `path` and a copy of such a file that kept its
// holes: its size, its two words, a byte between them, or more than 1 MiB
// on disk. "" when nothing does.
std::string sparseCopyDiffers(const std::string& path);

}  // namespace qxtest
