// Test kit: a restored tree compared with the tree it was backed up from.

#include "restored_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kit.h"

namespace qxtest {
namespace {

// Walks the tree beneath the folder open on `dir` (relative names, "" for
// the folder itself), folders before their entries, without following a
// link and without a path longer than one name.
void walk(int dir, const std::string& relative, const std::function<void(const std::string&, const struct stat&)>& visit) {
  struct stat st;
  ASSERT_EQ(0, fstat(dir, &st));
  visit(relative, st);
  const int listing = dup(dir);
  DIR* d = fdopendir(listing);
  ASSERT_NE(nullptr, d);
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child = relative.empty() ? name : relative + "/" + name;
    ASSERT_EQ(0, fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW)) << child;
    if (S_ISDIR(st.st_mode)) {
      const int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      ASSERT_GE(sub, 0) << child;
      walk(sub, child, visit);
      close(sub);
    } else {
      visit(child, st);
    }
  }
}

// The folder beneath `root` that holds `name`, walked by descriptor (a
// path may be longer than one call takes), and the last name in `leaf`;
// -1 when it cannot be opened.
int holderOf(int root, const std::string& name, std::string& leaf) {
  int dir = dup(root);
  size_t at = 0;
  for (size_t slash; dir >= 0 && (slash = name.find('/', at)) != std::string::npos; at = slash + 1) {
    const int next = openat(dir, name.substr(at, slash - at).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    close(dir);
    dir = next;
  }
  leaf = name.substr(at);
  return dir;
}

// The data extents of the file open on `fd`, as the file system tells them.
std::vector<std::pair<off_t, off_t>> extents(int fd, off_t size) {
  std::vector<std::pair<off_t, off_t>> out;
  for (off_t at = 0; at < size;) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = lseek(fd, data, SEEK_HOLE);
    out.emplace_back(data, hole);
    at = hole;
  }
  return out;
}

// "" when the files open on `a` and `b` (of `size` bytes) hold the same
// bytes, read only where either holds data.
std::string sameContents(int a, int b, off_t size) {
  std::vector<std::pair<off_t, off_t>> ranges = extents(a, size), more = extents(b, size);
  ranges.insert(ranges.end(), more.begin(), more.end());
  std::vector<char> x(1 << 16), y(1 << 16);
  for (const auto& range : ranges)
    for (off_t at = range.first; at < range.second;) {
      const size_t want = static_cast<size_t>(std::min<off_t>(x.size(), range.second - at));
      if (pread(a, x.data(), want, at) != static_cast<ssize_t>(want) ||
          pread(b, y.data(), want, at) != static_cast<ssize_t>(want))
        return "cannot be read at " + std::to_string(at);
      if (memcmp(x.data(), y.data(), want) != 0) return "data differs near " + std::to_string(at);
      at += static_cast<off_t>(want);
    }
  return std::string();
}

}  // namespace

// Every difference between the tree at `source` and the tree restored at
// `restored`, one text each: each entry's type, mode, owner (the
// restorer's own when not root), size, contents, allocated blocks (never
// more than the source's: holes stay holes), link target, hard-link group
// and modification time.
std::vector<std::string> restoredTreeDifferences(const std::string& source, const std::string& restored) {
  std::vector<std::string> out;
  const int from = open(source.c_str(), O_RDONLY | O_DIRECTORY);
  const int to = open(restored.c_str(), O_RDONLY | O_DIRECTORY);
  if (from < 0 || to < 0) return {"cannot open " + source + " or " + restored};
  std::map<std::string, struct stat> a, b;
  walk(from, "", [&a](const std::string& name, const struct stat& st) { a[name] = st; });
  walk(to, "", [&b](const std::string& name, const struct stat& st) { b[name] = st; });
  const bool root = geteuid() == 0;
  std::map<ino_t, std::set<std::string>> groupsA, groupsB;
  for (const auto& entry : a) {
    const std::string& name = entry.first;
    const struct stat& s = entry.second;
    const auto found = b.find(name);
    if (found == b.end()) {
      if (!S_ISSOCK(s.st_mode)) out.push_back(name + ": not restored");
      continue;
    }
    const struct stat& r = found->second;
    const std::string shown = name.empty() ? "." : name;
    mode_t wanted = s.st_mode;
    if (!root) wanted &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (r.st_mode != wanted) out.push_back(shown + ": mode " + qxtest::octal(r.st_mode) + ", not " + qxtest::octal(wanted));
    if (r.st_uid != (root ? s.st_uid : geteuid()) || r.st_gid != (root ? s.st_gid : r.st_gid))
      out.push_back(shown + ": owner " + std::to_string(r.st_uid) + ":" + std::to_string(r.st_gid));
    if (!name.empty() && r.st_mtime != s.st_mtime)
      out.push_back(shown + ": modification time " + std::to_string(r.st_mtime) + ", not " + std::to_string(s.st_mtime));
    if (S_ISREG(s.st_mode) || S_ISLNK(s.st_mode)) {
      if (r.st_size != s.st_size) out.push_back(shown + ": size " + std::to_string(r.st_size));
    }
    if (S_ISREG(s.st_mode)) {
      if (s.st_nlink > 1) {
        groupsA[s.st_ino].insert(name);
        groupsB[r.st_ino].insert(name);
      }
      if (r.st_blocks > s.st_blocks)
        out.push_back(shown + ": " + std::to_string(r.st_blocks) + " blocks allocated, the source " +
                      std::to_string(s.st_blocks));
      std::string leaf;
      const int da = holderOf(from, name, leaf), db = holderOf(to, name, leaf);
      const int fa = da < 0 ? -1 : openat(da, leaf.c_str(), O_RDONLY | O_NOFOLLOW);
      const int fb = db < 0 ? -1 : openat(db, leaf.c_str(), O_RDONLY | O_NOFOLLOW);
      if (da >= 0) close(da);
      if (db >= 0) close(db);
      const std::string same = fa < 0 || fb < 0 ? "cannot be opened" : sameContents(fa, fb, s.st_size);
      if (!same.empty()) out.push_back(shown + ": " + same);
      if (fa >= 0) close(fa);
      if (fb >= 0) close(fb);
    } else if (S_ISLNK(s.st_mode)) {
      char x[4096], y[4096];
      std::string leaf;
      const int da = holderOf(from, name, leaf), db = holderOf(to, name, leaf);
      const ssize_t nx = readlinkat(da, leaf.c_str(), x, sizeof x), ny = readlinkat(db, leaf.c_str(), y, sizeof y);
      if (da >= 0) close(da);
      if (db >= 0) close(db);
      if (nx != ny || nx < 0 || memcmp(x, y, static_cast<size_t>(nx)) != 0) out.push_back(shown + ": link target");
    } else if ((s.st_mode & S_IFMT) != (r.st_mode & S_IFMT)) {
      out.push_back(shown + ": type");
    }
  }
  for (const auto& entry : b)
    if (a.count(entry.first) == 0) out.push_back(entry.first + ": restored, but not in the source");
  std::set<std::set<std::string>> setsA, setsB;
  for (const auto& g : groupsA) setsA.insert(g.second);
  for (const auto& g : groupsB) setsB.insert(g.second);
  if (setsA != setsB) out.push_back("the hard-link groups differ");
  close(from);
  close(to);
  return out;
}

}  // namespace qxtest
