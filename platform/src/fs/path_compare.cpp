// Relation of two paths by whole components.

#include <string>

#include "qx/fsread.h"
#include "qx_pathparts.h"

int ComparePath::Check(const std::string& a, const std::string& b) {
  // Two empty paths also count as unrelated, not as the same path.
  if (a.empty() || b.empty()) return eUnrelated;
  qx::detail::PathParts pa = qx::detail::splitPath(a);
  qx::detail::PathParts pb = qx::detail::splitPath(b);
  // Equal paths pass this test too, so the component count separates them; the reverse test below
  // then only meets a strictly deeper `a`.
  if (qx::detail::isPrefix(pa, pb)) {
    return pa.components.size() == pb.components.size() ? eSamePath : eSecondIsBelow;
  }
  if (qx::detail::isPrefix(pb, pa)) return eFirstIsBelow;
  return eUnrelated;
}
