// Header population, first half: the driver and the steps that decide the
// name recorded for the item (index-cache, proxy, SILO, job-results, long
// path, cache-database and sync names) and its GUIDs. The item's attributes
// (stat data, hard links, sizes and flags) follow in
// header_populate_attributes.cpp.

#include <cerrno>
#include <cstring>
#include <string>

#include "CFileReader.h"
#include "MerrowBase.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "itemstream/header_steps.h"
#include "itemstream/stream_support.h"
#include "mappers/ContentMapper.h"
#include "qx/files.h"
#include "qx/installation.h"
#include "qx/log.h"
#include "qx/strings.h"

namespace {

// Application types of the file systems whose long paths are replaced.
bool isLongPathAppType(unsigned long type) {
  switch (type) {
    case 17: case 18: case 19: case 20: case 21: case 29: case 36: case 40: case 48: case 63: case 64:
    case 74: case 134:
      return true;
    default:
      return false;
  }
}

// Longest ancestor kept in a replaced long name.
const size_t kPermissibleAncestorLength = 959;

void setNamingBasics(MerrowFile& f) {
  KXFileHeader& h = f.fileHeader;
  h.h_version = kKXFileHeaderVersion;
  h.h_magic = kKXFileHeaderMagic;
  // Application type 106 alone gets the backslash separator. Both branches assign h_flags whole
  // instead of adding bits, so a bit set in it before this step is lost.
  if (f.m_appType == 106) {
    h.h_separator = '\\';
    h.h_flags = 0x2;
  } else {
    h.h_separator = '/';
    h.h_flags = 0x3;
  }
  h.h_os_id = f.mClientOSId;
  StreamProbe(f, 11, "InsidePopulateHeader");
}

// Must run before copyStat, which overwrites h_mode: for a proxy client the type comes from the
// mode the header already holds, otherwise from the stat data. At most one flag becomes 1. With a
// mask of 0xF000, a mode of 0x81A4 gives 0x8000 and sets only fTypeRegular, while a FIFO or a
// socket leaves all five at 0.
void setItemType(MerrowFile& f) {
  const uint64_t mode = MerrowBase::proxyClient ? f.fileHeader.h_mode : f._statResults.st_mode;
  const uint64_t type = mode & f.fTypeMask;
  f.fTypeDirectory = type == 0x4000 ? 1 : 0;
  f.fTypeRegular = type == 0x8000 ? 1 : 0;
  f.fTypeSymlink = type == 0xA000 ? 1 : 0;
  f.fTypeBlockDevice = type == 0x6000 ? 1 : 0;
  f.fTypeCharDevice = type == 0x2000 ? 1 : 0;
}

// Index cache database items: the cache directory becomes "%IDXDB%".
int nameIndexCacheItem(MerrowFile& f, PopulateState& state) {
  if (!f.mPrivate->mIndexCheckPoint && !f.mPrivate->mIndexLogBackup) return 0;
  QXPI_Spoolward spoolward;
  std::string directory;
  // The index logs directory wins when both marks are set.
  if (f.mPrivate->mIndexLogBackup) {
    if (spoolward.getIndexLogsCacheDirectory(f.mPrivate->mClientName.c_str(), directory) != 1) {
      QX_LOG(-1, f.mJobId, "Failed to get index logs cache directory from registry");
      return -1;
    }
  } else {
    const char* cache = spoolward.getIndexCacheDirectory(f.mPrivate->mClientName.c_str());
    if (cache == nullptr || *cache == '\0') {
      QX_LOG(-1, f.mJobId, "Failed to get index cache directory from registry");
      return -1;
    }
    directory = cache;
  }
  // Dropping the trailing slash leaves the separator in the remainder of the name: "/cache/ix/"
  // becomes "/cache/ix", so "/cache/ix/db/1" is recorded as "%IDXDB%/db/1".
  if (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  const std::string name = f.fileHeader.h_filename;
  if (name.find(directory) == std::string::npos) {
    QX_LOG(-1, f.mJobId, "Unexpected error: Wrong index cache directory path specified");
    return -1;
  }
  const std::string renamed = "%IDXDB%" + name.substr(std::min(directory.size(), name.size()));
  if (!SetHeaderName(f.fileHeader, renamed)) return FailItemName(f, state, renamed);
  return 0;
}

// HBase items are recorded under their namespace and table, hidden in
// browse unless they are one. An item that cannot be named there (neither
// a file nor a directory, or outside its snapshot's base) is not sent and
// counts as a failed item: an empty or cut name would record another item.
int nameHBaseItem(MerrowFile& f, PopulateState& state) {
  if (!f.mPrivate->mHBaseBackup) return 0;
  const std::string path = f.fileHeader.h_filename;
  // Fills in the namespace and table texts that PrepareHBaseItemPath reads below, so it has to
  // come first. For a snapshot backup it returns at once and the texts keep the values they had.
  f.GetHBaseItemAttrs(path);
  IdxMetadata::HBaseFileType type = IdxMetadata::HBASE_FILE_TYPE_NONE;
  bool hidden = true;
  f.GetHBaseItemType(path, type, hidden);
  if (hidden) {
    // Assigned, not added. PopulateHeaderEx has just zeroed the field and the index-cache step
    // sets no bit in it, so nothing is lost; a step that sets a platform flag has to run after
    // this one.
    f.fileHeader.h_platform_flags = kHiddenInBrowse;
    QX_LOG(5, f.mJobId, "HBase: Marking item[%s] as Hidden in browse", path.c_str());
  } else {
    QX_LOG(5, f.mJobId, "HBase: Not marking item[%s] as Hidden in browse", path.c_str());
  }
  const std::string name = f.PrepareHBaseItemPath(path);
  if (name.empty()) {
    f.setFailureReason(EINVAL, "HBase item [%s] has no place under a namespace and table", path.c_str());
    ReportItemFailure(f, state, EINVAL);
    return -1;
  }
  if (!SetHeaderName(f.fileHeader, name)) return FailItemName(f, state, name);
  return 0;
}

// Names of proxy and file-level-restore hosts, and of SILO jobs.
void nameProxyOrSiloItem(MerrowFile& f) {
  if (f.mProxyHostEnabled || f.mFLRHostEnabled) {
    // Without a mapper, or when the mapping fails, the item keeps its host path and population
    // goes on; this step cannot fail the item.
    if (f.mContentMapper == nullptr) return;
    const std::string name = f.fileHeader.h_filename;
    std::string proxy;
    const int rc = f.mContentMapper->MakeProxyPathFromHostPath(name, proxy);
    if (rc != 0) return;
    // A successful mapping with an empty result means that the host path serves as the proxy name
    // too.
    if (proxy.empty()) proxy = name;
    // A proxy name that does not fit keeps the host path in the header.
    SetHeaderName(f.fileHeader, proxy);
    f.mProxyName = proxy;
    QX_LOG(2, f.mJobId, "KXFILEHEADER source %s local %s ret = %d\n", name.c_str(), proxy.c_str(), rc);
  } else if (f.mSiloJob) {
    std::string silo = f.mCurrSiloPath.volumePath;
    for (char& c : silo)
      if (c == '/') c = '\\';
    // The mapped name follows only when the header has taken the SILO path, so the two do not
    // drift apart.
    if (SetHeaderName(f.fileHeader, silo)) f._mapped_name = silo;
  }
}

// Appends the job number to regular files of item kind 0: "/jr/log" in job 42 becomes
// "/jr/log_42". makeGuids later reads the header name, so the number goes into the GUID input as
// well.
int nameJobResultsFile(MerrowFile& f, PopulateState& state) {
  if (!f.mBackupSCFiles || f.fTypeRegular == 0 || f.mPrivate->mItemKind != 0) return 0;
  const std::string name =
      FXString::Format("%s_%lld", f.fileHeader.h_filename, static_cast<long long>(f.mJobId));
  if (!SetHeaderName(f.fileHeader, name)) return FailItemName(f, state, name);
  return 0;
}

// A name too long for the header is replaced by a permissible ancestor and
// a GUID standing for the whole path.
int nameLongPath(MerrowFile& f, PopulateState& state) {
  const std::string relative = f.mActualPath;
  if (!(isLongPathAppType(f.m_appType) || !relative.empty()) || !f.mSupportLongPath || !f.IsLongPath()) return 0;
  std::string path = f._mapped_name;
  if ((f.mProxyHostEnabled || f.mFLRHostEnabled) && f.mContentMapper != nullptr) {
    std::string proxy;
    if (f.mContentMapper->MakeProxyPathFromHostPath(path, proxy) == 0 && !proxy.empty()) path = proxy;
  }
  // The last non-empty source wins: the mapped name, then its proxy form, then mActualPath. The
  // same text is used for the ancestor, the GUID and state.guidPath.
  if (!relative.empty()) path = relative;
  const std::string name = FindPermissibleAncestor(path, kPermissibleAncestorLength, '/') + "/" +
                           f.mGuidFactory.get_guid_nosalt(path);
  if (!SetHeaderName(f.fileHeader, name)) return FailItemName(f, state, name);
  QX_LOG(2, f.mJobId, "KXFileHeader path %s is longer than permissible path length. Will use %s instead.",
         path.c_str(), name.c_str());
  // Set only once the header holds the replacement, so the mark never appears beside a name that
  // was refused.
  f.fileHeader.h_portable_flags |= 0x20;
  // Lets makeGuids work from the full path rather than from the shortened name now in the header.
  state.guidPath = path;
  return 0;
}

int nameCacheDatabaseItem(MerrowFile& f, PopulateState& state) {
  // Leaves the header name alone. Only the logical path is kept, and it replaces a guidPath left
  // by nameLongPath because this step runs later.
  if (!f.mPrivate->mCacheDBBackup) return 0;
  const std::string name = f.fileHeader.h_filename;
  std::string logical;
  if (name == "/%CACHEDB%") {
    QX_LOG(3, f.mJobId, "sourcePath [%s] is already logical", name.c_str());
    logical = name;
  } else {
    CWuError error = f.mPrivate->mCacheDBMgr.MakeLogicalPathFromSourcePath(name, logical);
    if (error.IsError()) {
      QX_LOG(-1, f.mJobId, "Failed to convert Cache source [%s] to logical path, error=%s", name.c_str(),
             error.AsString().c_str());
      return -1;
    }
  }
  f.mPrivate->mCacheDBLogicalPath = logical;
  QX_LOG(5, f.mJobId, "CACHEDB logical path for strRealPath index header [%s]", logical.c_str());
  state.guidPath = logical;
  return 0;
}

void makeGuids(MerrowFile& f, PopulateState& state) {
  f.SetAppDefVersionGUIDSeedSuffix();
  const bool stub = f.mFileReader && f.mFileReader->isStub();
  // With no guidPath the header name is used, which is why the naming steps must be finished by
  // now. Job-results backups ignore this path and pass the header name directly.
  const std::string path = state.guidPath.empty() ? std::string(f.fileHeader.h_filename) : state.guidPath;
  CWuError error = f.mBackupSCFiles
                       ? f.mPrivate->GenerateJobResultObjectGUIDs(f.fileHeader.h_filename, &f._statResults, stub)
                       : f.mPrivate->GenerateBackupObjectGUIDs(path, &f._statResults, stub);
  // A GUID error is only logged, and the header is still completed.
  if (error.IsError()) QX_LOG(3, f.mJobId, "GUIDs of %s: %s", path.c_str(), error.AsString().c_str());
  if (f.mPrivate->mAdHocItem) f.fileHeader.h_portable_flags |= 0x1000;
  if (f.mPrivate->mMigrationAssistantItem) f.fileHeader.h_platform_flags |= 0x8000000000ULL;
}

const char* typeText(const MerrowFile& f) {
  if (f.fTypeDirectory) return "Directory";
  if (f.fTypeRegular) return "File";
  if (f.fTypeSymlink) return "Symlink";
  if (f.fTypeBlockDevice) return "Block Device";
  if (f.fTypeCharDevice) return "Char Device";
  return "Unknown";
}

// Sync backups record the item under its object GUID.
void nameSyncItem(MerrowFile& f) {
  // Runs after makeGuids, which may read the header name: renaming earlier would feed a GUID
  // instead of the path into GUID generation. The root item "/" keeps its name.
  if (!f.IsTolvSync() || f._mapped_name == "/") return;
  std::string guid;
  f.mPrivate->GetObjectGUID(guid);
  SetHeaderName(f.fileHeader, guid);
  QX_LOG(0, f.mJobId, "TOLV_DRIVE: Overriding header path by [%s], Type=[%s]", guid.c_str(), typeText(f));
}

// notJobResult cancels only the caller's asJobResult. In a job-results backup the platform bit is
// set whatever the two arguments say, and the portable bit is added too.
void markJobResultsItem(MerrowFile& f, const PopulateState& state) {
  if (f.mBackupSCFiles) {
    f.fileHeader.h_portable_flags |= 0x200;
    f.fileHeader.h_platform_flags |= 0x10000000000ULL;
  }
  if (state.asJobResult && !state.notJobResult) f.fileHeader.h_platform_flags |= 0x10000000000ULL;
}

}  // namespace

int MerrowFile::PopulateHeader(subclientFiles* files, FILE* failures) {
  return PopulateHeaderEx(files, failures, false, false);
}

// Runs the steps in a fixed order, because each naming step reads the header name left by the one
// before. The first non-zero result ends the work and goes to the caller unchanged: -1 when this
// item is not sent, 2 when the hard-link table is unusable.
int MerrowFile::PopulateHeaderEx(subclientFiles* files, FILE* failures, bool asJobResult, bool notJobResult) {
  PopulateState state{files, failures, asJobResult, notJobResult, std::string()};
  // The steps below mostly add bits to this field, so it has to start from zero or marks of the
  // previous item would stay.
  fileHeader.h_platform_flags = 0;
  mHLRealName = " ";
  mHLHeadName.clear();
  mProxyName.clear();
  // Returns before any naming, GUID or counter work, so the skipped first line leaves no failure
  // record.
  if (m_appType == 128 && fileHeader.h_offset == 0) {
    QX_LOG(0, mJobId, "Not doing send header for first line in collect file for documentum backup");
    return -1;
  }
  setNamingBasics(*this);
  setItemType(*this);
  int rc = nameIndexCacheItem(*this, state);
  if (rc != 0) return rc;
  if ((rc = nameHBaseItem(*this, state)) != 0) return rc;
  nameProxyOrSiloItem(*this);
  if ((rc = nameJobResultsFile(*this, state)) != 0) return rc;
  if ((rc = nameLongPath(*this, state)) != 0) return rc;
  if ((rc = nameCacheDatabaseItem(*this, state)) != 0) return rc;
  makeGuids(*this, state);
  nameSyncItem(*this);
  markJobResultsItem(*this, state);
  return PopulateHeaderAttributes(*this, state);
}
