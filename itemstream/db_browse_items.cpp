// Database items: the browse items a database item publishes for its
// browse records, the Sybase catalog update of each item, and the block-
// device description, which has no working form here.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "mappers/DBSnapContentMapper.h"
#include "pgaccess/browseable_path.h"
#include "qx/dbindex.h"
#include "qx/files.h"
#include "qx/log.h"

namespace {

// Header-only record kind of a browse item.
const int kBrowseItem = 8;

// Stat selectors of the first browse record.
const uint32_t kSyntheticDirectoryStat = 0;
const uint32_t kStatOfPath = 1;

// A directory with owner read, write and search permission, one link,
// changed and modified now.
struct stat syntheticDirectoryStat() {
  struct stat st;
  std::memset(&st, 0, sizeof st);
  st.st_mode = 0x41C0;
  st.st_nlink = 1;
  st.st_mtime = st.st_ctime = time(nullptr);
  return st;
}

// The stat the browse items' GUIDs are made from.
struct stat browseItemStat(uint32_t selector, const std::string& path, int64_t jobId) {
  struct stat st;
  std::memset(&st, 0, sizeof st);
  if (selector == kSyntheticDirectoryStat) return syntheticDirectoryStat();
  if (selector == kStatOfPath && stat_utf(path.c_str(), &st) != 0) {
    const int err = errno;
    QX_LOG(-1, jobId, "Failed to stat file [%s] errno [%d]", path.c_str(), err);
    std::memset(&st, 0, sizeof st);
  }
  return st;
}

}  // namespace

CWuError MerrowFilePrivate::PopulateDBBrowsePaths(std::vector<browseablePath_t>& records, MerrowFile* file,
                                                  const std::string& path) {
  if (file == nullptr)
    return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, -1, "No backup object to send the browse items of [%s]",
                                 path.c_str());
  if (records.empty()) return CWuError::Success();
  const int64_t jobId = file->mJobId;
  const struct stat st = browseItemStat(records.front().statPath, path, jobId);
  for (browseablePath_t& record : records) {
    CWuError error = GenerateComponentGUID("/", false, true);
    if (error.IsError()) return error.Push(QX_CODE_LOCATION);
    error = GenerateBackupObjectGUIDs(record.path, &st, false);
    if (error.IsError()) return error.Push(QX_CODE_LOCATION);
    QX_LOG(2, jobId, "Sending Browse item [%s]", record.path.c_str());
    const int sent = file->SendDeletedItemHeader(record.path, kBrowseItem, nullptr, &record);
    if (sent != 0)
      return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, -1, "Failed to send DB browse item to index returnCode [%d]",
                                     sent);
  }
  return CWuError::Success();
}

int MerrowFile::UpdateSybaseCatalog(DBPathTranslator*) {
  const std::string name(fileHeader.h_filename, strnlen(fileHeader.h_filename, sizeof fileHeader.h_filename));
  QX_LOG(0, mJobId, "ArchFile ID[%lu], File name[%s]", static_cast<unsigned long>(mCurrentAFileNumber),
         name.c_str());
  DBSnapContentMapper* mapper = dynamic_cast<DBSnapContentMapper*>(mContentMapper);
  DBPathTranslator* translator = mapper != nullptr ? mapper->getDBPathTransObject() : nullptr;
  if (translator == nullptr) {
    QX_LOG(-1, mJobId, "No database path translator to record [%s] in the Sybase catalog", name.c_str());
    return -1;
  }
  return translator->UpdateSybaseCatalog(static_cast<uint32_t>(mCurrentAFileNumber), name);
}

CWuError MerrowFilePrivate::GetBackupDeviceXML(const std::string&, const std::string&, std::string&) {
  return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 95, "Not supported");
}
