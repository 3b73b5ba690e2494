/*
 * Matches backup items to file system entries by full path and collects each mismatch as text.
 * compareTree indexes the items below the source, walks the tree with lstat so that links are seen
 * as links, hands each pair to compareEntry and removes the item from the index. What remains in
 * the index had no readable entry.
 */
#include "tree_compare.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "kit.h"

namespace qxtest {

namespace {

// The character after the root must be a slash: for root "/a/b", "/a/b/c" is under it but "/a/bc"
// is not.
bool under(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

std::string linkTarget(const std::string& path) {
  char buffer[4096];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// Appends the paths of the tree below `dir` (not following links); false when
// a directory cannot be read.
bool walk(const std::string& dir, std::vector<std::string>& paths) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool ok = true;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    paths.push_back(path);
    struct stat st;
    // The recursive call stands before ok, so a failure in one folder does not stop the walk
    // through later ones.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ok = walk(path, paths) && ok;
  }
  closedir(d);
  return ok;
}

// The differences between one entry of the tree and its item.
void compareEntry(const std::string& path, const struct stat& st, const qx::ArchiveItem& item,
                  std::vector<std::string>& out) {
  auto differ = [&](const char* what, unsigned long long want, unsigned long long got) {
    if (want != got) out.push_back(path + ": " + what + " " + std::to_string(got) + ", file has " + std::to_string(want));
  };
  if (item.endType != qx::kItemEnd) out.push_back(path + ": item not ended as backed up");
  differ("mode", st.st_mode, item.mode);
  differ("owner", st.st_uid, item.uid);
  differ("group", st.st_gid, item.gid);
  differ("modification time", static_cast<unsigned long long>(st.st_mtime), item.mtime);
  if (S_ISREG(st.st_mode)) {
    differ("size", static_cast<unsigned long long>(st.st_size), item.size);
    if (item.data != readText(path)) out.push_back(path + ": data differs from the file's contents");
    // A hole is an offset and a length: in a file of 100 bytes, 60 and 40 end at 100 and pass,
    // while 60 and 41 are reported.
    for (const auto& hole : item.holes)
      if (hole.first + hole.second > static_cast<uint64_t>(st.st_size))
        out.push_back(path + ": hole at " + std::to_string(hole.first) + " runs past the end");
  } else if (S_ISLNK(st.st_mode)) {
    const std::string target = linkTarget(path);
    // The target comes from endText, or else from data up to its first NUL; without a NUL, substr
    // takes the whole data.
    std::string sent = item.endText.empty() ? item.data.substr(0, item.data.find('\0')) : item.endText;
    if (sent != target) out.push_back(path + ": link target '" + sent + "', link has '" + target + "'");
  }
}

}  // namespace

std::vector<std::string> compareTree(const std::string& source, const std::vector<qx::ArchiveItem>& items) {
  std::vector<std::string> out;
  std::map<std::string, const qx::ArchiveItem*> byName;
  for (const qx::ArchiveItem& item : items) {
    if (!under(item.name, source)) continue;
    // emplace keeps the first item of a name, so that one is compared and later ones are only
    // reported.
    if (!byName.emplace(item.name, &item).second) out.push_back(item.name + ": sent more than once");
  }
  // walk adds only what lies below its folder, so the source itself has to be put in first.
  std::vector<std::string> paths = {source};
  if (!walk(source, paths)) out.push_back(source + ": cannot walk the whole tree");
  for (const std::string& path : paths) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      out.push_back(path + ": cannot be read");
      continue;
    }
    auto found = byName.find(path);
    if (found == byName.end()) {
      out.push_back(path + ": no item");
      continue;
    }
    compareEntry(path, st, *found->second, out);
    byName.erase(found);
  }
  for (const auto& extra : byName) out.push_back(extra.first + ": item for no entry of the tree");
  return out;
}

}  // namespace qxtest
