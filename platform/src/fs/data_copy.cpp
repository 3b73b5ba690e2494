// Copying a file's data extents, holes kept, within a bound.

#include "qx/data_copy.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qx/platform.h"

namespace qx {
namespace {

// The most data a copy of the file of status `st` may hold: the space it
// takes on disk and one block, and `most` when given.
off_t boundOf(const struct stat& st, off_t most) {
  const off_t onDisk = static_cast<off_t>(st.st_blocks) * 512 + std::max<off_t>(st.st_blksize, 4096);
  return most >= 0 ? std::min(most, onDisk) : onDisk;
}

// Writes `length` bytes of the source at `at` to the same offset less
// `shift` of the target. Returns 0, or -errno; `ended` is set when the
// source ends before (it shrank meanwhile).
int copyExtent(int source, int target, off_t at, off_t length, off_t shift, bool& ended) {
  off_t in = at, out = at - shift;
  const off_t end = at + length;
  // In the kernel where it can (no copy through this process), else by
  // reading and writing.
  bool inKernel = true;
  std::vector<char> buffer;
  while (in < end) {
    const size_t want = static_cast<size_t>(std::min<off_t>(end - in, 1 << 20));
    ssize_t n;
    if (inKernel) {
      n = ::copy_file_range(source, &in, target, &out, want, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                    errno == EBADF || errno == EPERM)) {
        inKernel = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -errno;
      if (n == 0) {
        ended = true;
        return 0;
      }
      continue;
    }
    if (buffer.empty()) buffer.resize(1 << 20);
    n = ::pread(source, buffer.data(), want, in);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) {
      ended = true;
      return 0;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(target, buffer.data() + done, static_cast<size_t>(n - done), out);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return -errno;
      if (w == 0) return -EIO;
      done += w;
      out += w;
    }
    in += n;
  }
  return 0;
}

}  // namespace

int copyFileData(int source, off_t from, int target, off_t most, std::string& why) {
  struct stat st;
  if (::fstat(source, &st) != 0) return -errno;
  off_t end = std::max(st.st_size, from);
  off_t bound = boundOf(st, most);
  // Tests stand for a file system that shows no holes.
  const bool holesShown = !knob::refuses("dataCopy.holes");
  off_t at = from, held = 0;
  while (at < end) {
    off_t data = holesShown ? ::lseek(source, at, SEEK_DATA) : at;
    if (data < 0 && errno == ENXIO) break;  // no data after `at`
    if (data < 0) data = at;                // holes not shown: all of it is data
    if (data >= end) break;
    off_t hole = holesShown ? ::lseek(source, data, SEEK_HOLE) : end;
    if (hole < 0 || hole > end) hole = end;
    if (held + (hole - data) > bound) {
      // What the source holds now counts: data written into its holes
      // while it is copied is real.
      if (::fstat(source, &st) == 0) bound = boundOf(st, most);
      if (held + (hole - data) > bound) {
        const bool own = most >= 0 && bound == most;
        why = own ? "holds more than the " + std::to_string(most) + " bytes a copy of it may hold"
                  : "holds more data than the " + std::to_string(static_cast<long long>(st.st_blocks) * 512) +
                        " bytes it takes on disk";
        return -EFBIG;
      }
    }
    bool ended = false;
    if (const int rc = copyExtent(source, target, data, hole - data, from, ended)) return rc;
    if (ended) {
      // Shrunk meanwhile: the copy ends where the data did.
      const off_t now = ::lseek(source, 0, SEEK_END);
      end = now < 0 ? data : std::max(from, std::min(end, now));
      break;
    }
    held += hole - data;
    at = hole;
  }
  return ::ftruncate(target, end - from) == 0 ? 0 : -errno;
}

}  // namespace qx
