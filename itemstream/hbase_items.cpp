// HBase and Hadoop items: the per-job settings the host gives the per-file
// object, and how an item of an HBase store is published: its namespace and
// table, its HBase file type, whether it is hidden in browse, and the name
// recorded in its header.
//
// Path parts are counted with a split at "/" that keeps empty parts, so an
// absolute path has an empty first part: "/a/b" gives "", "a", "b". The root
// level is the number of parts of the backup root minus one, that is the
// number of its components; the first component below the root is part
// root level + 1.

#include <string>
#include <vector>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/strings.h"

namespace {

const char kIncrementalMark[] = "~INCREMENTAL~";
const char kSnapshotDirectory[] = ".hbase-snapshot";
const char kArchiveDirectory[] = "archive";

// The parts of a path split at "/", empty parts kept. An empty text is one
// empty part, like the empty first part of an absolute path.
std::vector<std::string> pathParts(const std::string& path) {
  std::vector<std::string> parts;
  FXString::Split(path, "/", parts);
  if (parts.empty()) parts.emplace_back();
  return parts;
}

// The path without one trailing "/", except for "/" itself.
std::string withoutTrailingSlash(const std::string& path) {
  std::string trimmed = path;
  if (trimmed != "/") FXPath::RemoveTrailingDelimiter(trimmed);
  return trimmed;
}

const char* typeName(IdxMetadata::HBaseFileType type) {
  switch (type) {
    case IdxMetadata::HBASE_FILE_TYPE_NAMESPACE: return "Namespace";
    case IdxMetadata::HBASE_FILE_TYPE_TABLE: return "Table";
    default: return "Directory";
  }
}

}  // namespace

// ---- Per-job settings ----

void MerrowFile::SetHadoopBackup(bool value) {
  if (mPrivate != nullptr) mPrivate->mHadoopBackup = value;
}

void MerrowFile::SetHadoopRestUtilPort(uint32_t port) {
  if (mPrivate != nullptr) mPrivate->mHadoopRestUtilPort = port;
}

void MerrowFile::SetHBaseBackup(bool value) {
  if (mPrivate != nullptr) mPrivate->mHBaseBackup = value;
}

void MerrowFile::SetHBaseSnapBackup(bool value) {
  if (mPrivate != nullptr) mPrivate->mHBaseSnapBackup = value;
}

void MerrowFile::SetHBaseBkpRoot(const std::string& root) {
  if (mPrivate == nullptr) return;
  std::string stored = root;
  FXPath::RemoveTrailingDelimiter(stored);
  mPrivate->mHBaseBackupRoot = stored;
  mPrivate->mHBaseRootLevel = static_cast<int32_t>(pathParts(stored).size()) - 1;
  QX_LOG(5, mJobId, "HBase: BackupRoot[%s] BkpRootLvl[%d]", stored.c_str(), mPrivate->mHBaseRootLevel);
}

// ---- Items ----

void MerrowFile::GetHBaseItemAttrs(const std::string& path) {
  MerrowFilePrivate& item = *mPrivate;
  if (item.mHBaseSnapBackup) return;
  item.mHBaseItemText1.clear();
  item.mHBaseItemText2.clear();
  const std::vector<std::string> parts = pathParts(withoutTrailingSlash(path));
  const int level = item.mHBaseRootLevel;
  QX_LOG(5, mJobId, "HBase: BkpRootLvl[%d] Split size [%lu] for item[%s]", level,
         static_cast<unsigned long>(parts.size()), path.c_str());
  if (level < 0 || parts.size() <= static_cast<size_t>(level) + 1) return;
  const std::string& component = parts[static_cast<size_t>(level) + 1];
  const size_t tilde = component.find('~');
  if (tilde == std::string::npos) return;
  item.mHBaseItemText1 = component.substr(0, tilde);
  item.mHBaseItemText2 = component.substr(tilde + 1);
  QX_LOG(5, mJobId, "HBase: Namespace[%s] Table[%s]", item.mHBaseItemText1.c_str(), item.mHBaseItemText2.c_str());
}

void MerrowFile::GetHBaseItemType(const std::string& path, IdxMetadata::HBaseFileType& type, bool& hidden) {
  const MerrowFilePrivate& item = *mPrivate;
  type = IdxMetadata::HBASE_FILE_TYPE_NONE;
  hidden = true;
  if (fTypeRegular != 0) {
    type = IdxMetadata::HBASE_FILE_TYPE_FILE;
    QX_LOG(5, mJobId, "HBase: Item[%s] is Regular file", path.c_str());
    return;
  }
  if (fTypeDirectory == 0) return;

  const std::string trimmed = withoutTrailingSlash(path);
  if (item.mHBaseSnapBackup) {
    std::string root = item.mHBaseBackupRoot;
    FXPath::RemoveTrailingDelimiter(root);
    QX_LOG(1, mJobId, "Backuproot [%s] Item [%s] ", root.c_str(), trimmed.c_str());
    if (trimmed == "/")
      type = IdxMetadata::HBASE_FILE_TYPE_NAMESPACE;
    else if (trimmed == root)
      type = IdxMetadata::HBASE_FILE_TYPE_TABLE;
    else
      type = IdxMetadata::HBASE_FILE_TYPE_DIRECTORY;
    hidden = false;
    QX_LOG(1, mJobId, "HBase: Item[%s] is a %s", trimmed.c_str(), typeName(type));
    return;
  }

  // Namespaces and tables lie three and four components below the root.
  type = IdxMetadata::HBASE_FILE_TYPE_DIRECTORY;
  const long parts = static_cast<long>(pathParts(trimmed).size());
  const long level = item.mHBaseRootLevel;
  if (parts == level + 4) {
    type = IdxMetadata::HBASE_FILE_TYPE_NAMESPACE;
    hidden = false;
    QX_LOG(5, mJobId, "HBase: Item[%s] is a Namespace", path.c_str());
  } else if (parts == level + 5) {
    type = IdxMetadata::HBASE_FILE_TYPE_TABLE;
    hidden = false;
    QX_LOG(5, mJobId, "HBase: Item[%s] is a Table", path.c_str());
  }
}

std::string MerrowFile::PrepareHBaseItemPath(const std::string& path) {
  const MerrowFilePrivate& item = *mPrivate;
  IdxMetadata::HBaseFileType type = IdxMetadata::HBASE_FILE_TYPE_NONE;
  bool hidden = true;
  GetHBaseItemType(path, type, hidden);
  const char* space = item.mHBaseItemText1.c_str();
  const char* table = item.mHBaseItemText2.c_str();
  const bool member = type == IdxMetadata::HBASE_FILE_TYPE_FILE || type == IdxMetadata::HBASE_FILE_TYPE_DIRECTORY;
  const bool directory = type == IdxMetadata::HBASE_FILE_TYPE_DIRECTORY;

  std::string name;
  bool named = true;
  if (type == IdxMetadata::HBASE_FILE_TYPE_NAMESPACE) {
    name = FXString::Format("/%s", space);
  } else if (type == IdxMetadata::HBASE_FILE_TYPE_TABLE) {
    name = FXString::Format("/%s/%s", space, table);
  } else if (member && item.mHBaseSnapBackup) {
    // Files and directories of a snapshot keep their place below the
    // snapshot's base, under the table's incremental or snapshot folder.
    const bool incremental = item.mHBaseSnapIncr;
    const std::string base = incremental ? std::string("/") : item.mHBaseBackupRoot + "/";
    std::string full = path;
    if (directory) FXPath::AppendTrailingDelimiter(full);
    if (full.compare(0, base.size(), base) != 0) {
      // An item outside the base has no place in the table.
      named = false;
    } else {
      std::string relative = full.substr(base.size());
      if (!incremental && relative.find(kSnapshotDirectory) == std::string::npos)
        relative = CWuPath::Append(kArchiveDirectory, relative);
      if (directory) {
        QX_LOG(0, mJobId, "ITEM [%s]", path.c_str());
        QX_LOG(5, mJobId, "ITEM [%s]", relative.c_str());
        FXPath::RemoveTrailingDelimiter(relative);
      }
      if (incremental)
        name = FXString::Format("/%s/%s/%s/%s", space, table, kIncrementalMark, relative.c_str());
      else
        name = FXString::Format("/%s/%s/%s~%s/%s/%s", space, table, space, table, item.mHBaseSeedSuffix.c_str(),
                                relative.c_str());
    }
  } else if (member) {
    const std::vector<std::string> parts = pathParts(withoutTrailingSlash(path));
    if (directory && static_cast<long>(parts.size()) < static_cast<long>(item.mHBaseRootLevel) + 4)
      name = FXString::Format("/%s/%s/%s", space, table, parts.size() > 1 ? parts[1].c_str() : "");
    else
      name = FXString::Format("/%s/%s%s", space, table, path.c_str());
  } else {
    named = false;
  }
  if (!named) QX_LOG(-1, mJobId, "HBase: Unhandled Item path[%s]", path.c_str());
  QX_LOG(1, mJobId, "HBase: Prepared header path[%s] for item[%s]", name.c_str(), path.c_str());
  return name;
}
