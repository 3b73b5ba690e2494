// The index meta list of an item: every (meta type, value) pair the index
// keeps for the item besides its header, in the order the index expects
// them: the GUID block and view label, the stub block, the real path of a
// long path or cache-database item, NFS snapshot references, owner names
// of Hadoop items and the HBase item type.

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "mappers/SnapFSContentMapper.h"
#include "qx/appconfig.h"
#include "qx/index.h"
#include "qx/log.h"

namespace {

// Meta type ids of the entries made here.
enum : uint32_t {
  // The number is what goes out in the pair; the names appear in the log alone. For values made by
  // encode() the id also selects the encoding.
  INDEXINGDATA_OBJECT_GUID = 0x2057F131,
  INDEXINGDATA_PARENT_OBJECT_GUID = 0x26BC1A27,
  GRANULARAGINGDATA_GUID = 0x85ED33A1,
  IDXDBINFO__COMPONENT_ID = 0x60512130,
  IDXDBINFO__DB_IDENTIFER = 0x3AE0082C,
  INDEXINGDATA_OBJ_BACKUP_TYPE = 0x5AB6128C,
  IDXDBINFO__VIEW_ID = 0x57571A98,
  INDEXINGDATA_FILE_CHANGE_TIME = 0x4F5C5DC0,
  INDEXINGDATA_BACKUP_TIME = 0x686B2036,
  FILESYSTEMDATA_GEO_LOCATION = 0x042A6EFA,
  STUB_GUID = 0xE0D098D3,
  ORIG_APP_GUID = 0x1FCBCC13,
  ARCHIVAL_TIME = 0xD67868CF,
  INDEXINGDATA_CACHEDB_ITEM = 0x36F92D3A,
  LONGFILEPATH_REAL_PATH = 0x5EB743E8,
  NFSSNAPDATA_FULL_SNAP_NAME = 0x74330A2F,
  NFSSNAPDATA_INCR_SNAP_NAME = 0x4A2ECC74,
  NFSSNAPDATA_VOLUME_PATH = 0x677E8D5B,
  SRMFSDATA_USER_NAME = 0x5FABB978,
  SRMFSDATA_GROUP_NAME = 0x2A1F6168,
  INDEXINGDATA_HBASE_FILE_TYPE = 0x6DF1D348,
  HBASEDATA_SNAPSHOT_BACKUP = 0x2D5C2C21,
  HBASEDATA_ROOT_SET = 0x4825E18B,
  HBASEDATA_BACKUP_ROOT = 0x5509CB6C,
};

// Per-item kinds set by item opening from the collect line.
enum : uint32_t {
  // The values are powers of two, but the switch in FillMetaTypeValueVectors compares the whole
  // number, so a combination such as 6 would match no case.
  kKindTableViewFile = 1,
  kKindFileView = 2,
  kKindTableView = 4,
  kKindSalesforceMetadataFile = 16,
  kKindSalesforceDeletedItem = 32,
};

// Compared for equality with the logical path, so just the root itself gets the cache-database
// marker and not the paths below it.
const char* const kCacheDBRoot = "/%CACHEDB%";

// The archiving time of stubs kept by this process: taken once, on first
// need, and the same for every item afterwards.
bool m_bArchivingTimeTaken = false;
int64_t m_nArchivingTime = 0;

// The flag, and not a nonzero time, tells whether the time was taken, so even a time of 0 would be
// kept.
int64_t archivingTime() {
  if (!m_bArchivingTimeTaken) {
    IndexMetaDataHelper helper;
    m_nArchivingTime = helper.getCurTime();
    m_bArchivingTimeTaken = true;
  }
  return m_nArchivingTime;
}

// The end of the process when an item's index entries cannot be made: the
// log is flushed and the process exits with status 5.
[[noreturn]] void endProcess() {
  // Flushed first so that the message naming the cause is written out. std::exit does not destroy
  // the locals of the calling functions, so nothing that relies on their destructors gets done.
  qx::flushLog();
  std::exit(5);
}

// `value` is untyped, so the caller must point it at the type the id expects: int64_t for the
// times, int32_t for the backup type and the HBase type.
std::string encode(uint32_t metaType, const void* value) {
  IndexMetaDataHelper helper;
  return helper.encodeData(metaType, value);
}

}  // namespace

// Appends to `out` without clearing it, in the order of the numbered steps. It reports no error to
// the caller: a required GUID that fails ends the process, most other failures are logged, and an
// item with nothing to add leaves the list as it was.
void MerrowFile::FillMetaTypeValueVectors(std::list<MetaData>& out, bool isStub, bool skipStubGuid, int backupType,
                                          bool nfsIncrSnapDiff) {
  MerrowFilePrivate& item = *mPrivate;
  const int appType = static_cast<int>(m_appType);
  const char* name = _print_name.c_str();
  // One string serves the five GUID getters below, so each getter has to set or clear it;
  // otherwise the previous GUID would go out under the next id.
  std::string value;
  CWuError error;

  // A GUID the item requires but does not have ends the process.
  auto missing = [&](const char* what, bool logName) {
    // Reads the shared `error` by reference, so it has to be called straight after the assignment
    // that failed.
    if (logName)
      QX_LOG(-1, mJobId, "%s is not generated:%s for '%s'", what, error.AsString().c_str(), name);
    else
      QX_LOG(-1, mJobId, "%s is not generated:%s", what, error.AsString().c_str());
    endProcess();
  };
  auto add = [&](uint32_t id, const char* idName, const std::string& text) {
    // The id goes into the pair, while idName is for the log.
    QX_LOG(4, mJobId, "Sending MetaData [%s]=[%s] for '%s'", idName, text.c_str(), name);
    out.push_back(MetaData(id, text));
  };

  // 1. GUIDs, view label and times of the version-2 index.
  if (item.ShouldSendIndexingGUIDs(appType)) {
    // The same pattern holds for the five GUIDs: an error ends the process, while an empty value
    // without an error means that the item has none and its pair is left out.
    if ((error = item.GetObjectGUID(value)).IsError()) missing("Object GUID", false);
    if (!value.empty()) add(INDEXINGDATA_OBJECT_GUID, "INDEXINGDATA_OBJECT_GUID", value);
    if ((error = item.GetParentObjectGUID(value)).IsError()) missing("Parent GUID", false);
    if (!value.empty()) add(INDEXINGDATA_PARENT_OBJECT_GUID, "INDEXINGDATA_PARENT_OBJECT_GUID", value);
    if ((error = item.GetVersionGUID(value)).IsError()) missing("Version GUID", false);
    if (!value.empty()) add(GRANULARAGINGDATA_GUID, "GRANULARAGINGDATA_GUID", value);
    if ((error = item.GetComponentGUID(value)).IsError()) missing("Component GUID", true);
    if (!value.empty()) add(IDXDBINFO__COMPONENT_ID, "IDXDBINFO__COMPONENT_ID", value);
    if ((error = item.GetBackupSetGUID(value)).IsError()) missing("BackupSet GUID", true);
    if (!value.empty()) add(IDXDBINFO__DB_IDENTIFER, "IDXDBINFO__DB_IDENTIFER", value);

    // The label is settled in steps: the DDB subclient's view GUID, then the Greenplum label if
    // that is empty, then the item kind, which replaces either of them, and last the
    // troubleshooting GUID if there is still none. An item of kind 4 therefore goes out as
    // "TBLVIEW" whatever the earlier steps found.
    std::string viewLabel;
    if ((error = item.GetDDBSubclientBackupViewGUID(viewLabel)).IsError()) missing("DDBSubclient View GUID", true);
    if (viewLabel.empty() && item.mGreenPlum && !mBackupSCFiles && !item.mDBBrowseMode) viewLabel = "GREENPLUM_SEGMENTS";

    const std::string& kindText = item.mItemMetadataText;
    switch (item.mItemKind) {
      case kKindTableViewFile:
        if (!kindText.empty()) {
          // Text that does not start with a number gives 0, which is encoded and sent like any
          // other value.
          const int32_t backupKind = static_cast<int32_t>(std::atoi(kindText.c_str()));
          const std::string encoded = encode(INDEXINGDATA_OBJ_BACKUP_TYPE, &backupKind);
          // An entry that cannot be encoded ends the process, unlike the Salesforce cases below,
          // where a failure is logged and the item goes on.
          if (encoded.empty()) {
            QX_LOG(-1, mJobId, "INDEXINGDATA_OBJ_BACKUP_TYPE failed to encode");
            endProcess();
          }
          add(INDEXINGDATA_OBJ_BACKUP_TYPE, "INDEXINGDATA_OBJ_BACKUP_TYPE", encoded);
        }
        viewLabel = "TBLVIEWFILE";
        break;
      case kKindFileView:
        // `out` is handed over so that the call can add its own pairs. The view label is set even
        // when it fails.
        if ((error = item.PopulateSalesforceFileMetadata(out, kindText)).IsError())
          QX_LOG(-1, mJobId, "Failed to populate Salesforce Object Metadata [%s] metadata [%s]",
                 error.AsString().c_str(), kindText.c_str());
        viewLabel = "FILEVIEW";
        break;
      case kKindTableView:
        if ((error = item.PopulateSalesforceObjectMetadata(this, out, kindText)).IsError())
          QX_LOG(-1, mJobId, "Failed to populate Salesforce Object Metadata [%s] metadata [%s]",
                 error.AsString().c_str(), kindText.c_str());
        viewLabel = "TBLVIEW";
        break;
      case kKindSalesforceMetadataFile:
        // Unlike the two cases above, this call is not given `out`, so it adds nothing to the list
        // being built.
        if ((error = item.SendSalesforceCustomizationMD(this, kindText)).IsError())
          QX_LOG(-1, mJobId, "Failed to send Salesforce customization Metadata [%s] metadata [%s]",
                 error.AsString().c_str(), kindText.c_str());
        viewLabel = "SFMETADATAFILE";
        break;
      case kKindSalesforceDeletedItem:
        QX_LOG(4, mJobId, "SFDELETEDITEM:Sending Indexing Metadata [IDXDBINFO__VIEW_ID]=[%s], for '%s'",
               kindText.c_str(), name);
        // Here the item's own text is the view id instead of a fixed label, and it is added even
        // when empty.
        out.push_back(MetaData(IDXDBINFO__VIEW_ID, kindText));
        break;
      default:
        break;
    }

    if (viewLabel.empty() && (error = item.GetTroubleshootGUIDRequired(viewLabel)).IsError())
      missing("Troubleshoot GUID", false);
    if (!viewLabel.empty()) add(IDXDBINFO__VIEW_ID, "IDXDBINFO__VIEW_ID", viewLabel);

    // Copied into an int64_t because encode() reads through a bare address and the platform's time
    // type may have another width.
    const int64_t changeTime = static_cast<int64_t>(_statResults.st_ctime);
    add(INDEXINGDATA_FILE_CHANGE_TIME, "INDEXINGDATA_FILE_CHANGE_TIME", encode(INDEXINGDATA_FILE_CHANGE_TIME, &changeTime));
    if (item.IsCloudLaptopBackup()) {
      // Read anew for each item, unlike the archiving time of stubs, which the process takes once.
      const int64_t now = static_cast<int64_t>(time(nullptr));
      add(INDEXINGDATA_BACKUP_TIME, "INDEXINGDATA_BACKUP_TIME", encode(INDEXINGDATA_BACKUP_TIME, &now));
    }
    if (!item.mGeoLocation.empty()) add(FILESYSTEMDATA_GEO_LOCATION, "FILESYSTEMDATA_GEO_LOCATION", item.mGeoLocation);
  }

  // 2. The job's own result files carry nothing more.
  if (mBackupSCFiles) return;

  // 3. Stubs read in turbo mode (the reader context's: item opening turns it
  // off for a stub of another application).
  if (fTypeRegular != 0 && readerInTurboMode()) {
    if (!skipStubGuid && isStub) {
      const std::string stubGUID = readerStubGUID();
      QX_LOG(2, mJobId, "%s '%s' Type %s Meta-Data '%s'", "Stub", name, "STUB_GUID", stubGUID.c_str());
      out.push_back(MetaData(STUB_GUID, stubGUID));
      const std::string appGUID = readerAppGUIDFromStub();
      // The application GUID goes along just when it differs from the item's own, so a stub of the
      // same application carries the stub GUID alone.
      if (!appGUID.empty() && appGUID != mAppTypeGUID) {
        QX_LOG(2, mJobId, "STUB '%s' Type ORIG_APP_GUID  Meta-Data '%s'", name, appGUID.c_str());
        out.push_back(MetaData(ORIG_APP_GUID, appGUID));
      }
    }
    // Does not depend on skipStubGuid, so a stub whose GUID is held back can still get its
    // archiving time.
    if (isStub && mEarlyStubBackup && mDoNotCreateStub) {
      const int64_t archived = archivingTime();
      const std::string encoded = encode(ARCHIVAL_TIME, &archived);
      QX_LOG(2, mJobId, "File '%s' Type ARCHIVAL_TIME Meta-Data '%s'", name, encoded.c_str());
      out.push_back(MetaData(ARCHIVAL_TIME, encoded));
    }
  }

  // 4. The real path of an item whose name the header cannot hold, or of a
  // cache-database item.
  if ((mSupportLongPath && IsLongPath()) || item.mCacheDBBackup) {
    std::string realPath;
    // A cache-database logical path wins over the rest. Without one the mapped name is the
    // starting value, replaced by the actual path on a mounted share with no proxy host, or by the
    // mapper's proxy path when a proxy or FLR host is in use.
    if (item.mCacheDBLogicalPath.empty()) {
      realPath = _mapped_name;
      if (item.mShareMounted && !mProxyHostEnabled) {
        realPath = mActualPath;
      } else if ((mProxyHostEnabled || mFLRHostEnabled) && mContentMapper != nullptr) {
        std::string proxyPath;
        // The mapped name stays when the mapper reports an error or gives an empty path.
        if (mContentMapper->MakeProxyPathFromHostPath(_mapped_name, proxyPath) == 0 && !proxyPath.empty())
          realPath = proxyPath;
      }
    } else {
      // Goes in ahead of the path pair, and just for the root of the cache database.
      if (item.mCacheDBLogicalPath == kCacheDBRoot) out.push_back(MetaData(INDEXINGDATA_CACHEDB_ITEM, "CACHEDB"));
      realPath = item.mCacheDBLogicalPath;
      QX_LOG(5, mJobId, "Using Cache DB fake logical path for strRealPath meta_data [%s]", realPath.c_str());
    }
    QX_LOG(2, mJobId, "%s '%s' Type LONGFILEPATH_REAL_PATH Meta-Data '%s'", fTypeRegular != 0 ? "File" : "Dir", name,
           realPath.c_str());
    out.push_back(MetaData(LONGFILEPATH_REAL_PATH, realPath));
  }

  // 5. Snapshot references of NFS backup paths in a snapshot-difference
  // catalog pass.
  SnapFSContentMapper* snapMapper = dynamic_cast<SnapFSContentMapper*>(mContentMapper);
  // The cast gives null for a missing mapper as well as for one of another kind, so the null test
  // covers both.
  if (mCatalogBackup && nfsIncrSnapDiff && IsUnixFsBackupSetType(m_appType) && snapMapper != nullptr) {
    QX_LOG(5, mJobId, "Backup path is [%s]", name);
    // Held in a local map, so the property update inside the loop cannot disturb the iteration.
    const std::map<std::string, sNFSBkpPathInfo> paths = snapMapper->GetNFSBackupPathInfo();
    for (const auto& entry : paths) {
      const sNFSBkpPathInfo& info = entry.second;
      // Both comparisons are for the whole path, so the references go on the backup path's own
      // item and not on the files below it.
      if (info.snapDiffDone || (_print_name != info.backupPath && _print_name != info.hostPath)) continue;
      std::string fullSnap, incrSnap, volumePath = info.volumePath;
      // With backup type 1, or no earlier snapshots, both references are the current one: current
      // "s5" gives s5 and s5. With an earlier full "s1" the pair is s1 and s5. An earlier
      // incremental without a full leaves no base to refer to.
      if (backupType == 1 || (info.prevFullSnap.empty() && info.prevIncrSnap.empty())) {
        fullSnap = incrSnap = info.currSnap;
      } else if (info.prevFullSnap.empty()) {
        QX_LOG(-1, mJobId, "Index cache Full snapshot name for backup path [%s] is empty.", info.backupPath.c_str());
        QX_LOG(-1, mJobId, "Not adding any metadata for [%s].", name);
        // Leaves the whole method and not just this path: pairs already in `out` stay, and the
        // owner-name and HBase steps are not reached.
        return;
      } else {
        fullSnap = info.prevFullSnap;
        incrSnap = info.currSnap;
      }
      if (item.mIndexV2Enabled) {
        std::string backupPath = info.backupPath;
        // Done before the pairs are added, but a failure is just logged and the three pairs still
        // go out.
        if (!UpdateSubClientPropRefTimes(backupPath, volumePath, fullSnap, incrSnap))
          QX_LOG(-1, mJobId, "Error in adding reference snaps in subclient property");
      }
      out.push_back(MetaData(NFSSNAPDATA_FULL_SNAP_NAME, fullSnap));
      out.push_back(MetaData(NFSSNAPDATA_INCR_SNAP_NAME, incrSnap));
      out.push_back(MetaData(NFSSNAPDATA_VOLUME_PATH, volumePath));
      QX_LOG(-1, mJobId, "Push NFS path snap backup metadata. FullSnap[%s], IncrSnap[%s], VolPath[%s]",
             fullSnap.c_str(), incrSnap.c_str(), volumePath.c_str());
    }
  }

  // 6. Owner names of an item read by the Hadoop reader.
  if (!item.mDeletedItem && item.mHadoopBackup && item.GetReaderType() == 1) {
    const std::string user = readerUserName();
    const std::string group = readerGroupName();
    QX_LOG(3, mJobId, "Sending Meta-Data SRMFSDATA_USER_NAME=[%s] for %s", user.c_str(), name);
    out.push_back(MetaData(SRMFSDATA_USER_NAME, user));
    QX_LOG(3, mJobId, "Sending Meta-Data SRMFSDATA_GROUP_NAME=[%s] for %s", group.c_str(), name);
    out.push_back(MetaData(SRMFSDATA_GROUP_NAME, group));
  }

  // 7. HBase namespaces and tables.
  if (item.mHBaseBackup) {
    // GetHBaseItemType fills in both variables; `hidden` is needed for the call and not used here.
    // A type other than namespace or table adds nothing.
    IdxMetadata::HBaseFileType type = IdxMetadata::HBASE_FILE_TYPE_NONE;
    bool hidden = true;
    GetHBaseItemType(_mapped_name, type, hidden);
    if (type == IdxMetadata::HBASE_FILE_TYPE_NAMESPACE || type == IdxMetadata::HBASE_FILE_TYPE_TABLE) {
      // An int32_t copy, because encode() reads through the address and an enum's size need not be
      // 4 bytes.
      const int32_t typeValue = static_cast<int32_t>(type);
      out.push_back(MetaData(INDEXINGDATA_HBASE_FILE_TYPE, encode(INDEXINGDATA_HBASE_FILE_TYPE, &typeValue)));
      if (item.mHBaseSnapBackup) out.push_back(MetaData(HBASEDATA_SNAPSHOT_BACKUP, "true"));
      // A namespace gets no backup root; a table gets the "true" marker first and then the root
      // itself.
      if (type == IdxMetadata::HBASE_FILE_TYPE_TABLE && !item.mHBaseBackupRoot.empty()) {
        out.push_back(MetaData(HBASEDATA_ROOT_SET, "true"));
        out.push_back(MetaData(HBASEDATA_BACKUP_ROOT, item.mHBaseBackupRoot));
      }
      QX_LOG(3, mJobId, "Sending Meta-Data [INDEXINGDATA_HBASE_FILE_TYPE]=[%d:%s] for [%s]", typeValue,
             out.back().value.c_str(), name);
    }
  }
}
