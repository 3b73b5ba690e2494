/*
 * Makes and checks a file whose size is 1 TiB while its blocks stay within 1 MiB. Both functions
 * rely on the same layout, four bytes at offset 0 and four at half the size, so a change to one
 * must be made in the other.
 */
#include "sparse_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qxtest {
namespace {

constexpr off_t kSize = off_t(1) << 40;
constexpr off_t kMostOnDisk = off_t(1) << 20;

// A failed or short read gives a shorter text, which then fails the caller's comparison.
std::string readAt(int fd, off_t at, size_t length) {
  std::string text(length, '\0');
  const ssize_t n = pread(fd, &text[0], length, at);
  text.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return text;
}

}  // namespace

bool makeSparseFile(const std::string& path, uid_t uid, gid_t gid) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st;
  // fsync comes before fstat so that delayed allocation cannot hide blocks. st_blocks counts units
  // of 512 bytes. A file system that reports no holes answers SEEK_HOLE with the file's end, which
  // is not below half the size.
  bool kept = ftruncate(fd, kSize) == 0 && pwrite(fd, "head", 4, 0) == 4 && pwrite(fd, "tail", 4, kSize / 2) == 4 &&
              fsync(fd) == 0 && fstat(fd, &st) == 0 && st.st_blocks * 512 <= kMostOnDisk &&
              lseek(fd, 0, SEEK_HOLE) < kSize / 2 && fchown(fd, uid, gid) == 0;
  close(fd);
  if (!kept) unlink(path.c_str());
  return kept;
}

std::string sparseCopyDiffers(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return path + ": " + strerror(errno);
  struct stat st;
  std::string differs;
  if (fstat(fd, &st) != 0)
    differs = path + ": " + strerror(errno);
  else if (st.st_size != kSize)
    differs = path + " holds " + std::to_string(st.st_size) + " bytes";
  else if (readAt(fd, 0, 4) != "head" || readAt(fd, kSize / 2, 4) != "tail")
    differs = path + " lost its data";
  else if (readAt(fd, kSize / 4, 4) != std::string(4, '\0'))
    differs = path + " holds data in a hole";
  else if (st.st_blocks * 512 > kMostOnDisk)
    differs = path + " takes " + std::to_string(st.st_blocks * 512) + " bytes on disk: its holes were filled";
  close(fd);
  return differs;
}

}  // namespace qxtest
