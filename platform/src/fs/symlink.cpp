// Physical paths: symbolic links resolved.

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/files.h"

namespace {

// Hops followed on one link before giving up, as the kernel does.
const int kMaxHops = 40;

}  // namespace

// Gathers the link texts met from path onward in chain, then resolves path afresh with realpath,
// whose failure is the error returned for a non-empty path.
CWuError UnixSymbolicLink::getPhysicalPath(const std::string& path, std::string& physical, bool& isLink,
                                           std::vector<std::string>& chain, bool, bool) {
  isLink = false;
  chain.clear();
  if (path.empty()) return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ENOENT, "empty path");

  std::string hop = path;
  for (int n = 0; n < kMaxHops; ++n) {
    struct stat st;
    if (lstat_utf(hop.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    isLink = true;
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t got = readlink_utf(hop.c_str(), target.data(), target.size());
    if (got < 0) break;
    std::string next(target.data(), static_cast<size_t>(got));
    chain.push_back(next);
    // A relative target counts from the link's own folder: hop /a/b with target c gives /a/c,
    // while chain keeps the bare c.
    if (!next.empty() && next[0] != '/') {
      const std::string::size_type slash = hop.rfind('/');
      next = (slash == std::string::npos ? std::string() : hop.substr(0, slash + 1)) + next;
    }
    hop = next;
  }

  // A loop of links uses up the hops above and fails here; physical then stays unchanged, though
  // isLink and chain are already filled.
  char* resolved = realpath_utf(path.c_str(), nullptr);
  if (!resolved) {
    const int e = errno;
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, e, "cannot resolve [%s]", path.c_str());
  }
  physical = resolved;
  free(resolved);
  return CWuError::Success();
}
