// Path texts: joining, splitting and component-wise comparison.

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qx/files.h"
#include "qx_pathparts.h"

namespace qx {
namespace detail {

// Breaks path texts into an absolute flag and non-empty components, so that paths compare by whole
// names and repeated or trailing slashes do not count. The FXPath comparisons rest on splitPath
// and isPrefix, while its joining and splitting calls pass to the CWuPath functions, which work on
// the text alone. Only the realpath, lstat and stat calls look at the file system. In split paths
// "." and ".." stay ordinary components: "/a/../b" gives three.
PathParts splitPath(const std::string& path) {
  PathParts parts;
  parts.absolute = !path.empty() && path[0] == '/';
  std::string::size_type i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::string::size_type j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.components.push_back(path.substr(i, j - i));
    i = j;
  }
  return parts;
}

bool isPrefix(const PathParts& a, const PathParts& b) {
  // The size test also keeps b.components[i] in range in the loop below.
  if (a.absolute != b.absolute || a.components.size() > b.components.size()) return false;
  for (size_t i = 0; i < a.components.size(); ++i) {
    if (a.components[i] != b.components[i]) return false;
  }
  return true;
}

}  // namespace detail
}  // namespace qx

using qx::detail::PathParts;
using qx::detail::isPrefix;
using qx::detail::splitPath;

CWuError FXPath::Append(std::string& path, const std::string& name, int /*flags*/) {
  path = CWuPath::Append(path, name);
  return CWuError::Success();
}

CWuError FXPath::MakeRealPath(std::string& path) {
  std::string real;
  // Resolves into a separate string, so path keeps its old text on failure.
  CWuError error = MakeRealPath(path, real);
  if (!error.IsError()) path = real;
  return error;
}

CWuError FXPath::MakeRealPath(const std::string& path, std::string& realPath) {
  // With a null buffer realpath allocates the result, which has to be released with free().
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    int e = errno;
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, e, "realpath(%s)", path.c_str());
  }
  realPath = resolved;
  ::free(resolved);
  return CWuError::Success();
}

bool FXPath::IsAncestorOf(const std::string& ancestor, const std::string& path, bool orSame) {
  // An empty ancestor splits into no components and would otherwise count as a prefix of any
  // relative path.
  if (ancestor.empty() || path.empty()) return false;
  PathParts a = splitPath(ancestor);
  PathParts b = splitPath(path);
  if (!isPrefix(a, b)) return false;
  // Without orSame the path must be deeper: "/a" against "/a/" has one component each and gives
  // false, "/a" against "/a/b" gives true.
  return orSame || a.components.size() < b.components.size();
}

bool FXPath::IsDescendantOf(const std::string& path, const std::string& ancestor, bool orSame) {
  return IsAncestorOf(ancestor, path, orSame);
}

CWuError FXPath::SplitParentPath(const std::string& path, std::string& parent, std::string& name) {
  // parent is assigned before path is read again, so the two must be different strings.
  parent = CWuPath::GetParent(path);
  name = CWuPath::GetBaseName(path);
  return CWuError::Success();
}

CWuError FXPath::DoesPathExist(const std::string& path, bool& isFile) {
  isFile = false;
  struct stat st;
  // lstat does not follow a final symbolic link: a dangling link exists, and a link to a directory
  // sets isFile.
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, e, "lstat(%s)", path.c_str());
  }
  isFile = !S_ISDIR(st.st_mode);
  return CWuError::Success();
}

CWuError FXPath::DoesPathExist(const std::string& path) {
  bool isFile;
  return DoesPathExist(path, isFile);
}

bool FXPath::IsSamePathAs(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // Device and inode decide when both paths can be reached, so symbolic and hard links to one file
  // match. Otherwise the texts are compared by component.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  if (a.empty() || b.empty()) return false;
  PathParts pa = splitPath(a);
  PathParts pb = splitPath(b);
  return pa.absolute == pb.absolute && pa.components == pb.components;
}

std::string CWuPath::Append(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  // Exactly one slash joins the two: "/a//" and "/b" give "/a/b". A head of slashes only becomes
  // empty, so "/" and "b" give "/b".
  std::string::size_type end = a.find_last_not_of('/');
  std::string head = end == std::string::npos ? std::string() : a.substr(0, end + 1);
  std::string::size_type start = b.find_first_not_of('/');
  std::string tail = start == std::string::npos ? std::string() : b.substr(start);
  return head + "/" + tail;
}

std::string CWuPath::GetParent(const std::string& path) {
  std::string::size_type end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? std::string() : std::string("/");
  std::string::size_type slash = path.rfind('/', end);
  if (slash == std::string::npos) return std::string();
  // Skips a run of slashes before the last name: "/a//b/" gives "/a". When nothing but slashes is
  // left, the parent is "/".
  std::string::size_type parentEnd = path.find_last_not_of('/', slash);
  if (parentEnd == std::string::npos) return "/";
  return path.substr(0, parentEnd + 1);
}

std::string CWuPath::GetBaseName(const std::string& path) {
  std::string::size_type end = path.find_last_not_of('/');
  if (end == std::string::npos) return std::string();
  std::string::size_type slash = path.rfind('/', end);
  std::string::size_type start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(start, end + 1 - start);
}

// Unlike GetParent, keeps trailing slashes in play: "/a/b/" gives "/a/b" here and "/a" there. A
// bare name gives "." rather than an empty string.
std::string CWuPath::GetHoldingFolder(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string FindPermissibleAncestor(const std::string& path, size_t maxLength, char delimiter) {
  if (path.empty()) return std::string();
  // The cut falls at index maxLength at the latest, so the result is never longer than that. For
  // "/ab/cd/ef", 6 gives "/ab/cd" and 5 gives "/ab".
  const size_t last = std::min(maxLength, path.size() - 1);
  const std::string::size_type at = path.rfind(delimiter, last);
  if (at == std::string::npos) return std::string();
  return path.substr(0, at);
}
