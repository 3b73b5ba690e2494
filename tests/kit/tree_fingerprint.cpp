/*
 * Records a folder tree as a sorted map from relative path to a text of mode, size, time and
 * content hash, then compares two such maps. An entry that lstat cannot reach gets no record, and
 * a folder that cannot be listed gets none for its contents; neither is reported as an error.
 */
#include "tree_fingerprint.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "qx/platform.h"

namespace qxtest {

namespace {

std::string describe(const std::string& path, const struct stat& st) {
  std::string content;
  if (S_ISREG(st.st_mode)) {
    if (!qx::readFile(path, content)) content = "(unreadable)";
  } else if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    content = n < 0 ? "(unreadable)" : std::string(target, static_cast<size_t>(n));
  }
  // A folder's times change with its entries, which are fingerprinted
  // themselves.
  const std::string time = S_ISDIR(st.st_mode) ? std::string("-")
                                                : std::to_string(st.st_mtim.tv_sec) + "." +
                                                      std::to_string(st.st_mtim.tv_nsec);
  // std::hash is repeatable only within one run of a program, so fingerprints are to be compared
  // in the process that made them.
  return std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " + time + " " +
         std::to_string(std::hash<std::string>()(content));
}

// `below` is empty at the top and grows by "/name" at each level, which gives the keys the same
// form as `left`.
void walk(const std::string& top, const std::string& below, const std::set<std::string>& left,
          TreeFingerprint& found) {
  std::vector<std::string> names;
  if (qx::listDirectory(top + below, names) != 0) return;
  for (const std::string& name : names) {
    const std::string entry = below + "/" + name;
    if (left.count(entry) != 0) continue;
    struct stat st;
    if (lstat((top + entry).c_str(), &st) != 0) continue;
    found[entry] = describe(top + entry, st);
    if (S_ISDIR(st.st_mode)) walk(top, entry, left, found);
  }
}

}  // namespace

TreeFingerprint fingerprintTree(const std::string& top, const std::set<std::string>& left) {
  TreeFingerprint found;
  walk(top, "", left, found);
  return found;
}

std::vector<std::string> treeChanges(const TreeFingerprint& before, const TreeFingerprint& after) {
  // The map puts gone entries among the others in path order: with "/a" gone and "/b" made, "gone
  // /a" comes first though it is found last.
  std::map<std::string, std::string> changes;
  for (const auto& entry : after) {
    const auto was = before.find(entry.first);
    if (was == before.end())
      changes[entry.first] = "made ";
    else if (was->second != entry.second)
      changes[entry.first] = "changed ";
  }
  for (const auto& entry : before)
    if (after.count(entry.first) == 0) changes[entry.first] = "gone ";
  std::vector<std::string> found;
  for (const auto& change : changes) found.push_back(change.second + change.first);
  return found;
}

}  // namespace qxtest
