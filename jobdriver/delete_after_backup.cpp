// Deleting what an object-store migration job backed up: the workers' delete
// lists are merged into one sorted final list, and the items it names are
// removed as what they were listed, files before folders and folders only
// once they are empty.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "DeleteListLine.h"
#include "MerrowBase.h"
#include "MerrowUNIX.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/strings.h"

namespace {

const char kHoldMarker[] = "/tmp/hold_before_sorting";

int64_t jobIdOf(const MerrowBase* owner) { return owner != nullptr ? owner->bkArgs.jobId : 0; }

// The job id as the list names print it: the low 32 bits.
int listJobId(const MerrowBase* owner) { return static_cast<int>(static_cast<uint32_t>(jobIdOf(owner))); }

bool nonEmptyFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Number of path components; deeper folders are removed first.
size_t depth(const std::string& path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '/')); }

}  // namespace

CWuError MerrowUNIX::AppendFile(const std::string& source, const std::string& destination,
                                const std::string& suffix) {
  FILE* in = std::fopen(source.c_str(), "r");
  if (in == nullptr) {
    if (errno == ENOENT) return CWuError::Success();
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, errno, "open(%s)", source.c_str());
  }
  FILE* out = std::fopen(destination.c_str(), "a");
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
  if (FILE* merge = std::fopen(mergeFile.c_str(), "a")) {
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
    ::unlink(path.c_str());
  }
  listing.Close();

  const std::string workDir = mergeFile + ".tmpdir";
  error = CWuDirectory::Create(workDir, true);
  if (error.IsError()) return error.Push(QX_CODE_LOCATION, "CreateDir failed");
  QX_LOG(0, jobId, "sorting listing file '%s'", mergeFile.c_str());
  while (::access(kHoldMarker, F_OK) == 0) {
    QX_LOG(0, jobId, "Halting before sorting, remove /tmp/hold_before_sorting to move ahead...");
    ::sleep(10);
  }
  const std::string sorted = mergeFile + ".tmp";
  BatchSort sorter;
  if (sorter.init(mergeFile, sorted, workDir, 0, 1, 1, 0) == 0 && sorter.sort() == 0) {
    ::unlink(mergeFile.c_str());
    if (::rename(sorted.c_str(), mergeFile.c_str()) != 0) {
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
  ::unlink(finalList.c_str());
  if (::rename(mergeFile.c_str(), finalList.c_str()) != 0)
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
  std::ifstream list(finalList, std::ios::in | std::ios::binary);
  if (!list.is_open())
    return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 1627, "Open(%s) failed, error=%s", finalList.c_str(),
                                   list.bad() ? "bad bit" : (list.fail() ? "fail bit" : ""));
  QX_LOG(0, jobId, "Removing successfully backed up files as listed in [%s]", finalList.c_str());

  // Files go at once; folders wait until every listed file is gone.
  size_t failures = 0;
  std::vector<std::string> folders;
  std::string line, path;
  bool folder = false;
  while (std::getline(list, line)) {
    if (!decodeDeleteListLine(line, path, folder)) continue;
    if (folder) {
      folders.push_back(path);
      continue;
    }
    QX_LOG(2, jobId, "Removing FILE %s", path.c_str());
    // unlink never removes a folder: a listed file that has become one
    // stays, with whatever was put in it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      QX_LOG(-1, jobId, "unlink(%s) failed, erorr=%s", path.c_str(), strerror(errno));
      ++failures;
    }
  }
  if (list.bad()) {
    QX_LOG(-1, jobId, "read(%s) failed", finalList.c_str());
    ++failures;
  }

  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  for (const std::string& name : folders) {
    QX_LOG(2, jobId, "Removing FOLDER %s/", name.c_str());
    // rmdir removes only an empty folder: one still holding an item that
    // was not backed up stays, and so does that item.
    if (::rmdir(name.c_str()) != 0 && errno != ENOENT) {
      QX_LOG(-1, jobId, "unlink(%s) failed, error=%s", name.c_str(), strerror(errno));
      ++failures;
    }
  }
  if (failures > 0) return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 1627, "Failed to delete some file(s)/folder(s)");
  return CWuError::Success();
}
