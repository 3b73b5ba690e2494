// Deleting what an object-store migration job backed up: the workers' delete
// lists are merged into one sorted final list, and the items it names are
// removed as what they were listed, files before symbolic links and folders,
// deeper ones first, and folders only once they are empty. An item is
// reached only in the very folder that held it at its backup (an item listed
// without that folder: only without following a symbolic link anywhere on
// its path), a file only while it is still what was backed up, and an item
// the backup reached through a link another user could have put in place
// only where each of those it was judged for could remove it alone; what is
// left in place is logged and written to the job's results.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "DeleteListLine.h"
#include "ItemPath.h"
#include "MerrowBase.h"
#include "MerrowUNIX.h"
#include "ResultLists.h"
#include "UserAccess.h"
#include "qx/files.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/marker.h"
#include "qx/read_stream.h"
#include "qx/strings.h"

namespace {

const char kHoldMarker[] = "/tmp/hold_before_sorting";

int64_t jobIdOf(const MerrowBase* owner) { return owner != nullptr ? owner->bkArgs.jobId : 0; }

// The job id as the list names print it: the low 32 bits.
int listJobId(const MerrowBase* owner) { return static_cast<int>(static_cast<uint32_t>(jobIdOf(owner))); }

// The lists are names of the store: asked of its door.
bool nonEmptyFile(const std::string& path) {
  struct stat st;
  return stat_utf(path.c_str(), &st) == 0 && st.st_size > 0;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat_utf(path.c_str(), &st) == 0;
}

// Why a listed item is left in place (results lines and log).
const char kChanged[] = "it changed after it was backed up";
const std::string kMayHaveChanged = std::string("it ") + qx::kMayHaveChangedWhileReadReason;
const char kBehindLink[] = "a folder on its path is a symbolic link or no folder";
const char kNoState[] = "the list does not say what was backed up";
const char kOtherFolder[] = "its folder is not the one it was backed up from";
// Naming whom the link was judged for ("user N", "group N", "any user").
const char kNotTheUsers[] = "a folder on its path is a link of %s, who may not remove it";

// Opens the folder that holds `path` (absolute) from "/" down, one component
// at a time and never through a symbolic link, and gives its last component
// in `leaf`. Returns the folder's descriptor, or -1 with errno: ELOOP or
// ENOTDIR when a component on the way is a symbolic link or no folder,
// ENOENT when one is gone, EINVAL for a path that is not absolute, names
// the root, or holds "." or "..".
int openParentFolder(const std::string& path, std::string& leaf) {
  std::vector<std::string> parts;
  if (!listedPathParts(path, parts)) {
    errno = EINVAL;
    return -1;
  }
  int folder = open_utf("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; folder >= 0 && i + 1 < parts.size(); ++i) {
    const int next = openat_utf(folder, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, nullptr);
    const int error = errno;
    ::close(folder);
    folder = next;
    errno = error;
  }
  if (folder >= 0) leaf = parts.back();
  return folder;
}

// Opens the folder that holds a listed item. When the list says which
// folder held it at its backup, that folder is looked up by the item's path
// as the backup looked it up, and only that very folder is taken: a folder
// on the path swapped since (for a link or another folder) leads elsewhere.
// Lines without it are reached only without following a link. Returns the
// descriptor, or -1 with errno as openParentFolder; with `why` set when the
// folder found is not the one the item was backed up from.
int openListedFolder(const DeleteListEntry& entry, std::string& leaf, const char*& why) {
  const std::string& path = entry.path;
  why = nullptr;
  if (!entry.hasHolder) return openParentFolder(path, leaf);
  const int folder = openItemFolder(path, leaf);
  if (folder < 0) return -1;
  struct stat now;
  if (::fstat(folder, &now) == 0 && entry.holder.matches(now)) return folder;
  ::close(folder);
  // Say why: a link on the path, or another folder in its place.
  std::string unused;
  const int walked = openParentFolder(path, unused);
  const bool link = walked < 0 && (errno == ELOOP || errno == ENOTDIR);
  if (walked >= 0) ::close(walked);
  why = link ? kBehindLink : kOtherFolder;
  errno = ESTALE;
  return -1;
}

// Writes `lines` to the job's results: the results file this process has
// open, or else a new one of the job's results store.
void writeResultsLines(MerrowBase* owner, const std::vector<std::string>& lines) {
  if (lines.empty() || owner == nullptr) return;
  const int64_t jobId = owner->bkArgs.jobId;
  if (owner->buResults != nullptr && fResults != nullptr) {
    for (const std::string& line : lines) WriteResultsLine(owner->buResults, line);
    return;
  }
  StoreResults store(static_cast<int>(owner->bkArgs.hiveMarkId), static_cast<uint64_t>(jobId));
  std::string path;
  FILE* results = store.openRaw(1, path) == 0 ? fopen_utf(path.c_str(), "w") : nullptr;
  if (results == nullptr) {
    QX_LOG(-1, jobId, "Failed to open buResults. Items kept after backup will not be reported");
    return;
  }
  for (const std::string& line : lines) std::fprintf(results, "%s\n", line.c_str());
  if (std::fclose(results) != 0) QX_LOG(-1, jobId, "Failed to write the backup results [%s]", path.c_str());
}

// Removes listed items one at a time, and keeps the account of what could
// not be removed.
class ListedItemRemover {
 public:
  explicit ListedItemRemover(int64_t jobId) : m_jobId(jobId) {}
  ListedItemRemover(const ListedItemRemover&) = delete;
  ListedItemRemover& operator=(const ListedItemRemover&) = delete;

  // Removes a listed item other than a folder, only while it is what was
  // backed up. One already gone is no failure.
  void removeFile(const DeleteListEntry& entry) {
    QX_LOG(2, m_jobId, "Removing FILE %s", entry.path.c_str());
    std::string leaf;
    const int parent = openFolder(entry, leaf, "erorr");
    if (parent < 0) return;
    struct stat now;
    if (fstatat_utf(parent, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) unlinkFailed(entry.path, errno, "erorr");
    } else if (!entry.hasState) {
      keep(entry.path, kNoState);
    } else if (!unchanged(entry.state, asBackedUp(now, entry.state))) {
      // Written to or replaced since its backup, it holds what no backup has.
      keep(entry.path, kChanged);
    } else if (entry.state.recent) {
      // Changed so shortly before its read that a rewrite right after it
      // leaves no trace: what it holds now may not be what was backed up.
      keep(entry.path, kMayHaveChanged);
    } else if (removableAlone(entry, parent, now)) {
      unlinkUnchanged(parent, leaf, entry.path, now);
    }
    ::close(parent);
  }

  // Removes a listed folder when it is empty. One already gone is no
  // failure.
  void removeFolder(const DeleteListEntry& entry) {
    const std::string& path = entry.path;
    QX_LOG(2, m_jobId, "Removing FOLDER %s/", path.c_str());
    std::string leaf;
    const int parent = openFolder(entry, leaf, "error");
    if (parent < 0) return;
    struct stat now;
    const bool walked = !entry.holder.walkers.empty();
    if (walked && fstatat_utf(parent, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) unlinkFailed(path, errno, "error");
    } else if (!walked || removableAlone(entry, parent, now)) {
      // Only an empty folder is removed: one still holding an item that was
      // not backed up stays, and so does that item.
      if (unlinkat_utf(parent, leaf.c_str(), AT_REMOVEDIR, path.c_str()) != 0 && errno != ENOENT)
        unlinkFailed(path, errno, "error");
    }
    ::close(parent);
  }

  void countFailure() { ++m_failures; }
  size_t failures() const { return m_failures; }
  // Results lines of the items left in place.
  const std::vector<std::string>& kept() const { return m_kept; }

 private:
  void keep(const std::string& path, const std::string& why) {
    QX_LOG(-1, m_jobId, "Keeping [%s]: %s", path.c_str(), why.c_str());
    m_kept.push_back(EscapeListName(path) + " " + qx::kNotDeletedAfterBackup + why);
    ++m_failures;
  }

  // An item the backup reached on the walk of others (a link another user
  // could have put in place) goes only where each of them could remove it
  // alone from its folder (open on `parent`), as the platform's one judge
  // tells (qx/name_trust.h mayRemove: write and search permission by the
  // mode bits and the access list, and in a sticky folder the item, `item`
  // its stat, or the folder that user's, which a member of a group or any
  // user is not known to be). Otherwise it is kept, and true is returned
  // only when the item may go.
  bool removableAlone(const DeleteListEntry& entry, int parent, const struct stat& item) {
    const useraccess::Principals& walkers = entry.holder.walkers;
    if (walkers.empty()) return true;
    struct stat folder;
    const bool looked = ::fstat(parent, &folder) == 0;
    for (const useraccess::Principal& who : walkers) {
      const bool removable = looked && m_groups.mayRemove(parent, folder, item, who);
      if (!removable) {
        keep(entry.path, FXString::Format(kNotTheUsers, useraccess::describe(who).c_str()));
        return false;
      }
    }
    return true;
  }

  // The folder that holds a listed item (openListedFolder), or -1 once what
  // keeps the item is accounted for: one already gone is no failure.
  int openFolder(const DeleteListEntry& entry, std::string& leaf, const char* word) {
    const char* why = nullptr;
    const int parent = openListedFolder(entry, leaf, why);
    if (parent >= 0) return parent;
    if (why != nullptr)
      keep(entry.path, why);
    else if (errno == ELOOP || errno == ENOTDIR)
      keep(entry.path, kBehindLink);
    else if (errno != ENOENT)
      unlinkFailed(entry.path, errno, word);
    return -1;
  }

  void unlinkFailed(const std::string& path, int error, const char* word) {
    QX_LOG(-1, m_jobId, "unlink(%s) failed, %s=%s", path.c_str(), word, strerror(error));
    ++m_failures;
  }

  // Whether `now` is the listed item as it was backed up, whether or not
  // it is recent.
  static bool unchanged(const BackedUpItem& state, const struct stat& now) {
    BackedUpItem listed = state;
    listed.recent = false;
    return listed.matches(now);
  }

  // `now` as the backup saw it, when it differs only by the change time that
  // removing another name of its inode in this pass gave it.
  struct stat asBackedUp(const struct stat& now, const BackedUpItem& state) const {
    struct stat seen = now;
    const auto removed = m_removedLinks.find({now.st_dev, now.st_ino});
    if (removed != m_removedLinks.end() && removed->second.tv_sec == now.st_ctim.tv_sec &&
        removed->second.tv_nsec == now.st_ctim.tv_nsec)
      seen.st_ctim = state.ctime;
    return seen;
  }

  void unlinkUnchanged(int parent, const std::string& leaf, const std::string& path, const struct stat& now) {
    // Removing a name of an inode that has others changes its change time:
    // the time it gets is remembered, so its other listed names still count
    // as unchanged.
    const int item = now.st_nlink > 1 ? openat_utf(parent, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, nullptr) : -1;
    if (unlinkat_utf(parent, leaf.c_str(), 0, path.c_str()) != 0) {
      if (errno != ENOENT) unlinkFailed(path, errno, "erorr");
    } else if (item >= 0) {
      struct stat after;
      if (::fstat(item, &after) == 0 && after.st_ino == now.st_ino)
        m_removedLinks[{after.st_dev, after.st_ino}] = after.st_ctim;
    }
    if (item >= 0) ::close(item);
  }

  int64_t m_jobId;
  useraccess::GroupsOfUser m_groups;
  size_t m_failures = 0;
  std::vector<std::string> m_kept;
  std::map<std::pair<dev_t, ino_t>, struct timespec> m_removedLinks;
};

// Number of path components; deeper folders are removed first.
size_t depth(const std::string& path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '/')); }

}  // namespace

CWuError MerrowUNIX::AppendFile(const std::string& source, const std::string& destination,
                                const std::string& suffix) {
  FILE* in = fopen_utf(source.c_str(), "r");
  if (in == nullptr) {
    if (errno == ENOENT) return CWuError::Success();
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, errno, "open(%s)", source.c_str());
  }
  FILE* out = fopen_utf(destination.c_str(), "a");
  if (out == nullptr) {
    const int error = errno;
    std::fclose(in);
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, error, "open(%s)", destination.c_str());
  }
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  bool written = true;
  while (written && (length = ::getline(&line, &capacity, in)) >= 0) {
    if (length > 0 && line[length - 1] == '\n') --length;
    if (length == 0) continue;
    written = std::fwrite(line, 1, static_cast<size_t>(length), out) == static_cast<size_t>(length) &&
              std::fputs(suffix.c_str(), out) >= 0 && std::fputc('\n', out) != EOF;
  }
  std::free(line);
  const int readError = std::ferror(in) ? errno : 0;
  std::fclose(in);
  const int writeError = !written ? errno : 0;
  const bool closed = std::fclose(out) == 0;
  if (readError != 0) return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, readError, "read(%s)", source.c_str());
  if (!written || !closed)
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, writeError != 0 ? writeError : EIO, "write(%s)",
                                   destination.c_str());
  return CWuError::Success();
}

CWuError MerrowUNIX::MergeAllDeleteTheseFiles(const std::string& directory) {
  const int64_t jobId = jobIdOf(owner);
  const int listId = listJobId(owner);
  std::string finalList = directory;
  FXPath::Append(finalList, FXString::Format("DeleteTheseFiles_%d.qxf", listId));
  const std::string mergeFile = finalList + "_tmp";
  // Only this job's worker lists: a list left behind by another job of the
  // subclient names items that job backed up, not this one.
  const std::string pattern = FXString::Format("DeleteTheseFiles_%d_*.qxf", listId);
  if (nonEmptyFile(finalList)) {
    QX_LOG(0, jobId, "Final listing file [%s] exists, not creating it again", finalList.c_str());
    return CWuError::Success();
  }

  QX_LOG(2, jobId, "Looking for pattern [%s] in %s", pattern.c_str(), directory.c_str());
  CWuDirectory listing;
  CWuError error = listing.Open(directory, pattern, true);
  if (error.IsError()) return error.Push(QX_CODE_LOCATION);
  // The merge file exists even when no worker listed anything: the final
  // list is then empty.
  if (FILE* merge = fopen_utf(mergeFile.c_str(), "a")) {
    std::fclose(merge);
  } else {
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, errno, "open(%s)", mergeFile.c_str());
  }
  SWuDirEntry entry;
  for (;;) {
    CWuError next = listing.GetEntry(entry);
    if (next.IsError()) {
      if (!FXErrorUtil::IsWin32(next, 259))
        QX_LOG(-1, jobId, "Listing [%s] ended early: %s", directory.c_str(), next.AsString().c_str());
      break;
    }
    if (entry.isDirectory) continue;
    const std::string path = directory + "/" + entry.name;
    if (path == finalList || path == mergeFile) continue;
    QX_LOG(0, jobId, "Appending [%s] to [%s]", path.c_str(), mergeFile.c_str());
    error = AppendFile(path, mergeFile, "");
    if (error.IsError()) return error.Push(QX_CODE_LOCATION);
    unlink_utf(path.c_str());
  }
  listing.Close();

  const std::string workDir = mergeFile + ".tmpdir";
  error = CWuDirectory::Create(workDir, true);
  if (error.IsError()) return error.Push(QX_CODE_LOCATION, "CreateDir failed");
  QX_LOG(0, jobId, "sorting listing file '%s'", mergeFile.c_str());
  while (qx::markerPresent(kHoldMarker)) {
    QX_LOG(0, jobId, "Halting before sorting, remove /tmp/hold_before_sorting to move ahead...");
    ::sleep(10);
  }
  const std::string sorted = mergeFile + ".tmp";
  BatchSort sorter;
  if (sorter.init(mergeFile, sorted, workDir, 0, 1, 1, 0) == 0 && sorter.sort() == 0) {
    unlink_utf(mergeFile.c_str());
    if (rename_utf(sorted.c_str(), mergeFile.c_str()) != 0) {
      const int renameError = errno;
      FXFile::RemoveFolder(workDir, 113);
      return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, renameError, "rename(%s, %s)", sorted.c_str(),
                                     mergeFile.c_str());
    }
    QX_LOG(2, jobId, "File [%s] sorted.", mergeFile.c_str());
  } else {
    QX_LOG(0, jobId, "Failed to sort [%s]", mergeFile.c_str());
  }
  FXFile::RemoveFolder(workDir, 113);

  QX_LOG(0, jobId, "Renaming %s to %s", mergeFile.c_str(), finalList.c_str());
  unlink_utf(finalList.c_str());
  if (rename_utf(mergeFile.c_str(), finalList.c_str()) != 0)
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, errno, "rename(%s, %s)", mergeFile.c_str(), finalList.c_str());
  return CWuError::Success();
}

CWuError MerrowUNIX::DeleteBackedUpFiles(const std::string& directory) {
  const int64_t jobId = jobIdOf(owner);
  CWuError error = MergeAllDeleteTheseFiles(directory);
  if (error.IsError()) return error.Push(QX_CODE_LOCATION, "MergeAllDeleteTheseFiles failed");
  std::string finalList = directory;
  FXPath::Append(finalList, FXString::Format("DeleteTheseFiles_%d.qxf", listJobId(owner)));
  if (!fileExists(finalList)) return CWuError::Success();
  qx::ReadStream list(finalList, std::ios::in | std::ios::binary);
  if (!list.is_open())
    return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 1627, "Open(%s) failed, error=%s", finalList.c_str(),
                                   list.bad() ? "bad bit" : (list.fail() ? "fail bit" : ""));
  QX_LOG(0, jobId, "Removing successfully backed up files as listed in [%s]", finalList.c_str());

  // Files go at once; folders wait until every listed file is gone, and so
  // do symbolic links: a link that took a folder's place after the scan may
  // lead to listed items, which are reached through it.
  ListedItemRemover remover(jobId);
  std::vector<DeleteListEntry> folders, links;
  std::string line;
  DeleteListEntry entry;
  while (std::getline(list, line)) {
    if (!decodeDeleteListLine(line, entry)) continue;
    if (entry.folder)
      folders.push_back(entry);
    else if (entry.hasState && entry.state.kind == S_IFLNK)
      links.push_back(entry);
    else
      remover.removeFile(entry);
  }
  if (list.bad()) {
    QX_LOG(-1, jobId, "read(%s) failed", finalList.c_str());
    remover.countFailure();
  }

  // Deeper folders first, each link before the folder that holds it and
  // after the folders beneath its path; a folder listed twice is removed
  // once.
  std::stable_sort(folders.begin(), folders.end(), [](const DeleteListEntry& a, const DeleteListEntry& b) {
    return a.path < b.path;
  });
  folders.erase(std::unique(folders.begin(), folders.end(),
                            [](const DeleteListEntry& a, const DeleteListEntry& b) { return a.path == b.path; }),
                folders.end());
  folders.insert(folders.end(), links.begin(), links.end());
  std::stable_sort(folders.begin(), folders.end(), [](const DeleteListEntry& a, const DeleteListEntry& b) {
    return depth(a.path) > depth(b.path);
  });
  for (const DeleteListEntry& item : folders) {
    if (item.folder)
      remover.removeFolder(item);
    else
      remover.removeFile(item);
  }
  writeResultsLines(owner, remover.kept());
  if (remover.failures() > 0)
    return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 1627, "Failed to delete some file(s)/folder(s)");
  return CWuError::Success();
}
