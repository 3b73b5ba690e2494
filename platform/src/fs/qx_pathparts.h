#pragma once
// Component lists of path texts, shared by the path comparisons of the
// platform (inside the library only).

#include <string>
#include <vector>

namespace qx {
namespace detail {

// A path as its non-empty components; runs of '/' and a trailing '/' vanish.
struct PathParts {
  bool absolute = false;
  std::vector<std::string> components;
};

PathParts splitPath(const std::string& path);

// True when `a` is `b` or one of its ancestors (same kind, a's components a
// prefix of b's).
bool isPrefix(const PathParts& a, const PathParts& b);

}  // namespace detail
}  // namespace qx
