#pragma once
// Walks a directory tree: every entry once, the tree's own directory first,
// then depth first, names in byte order, each directory before its
// contents. The scan phase (qx/scan.h) lists a tree with it, and the
// comparison of a backup with its tree (qx/tree_compare.h) walks the tree
// with it, so both see the same entries and leave out the same ones.
//
// Links: every directory below the tree's own is opened relative to its
// parent's descriptor without following a symbolic link (O_NOFOLLOW |
// O_DIRECTORY), and what it is comes from that descriptor (fstat). A
// directory swapped for a link while the walk runs is handed to `visit` as
// the link it now is and never entered: nothing behind a link is ever listed
// under the tree's names.
//
// Descriptors: the walk keeps open the directories of the current path, at
// most kTreeWalkKeptDirectories of them (the deepest), and closes older ones
// sooner when the process runs out of descriptors. A directory closed that
// way is opened again on the way back up, as ".." of its child or else name
// by name from the nearest directory still open, and taken only when its
// device and inode are those it had; a directory that moved away meanwhile
// adds no more entries. So a tree of any depth is walked with a few
// descriptors. A directory that cannot be opened or read for want of
// descriptors or memory, even after closing the others, stops the walk:
// what it would have listed is never silently left out.
//
// Memory: the names read from the directories of the current path; never
// more with the number of entries.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qx {

constexpr size_t kTreeWalkKeptDirectories = 16;
// The unreadable directories a walk names, at most (unreadable() counts
// them all).
constexpr size_t kTreeWalkNamedUnreadable = 100;

class TreeWalk {
 public:
  // Called with each entry's path and what it is (lstat, or fstat of the
  // opened directory); answers false to stop the walk.
  using Visit = std::function<bool(const std::string& path, const struct stat& st)>;

  // With `leaveOutPlatformRoot`, the directory that is the platform root
  // (the same device and inode), when it lies inside the tree, is left out
  // with everything below it.
  TreeWalk(const Visit& visit, bool leaveOutPlatformRoot);
  ~TreeWalk();
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;

  // Walks the tree at `source`. `source` itself is looked at with lstat and
  // entered when it is a directory, or a link to one (the path given is the
  // tree); a `source` that does not exist gives nothing. A directory that
  // cannot be opened or read (no permission) gives its own entry and what
  // it could list. Returns true when the whole tree was walked; false when
  // `visit` stopped it (error() empty) or the walk could not go on
  // (error() says where and why).
  bool run(const std::string& source);
  // Walks the tree of the folder open on `folder` (any descriptor of it,
  // O_PATH too, held by the caller until run returns), its entries named
  // under `source`: the folder is taken as it is held, never looked up by
  // its path, and everything below it is reached from that descriptor (a
  // directory given up to spare descriptors is opened again from it, never
  // from `source`). The same answer as run(source).
  bool run(int folder, const std::string& source);
  const std::string& error() const;
  // Directories found during the last run that could not be opened or read
  // whole.
  uint64_t unreadable() const;
  // The first kTreeWalkNamedUnreadable of them, each its path and the
  // system's reason (an errno).
  const std::vector<std::pair<std::string, int>>& unreadableNamed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// For tests: `hook` is called with the path of each directory below the
// tree's own between the look at its entry and its opening, so a test can
// change the tree exactly there. An empty hook (the default) is never
// called. Not for concurrent walks.
void setTreeWalkHookForTests(std::function<void(const std::string& path)> hook);

}  // namespace qx
