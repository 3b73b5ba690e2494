// Opening the next item of a collect file: the call's frame, a collect
// line taken apart, and the deleted and regular entries it names.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HCollectFile.h"
#include "ItemPath.h"
#include "MerrowBase.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "item_opener.h"
#include "item_reader.h"
#include "reader_item_opener.h"
#include "mappers/ContentMapper.h"
#include "mappers/SnapFSContentMapper.h"
#include "qx/log.h"
#include "qx/read_stream.h"
#include "qx/strings.h"

namespace {

// Application type whose fake mount points are never items.
const unsigned long kPostgresAppType = 125;
const unsigned long kBackslashPathAppType = 106;
// Jobs of this type pass over a malformed line that has a kind prefix, where other jobs count a
// failed item.
const unsigned long kSalesforceAppType = 134;
const unsigned long kDocumentumAppType = 128;

// Longest name the header's name field holds with its NUL, and the longest
// a header-only record carries.
const size_t kHeaderNameMax = sizeof(KXFileHeader::h_filename) - 1;
const size_t kHeaderOnlyNameMax = 1025;

// Level of the lock-test lines.
const int kLockLogLevel = 0;

// Application item kinds whose plain lines belong to the current view.
bool isViewKind(uint32_t kind) { return kind == 2 || kind == 4 || kind == 16 || kind == 32; }

// The markers an entry made by an application line may carry, and its kind.
struct EntryMarkers {
  bool dashLine = false;
  bool adHoc = false;
  bool migrationAssistant = false;
  bool cacheDB = false;
  mode_t modeBits = 0;
  int kind = kEntryPlain;
};

// Takes the '-' marker, the "??OD", "??MA" and "??CD" prefixes and the kind
// prefix off `entry`, as the collect-line decoder does for item lines.
EntryMarkers takeMarkers(std::string& entry) {
  EntryMarkers markers;
  if (!entry.empty() && entry[0] == '-') {
    entry.erase(0, 1);
    markers.dashLine = true;
  }
  if (entry.compare(0, 4, "??OD") == 0) {
    entry.erase(0, 4);
    markers.adHoc = true;
  } else if (entry.compare(0, 4, "??MA") == 0) {
    entry.erase(0, 4);
    markers.migrationAssistant = true;
  } else if (entry.compare(0, 4, "??CD") == 0) {
    entry = "?f?/%CACHEDB%";
    markers.cacheDB = true;
  }
  markers.kind = ClassifyCollectEntry(entry, markers.modeBits);
  // A line made of nothing but markers stands for the root. This also gives finishEntry a first
  // character to test.
  if (entry.empty()) entry = "/";
  return markers;
}

}  // namespace

bool bFLRNoFail = false;

// Made on the first call and then shared: each ItemOpener is built with it, so what it holds
// outlasts a single OpenFilesForBackup call.
ItemOpeningState& itemOpeningState() {
  static ItemOpeningState state;
  return state;
}

// Fresh values are assigned into the existing objects, so references already taken to them stay
// valid.
void resetItemOpeningStateForTests() {
  itemOpeningState() = ItemOpeningState();
  readerOpeningState() = ReaderOpeningState();
  bFLRNoFail = false;
}

int MerrowFile::OpenFilesForBackup(subclientFiles* files, qx::ReadStream& collect, FILE* failures, bool skipLockTest,
                                   std::string item) {
  return OpenFilesForBackup(files, collect, failures, nullptr, skipLockTest, item);
}

int MerrowFile::OpenFilesForBackup(subclientFiles* files, qx::ReadStream& collect, FILE* failures,
                                   IndexingConnection* index, bool skipLockTest, std::string item) {
  // The opener lives for this one call. Whatever must last until the next call has to be in the
  // shared opening state or in the MerrowFile object.
  ItemOpener opener(*this, files, collect, failures, index, skipLockTest, item);
  return opener.run();
}

ItemOpener::ItemOpener(MerrowFile& file, subclientFiles* files, qx::ReadStream& collect, FILE* failures,
                       IndexingConnection* index, bool skipLockTest, const std::string& item)
    : ItemOpenerBase(file, files, failures, index, skipLockTest, itemOpeningState(), kLockLogLevel),
      m_collect(collect),
      m_item(item) {}

// One try at an item. Each stage returns kGoOn to let the next one run, and any other step ends
// the pass and goes to the caller. Without a collect file the item comes from nextPseudoItem.
// Otherwise a line is read and taken apart, after which a deleted entry ends in deletedEntry
// without being opened, while a regular one goes through regularEntry to openItem.
ItemOpener::Step ItemOpener::pass() {
  if (!m_file.mToCollect) {
    const Step step = nextPseudoItem();
    return step == kGoOn ? openItem() : step;
  }
  std::string line;
  Step step = readLine(line);
  if (step == kGoOn) step = takeLineApart(line);
  if (step != kGoOn) return step;
  if (m_kind == kEntryDeletedFile || m_kind == kEntryDeletedDir) return deletedEntry();
  step = regularEntry();
  return step == kGoOn ? openItem() : step;
}

// The line handling sets these marks to true but does not set them back for a plain line. Without
// this reset, an ordinary line could inherit the ad-hoc, hard-link or storage-area mark of an
// earlier one.
void ItemOpener::clearEntry() {
  m_private.mAdHocItem = false;
  m_private.mMigrationAssistantItem = false;
  m_itemPath.clear();
  m_hardLink = false;
  m_storageAreaLine = false;
}

ItemOpener::Step ItemOpener::readLine(std::string& line) {
  // The position is taken before the read, so the header holds where this line starts; afterwards
  // it would be the start of the next line. SiloGetLine also takes this value as its starting
  // offset, so the order matters there too.
  if (!MerrowBase::proxyClient) m_file.fileHeader.h_offset = static_cast<uint64_t>(static_cast<int64_t>(m_collect.tellg()));
  const int read = m_file.mSiloJob ? m_file.SiloGetLine(m_collect, line) : m_file.GetLine(m_collect, line);
  return lineRead(read, !m_file.mSiloJob);
}

// ---- A collect line ----

ItemOpener::Step ItemOpener::takeLineApart(const std::string& line) {
  CollectLineOptions options;
  options.subStoreMode = m_private.mDDBSubclientBackupMode;
  options.dbLogBackupSweep = m_private.mDBLogBackupSweep;
  options.appType = m_file.m_appType;
  options.collectOffset = static_cast<int64_t>(m_file.fileHeader.h_offset);
  // mItemKind still holds what an earlier line set, so the decoder can read the same text
  // differently inside a view. Lines therefore have to be taken in the order of the collect file.
  options.inApplicationView = isViewKind(m_private.mItemKind);
  options.earlyStubLines = earlyStubLines();
  DecodedCollectLine decoded;
  std::string error;
  const int decodeResult = DecodeCollectLine(line, options, decoded, error);
  // Stored before the decode result is tested, so a sub-store id read from a line counts even if
  // the rest of that line is malformed. IsFileFromNewSubStore compares this id with the one
  // before.
  if (decoded.hasSubStore) {
    m_private.currentSubStoreId = decoded.subStoreId;
    QX_LOG(5, m_file.mJobId, "currentSubStoreId(%d):%s", decoded.subStoreId, line.c_str());
  }
  QX_LOG(5, m_file.mJobId, "file(%llu):%s", static_cast<unsigned long long>(m_file.fileHeader.h_offset),
         line.c_str());
  if (decodeResult != 0) return malformedLine(line, error);

  // A metadata line creates an object for the job and names no item, so it ends here, before any
  // field of the current item is changed.
  if (decoded.form == kLineDBLogMetadata) {
    const int created = DBLogBackupMetadata::CreateMetadataObject(decoded.entry, m_private.mDBLogBackupMetadata);
    QX_LOG(2, m_file.mJobId, "Skipping Metadata %%DBLOGBKPMETADATAFILE%% - %s rc = [%d]",
           decoded.entry.c_str() + DBLogBackupMetadata::s_metadataLength, created);
    return kNextLine;
  }

  m_trailingSlash = decoded.trailingSlash;
  std::string entry = std::move(decoded.entry);  // the decoded line's entry is not asked again
  const uint32_t itemKind = m_private.mItemKind;
  // For kinds 2, 4 and 16 mActualPath holds the name of the current view, which the view-member
  // and hard-link cases below read back as the item. Overwriting it here would put the member in
  // the view's place.
  if (!(itemKind == 2 || itemKind == 4 || itemKind == 16 || itemKind == 64))
    m_file.mActualPath = decoded.form == kLineApplicationTag ? decoded.tag + entry : entry;
  if (decoded.form == kLineHardLink) {
    // hardLinkLine can return kGoOn and still clear this flag. The line then goes on as an
    // ordinary item.
    bool hardLink = true;
    const Step step = hardLinkLine(entry, hardLink);
    if (step != kGoOn) return step;
    m_hardLink = hardLink;
  }
  // With index V2 the job-file mark has to be earned by each line: it is dropped here and set
  // again below when a job-results tag is found. Without index V2 it carries over from earlier
  // lines.
  if (m_private.mIndexV2Enabled) m_file.mBackupSCFiles = false;
  m_private.mDBBrowseMode = false;
  QX_LOG(3, m_file.mJobId, "Got buffer [%s]", entry.c_str());

  // Application, view-member and hard-link lines still carry their markers, so those cases run
  // takeMarkers and return by themselves. The other forms break out to the code below, which uses
  // the markers the decoder has already taken off.
  switch (decoded.form) {
    case kLineApplicationTag: {
      Step step = applicationLine(decoded, entry);
      if (step == kGoOn) step = flushBrowseRecords(entry);
      if (step != kGoOn) return step;
      const EntryMarkers markers = takeMarkers(entry);
      return finishEntry(entry, markers.dashLine, markers.adHoc, markers.migrationAssistant, markers.cacheDB,
                         markers.modeBits, markers.kind);
    }
    case kLineViewMember: {
      // A member of the current view: the view itself is the item, the
      // member its metadata.
      m_private.mItemMetadataText = entry;
      std::string view = m_file.mActualPath;
      const Step step = flushBrowseRecords(view);
      if (step != kGoOn) return step;
      const EntryMarkers markers = takeMarkers(view);
      return finishEntry(view, markers.dashLine, markers.adHoc, markers.migrationAssistant, markers.cacheDB,
                         markers.modeBits, markers.kind);
    }
    case kLineHardLink: {
      // Inside a view a hard-link line is one more member: its path becomes metadata and the view
      // is the item. Outside, the path itself is the item, and metadata left from an earlier line
      // must be cleared.
      if (isViewKind(m_private.mItemKind)) {
        m_private.mItemMetadataText = entry;
        entry = m_file.mActualPath;
      } else {
        if (m_private.mItemKind != 32 && m_private.mItemKind != 64) m_private.mItemKind = 0;
        m_private.mItemMetadataText.clear();
        m_file.mActualPath = entry;
      }
      const Step step = flushBrowseRecords(entry);
      if (step != kGoOn) return step;
      const EntryMarkers markers = takeMarkers(entry);
      return finishEntry(entry, markers.dashLine, markers.adHoc, markers.migrationAssistant, markers.cacheDB,
                         markers.modeBits, markers.kind);
    }
    case kLineStorageAreaName:
      // The '?' put in front makes the entry fail the test for a leading '/', so this mark has to
      // go with it: finishEntry skips that test for a marked line.
      m_storageAreaLine = true;
      entry = "?" + entry;
      break;
    default:
      break;
  }

  // An item line, with or without a job-results tag.
  if (decoded.tag == "%SCFILES%") {
    // A job of this sort leaves out the lines tagged %SCFILES% altogether.
    if (m_private.IsHKDRBackupJob()) return kNextLine;
    m_file.SetBackupSCFilesFlag(true);
    m_private.mItemKind = 0;
    m_private.mItemMetadataText.clear();
  } else if (decoded.tag == "%SFJOBRESULTSFILE%") {
    m_file.SetBackupSCFilesFlag(true);
    // Kind 64 outlasts this line: an untagged item line that follows keeps it, as the last branch
    // resets neither 32 nor 64.
    m_private.mItemKind = 64;
    m_private.mItemMetadataText.clear();
  } else {
    // An untagged item line ends a view of kind 2, 4 or 16, so its path is taken as an item of its
    // own and not as a member.
    if (m_private.mItemKind != 32 && m_private.mItemKind != 64) m_private.mItemKind = 0;
    m_private.mItemMetadataText.clear();
    m_file.mActualPath = entry;
  }
  const Step step = flushBrowseRecords(entry);
  if (step != kGoOn) return step;
  return finishEntry(std::move(entry), decoded.dashLine, decoded.adHoc, decoded.migrationAssistant, decoded.cacheDB,
                     decoded.modeBits, decoded.kind);
}

// Reads the fields by position: 1 is the inode, 2 the device, 3 the change time, 4 the size and 5
// the path. On success `entry` is cut down to the path, so the caller's marker and path checks see
// a file name and not the record. With index V2, a line whose third character is '/' is passed
// over.
ItemOpener::Step ItemOpener::hardLinkLine(std::string& entry, bool& hardLink) {
  if (m_private.mIndexV2Enabled && entry.size() >= 3 && entry[2] == '/') return kNextLine;
  std::vector<std::string> fields;
  parseHCollectLine(entry, fields);
  // Field 5 is read below, so at least six fields are needed. A shorter record is logged and its
  // text goes on unchanged as an ordinary entry, where finishEntry still tests for a leading '/'.
  if (fields.size() < 6) {
    QX_LOG(-1, m_file.mJobId, "Unexpected format of HL record '%s'", entry.c_str());
    hardLink = false;
    return kGoOn;
  }
  // Starts from an empty element so that nothing of the previous hard-link line remains in fields
  // this line does not set.
  m_hardLinkElement = HLinkGroupElement();
  m_hardLinkElement.inode = strtoul(fields[1].c_str(), nullptr, 10);
  m_hardLinkElement.device = static_cast<int64_t>(strtoul(fields[2].c_str(), nullptr, 10));
  m_hardLinkElement.ctime = static_cast<int64_t>(strtoul(fields[3].c_str(), nullptr, 10));
  m_hardLinkElement.size = strtoul(fields[4].c_str(), nullptr, 10);
  m_hardLinkElement.path = fields[5];
  entry = fields[5];
  QX_LOG(3, m_file.mJobId, "file name based on HL collect line is '%s'", entry.c_str());
  return kGoOn;
}

// The common end of the line forms that name an item. It leaves the result in m_kind and m_entry,
// which componentGUID, deletedEntry and regularEntry read. Both early returns come before those
// two are set, so they still describe an earlier entry then.
ItemOpener::Step ItemOpener::finishEntry(std::string entry, bool dashLine, bool adHoc, bool migrationAssistant,
                                         bool cacheDB, mode_t modeBits, int kind) {
  const int64_t jobId = m_file.mJobId;
  m_file.mDashLine = dashLine;
  if (dashLine && MerrowFilePrivate::DebugAppleDoubleHook())
    QX_LOG(0, jobId, "File '%s' will backup with AppleDouble data", entry.c_str());
  if (adHoc) {
    m_private.mAdHocItem = true;
    QX_LOG(5, jobId, "Ad-hoc file  %s", entry.c_str());
  } else if (migrationAssistant) {
    m_private.mMigrationAssistantItem = true;
    QX_LOG(5, jobId, "Migration Assistant item [%s]", entry.c_str());
  } else if (cacheDB) {
    QX_LOG(5, jobId, "Top level Cache DB item  [%s]", entry.c_str());
  }
  // An early-stub line names its file in one of its fields: the file name
  // is checked once the line has been taken apart.
  if (!m_storageAreaLine && !earlyStubLines() && entry[0] != '/')
    return malformedLine(entry, "Malformed collect entry '" + entry + "': the item is not an absolute path");

  m_file.mActualPath = entry;
  // Has to come before the GUID steps of deletedEntry and regularEntry, which fill in the GUIDs of
  // this item.
  m_private.ResetFileGUIDs();
  QX_LOG(5, jobId, "file:%s", entry.c_str());
  // The bits are added to the mode, so those already in the stat record stay.
  m_file._statResults.st_mode |= modeBits;
  if (kind == kEntryPseudoMountPoint) {
    if (m_file.m_appType == kPostgresAppType) {
      QX_LOG(0, jobId, "Skip fake mount point %s for Postgres", entry.c_str());
      return kNextLine;
    }
    // From here on a mount point is a pseudo entry told apart by mMountPointItem. The mark matters
    // twice: componentGUID then uses the entry's own path instead of "/", and regularEntry can let
    // the entry through in a snapshot job.
    kind = kEntryPseudo;
    m_private.mMountPointItem = true;
  }
  m_kind = kind;
  m_entry = std::move(entry);
  QX_LOG(5, jobId, "DeletedFlag=[%d] for file '%s', JobResultsFile=[%s]", kind, m_entry.c_str(),
         m_file.mBackupSCFiles ? "YES" : "NO");
  return kGoOn;
}

ItemOpener::Step ItemOpener::malformedLine(const std::string& line, const std::string& error) {
  // A kind-prefixed line of a Salesforce job whose tag is unknown names no
  // item at all: it is passed over.
  if (m_file.m_appType == kSalesforceAppType) {
    // Classification takes the prefix off its argument, and the log line needs the whole text.
    std::string copy = line;
    mode_t bits = 0;
    if (ClassifyCollectEntry(copy, bits) != kEntryPlain) {
      QX_LOG(-1, m_file.mJobId, "Unknown prefix with Salesforce deleted item from collect file:'%s'", line.c_str());
      return kNextLine;
    }
  }
  // Anything else that cannot name an item is a failed item: never resolved
  // against the working directory, never cut short.
  QX_LOG(-1, m_file.mJobId, "%s", error.c_str());
  // No item name could be worked out, so the raw line stands in for it in the failure records.
  m_file._print_name = line;
  m_file.mActualPath = line;
  m_trailingSlash = false;
  return badEntry(EINVAL, "Malformed collect line");
}

// Chooses the path the component GUID is made from and whether the mount list must be searched for
// the volume that holds it. The default is the entry itself with a search; the branches below
// replace the path, turn the search off, or both. Their order counts: a pseudo entry is settled
// first, even in a snapshot job.
ItemOpener::Step ItemOpener::componentGUID(bool deleted) {
  if (!m_private.ShouldGenerateComponentGUID(static_cast<int>(m_file.m_appType), m_file.mBackupSCFiles))
    return kGoOn;
  const int64_t jobId = m_file.mJobId;
  std::string source = m_entry;
  bool searchForVolume = true;
  m_file._print_name = m_entry;
  if (m_kind == kEntryPseudo) {
    // With the search off the GUID is made from this path directly, so plain pseudo entries share
    // the one of "/", while a mount point gets its own. A share recorded by auto-mounting takes
    // precedence over either.
    if (!m_private.mMountPointItem) source = "/";
    searchForVolume = false;
  } else if (m_file.mCatalogBackup || m_file.mMove2TapeBackup) {
    // In a snapshot job the entry is turned from a proxy path into the host path and then into its
    // source volume. If there is no snapshot mapper, or it knows no volume, the entry itself is
    // looked up in the mount list.
    if (SnapFSContentMapper* snap = dynamic_cast<SnapFSContentMapper*>(m_file.mContentMapper)) {
      std::string host;
      snap->MakeHostPathFromProxyPath(m_entry, host);
      QX_LOG(3, jobId, "using path '%s' to find a volume source path", host.c_str());
      const std::string volume = snap->getSourcePathByLocalPath(host.c_str());
      if (volume.empty()) {
        QX_LOG(0, jobId, "The source path '%s' can't be converted to volume path", host.c_str());
      } else {
        source = volume;
        searchForVolume = false;
      }
    }
  } else if (m_private.mItemKind != 0) {
    QX_LOG(10, jobId, deleted ? "No need to search for volume for salesforce deleted item"
                              : "No need to search for volume for salesforce items");
    // Application items do not lie on a volume of their own, so "/" serves for them and no search
    // is made.
    source = "/";
    searchForVolume = false;
  } else if (m_file.mContentMapper != nullptr) {
    // Only a path the mapper translates changes: a job without proxy
    // mappings keeps the collect path.
    std::string proxy;
    if (m_file.mContentMapper->MakeProxyPathFromHostPath(m_entry, proxy) == 0 && !proxy.empty()) {
      source = proxy;
      // The printed name follows the translation, so later messages name the path that was used.
      m_file._print_name = proxy;
    }
  }
  QX_LOG(3, jobId,
         deleted ? "for collect entry '%s' source path for component GUID [%s] | searchForVolume=%s"
                 : "for collect entry '%s' source path for component GUID [%s]|searchForVolume=%s",
         m_entry.c_str(), source.c_str(), searchForVolume ? "True" : "False");
  CWuError error = m_private.GenerateComponentGUID(source, deleted, searchForVolume);
  if (!error.IsError()) return kGoOn;
  // Error 21 skips this one entry; any other error ends the call with result 2.
  if (FXErrorUtil::IsErrNo(error, 21)) {
    QX_LOG(3, jobId, "Auto Mount Share Backup, skip ancestor file [%s]", m_entry.c_str());
    return kNextLine;
  }
  QX_LOG(-1, jobId, "%s, failing backup", error.AsString().c_str());
  snprintf(m_file.mFailureReason, sizeof(m_file.mFailureReason), "%s", error.AsString().c_str());
  m_result = 2;
  return kLeave;
}

// Builds and sends a record for an item without opening a file. The component GUID comes first
// because it needs m_entry as collected; the renaming below works on a copy.
ItemOpener::Step ItemOpener::deletedEntry() {
  Step step = componentGUID(true);
  if (step != kGoOn) return step;
  std::string entry = m_entry;
  // Both the GUID and the disk name are needed for the new form. With the directory /vm/d1/, GUID
  // G and disk D, /vm/d1/a/b.txt becomes \G\D\a\b.txt.
  if (m_file.m_appType == kBackslashPathAppType && !m_private.mVMGUID.empty() && !m_private.mVMDiskName.empty()) {
    FXString::RemoveLeft(entry, m_private.mVMDirectory);
    entry = "\\" + m_private.mVMGUID + "\\" + m_private.mVMDiskName + "\\" + entry;
    FXString::ReplaceAll(entry, "/", "\\");
    QX_LOG(3, m_file.mJobId, "File Header Name changed to [%s]", entry.c_str());
  }
  m_file._print_name = entry;
  // Kept apart from `entry`: in a snapshot job the GUIDs come from the translated path, while the
  // record is sent under the untranslated name.
  std::string guidPath = entry;
  if ((m_file.mCatalogBackup || m_file.mMove2TapeBackup) &&
      dynamic_cast<SnapFSContentMapper*>(m_file.mContentMapper) != nullptr) {
    std::string proxy;
    if (m_file.mContentMapper->MakeProxyPathFromHostPath(entry, proxy) == 0 && !proxy.empty()) guidPath = proxy;
  }
  m_private.GenerateDeletedObjectGUIDs(guidPath);
  // A cut name would record another item as deleted.
  if (entry.size() > kHeaderOnlyNameMax) return nameTooLong(entry);
  return sendDeletedEntry(entry, m_kind);
}

// Drops entries the job does not want, lets the sync and early-stub steps rewrite m_entry, makes
// the component GUID and finally puts the name into the header for openItem. The rewriting must
// come before the GUID, since componentGUID reads m_entry.
ItemOpener::Step ItemOpener::regularEntry() {
  const int64_t jobId = m_file.mJobId;
  // A snapshot job and the later copy to tape each drop the entries meant for the other alone.
  if (m_file.mCatalogBackup && m_kind == kEntryBackupCopyOnly) {
    QX_LOG(5, jobId, "Skip backup copy only file[%s] in snap backup", m_entry.c_str());
    return kNextLine;
  }
  if (m_file.mMove2TapeBackup && m_kind == kEntrySnapOnly) {
    QX_LOG(5, jobId, "Skip snapbackup only file[%s] in snap to tape backup", m_entry.c_str());
    return kNextLine;
  }
  // Snapshot jobs drop pseudo entries other than "/", with one exception for each mode. A cache DB
  // backup keeps /%CACHEDB% and drops even mount points; any other job keeps mount points.
  if ((m_file.mCatalogBackup || m_file.mMove2TapeBackup) && m_kind == kEntryPseudo && m_entry != "/") {
    if (m_private.mCacheDBBackup) {
      if (m_entry != "/%CACHEDB%") {
        QX_LOG(3, jobId, "Skip all FAKE_ITEM files and Mount Paths [%s]", m_entry.c_str());
        return kNextLine;
      }
    } else if (!m_private.mMountPointItem) {
      QX_LOG(3, jobId, "Skip all FAKE_ITEM files [%s]", m_entry.c_str());
      return kNextLine;
    }
  }
  QX_LOG(5, jobId, "file:%s", m_entry.c_str());

  Step step = kGoOn;
  if (m_file.IsTolvSync()) step = syncBackupEntry();
  if (step != kGoOn) return step;
  // Cleared for each entry, so a candidate line from an earlier item cannot be taken for this
  // one's.
  m_file.mStubCandidateLine.clear();
  if (m_file.mTurboMode) step = earlyStubEntry();
  if (step == kGoOn && earlyStubLines() && m_entry[0] != '/')
    return malformedLine(m_entry, "Malformed collect entry '" + m_entry + "': the item is not an absolute path");
  // The storage-area line of a Documentum collect file names no item on a
  // file system: it gets no component GUID.
  if (step == kGoOn && m_file.m_appType == kDocumentumAppType) step = storageAreaLine();
  if (step == kGoOn) step = componentGUID(false);
  if (step != kGoOn) return step;

  // A volume-path line of a SILO job is complete once its parent header is sent: there is no file
  // to open, so the next line follows.
  if (m_file.mSiloJob && m_file.mCurrSiloPath.volumePathLine) {
    if (m_file.HandleSILOParentPath() == 1) return kNextLine;
    QX_LOG(0, jobId, "Failed to backup SILO parent path, Failing the backup..");
    return failPhase("Failed to backup SILO parent path", 0);
  }

  // Set again because the sync and early-stub steps may have replaced m_entry since finishEntry
  // stored it.
  m_file.mActualPath = m_entry;
  m_file._hardLinkColEntry = false;
  m_file.bHardLinkFeatureEnablePerFile = true;
  m_file._hardLinkColEntryForPhonyDir = false;
  // Where hard links are not supported, a hard-link line falls through and is backed up by its
  // path like any other file.
  if (m_file.bHardLinkFeatureSupported && m_hardLink) return hardLinkEntry();
  m_itemPath = m_entry;
  // A name of exactly kHeaderNameMax bytes still fits with its NUL; one byte more fails the item
  // unless the job supports long paths.
  if (!m_file.mSupportLongPath && m_itemPath.size() > kHeaderNameMax) return nameTooLong(m_itemPath);
  setHeaderName(m_file.fileHeader, m_itemPath);
  return kGoOn;
}

// Accepts an entry only if it maps to a different local path and has both GUIDs. The work is done
// on a copy, and m_entry changes just when the entry is accepted; every other way out skips the
// line.
ItemOpener::Step ItemOpener::syncBackupEntry() {
  const int64_t jobId = m_file.mJobId;
  std::string entry = m_entry;
  m_private.ExtractTolvGUID(entry);
  const std::string local = m_file.convertCollectPathToLocalPath(entry.c_str());
  // These must start empty. A getter whose GUID is missing returns an error and leaves its
  // argument alone, so the emptiness tests below stand in for checking the returned errors.
  std::string parent, object;
  m_private.GetParentObjectGUID(parent);
  m_private.GetObjectGUID(object);
  QX_LOG(3, jobId, "TOLV_DRIVE: MappedPath=[%s] CollectPath=[%s], ParentGUID=[%s], PathGUID=[%s]", local.c_str(),
         entry.c_str(), parent.c_str(), object.c_str());
  // An unchanged path means that no mapping applied to it, as happens for a folder above the
  // mapped ones.
  if (local == entry) {
    QX_LOG(0, jobId, "TOLV_DRIVE: MappedPath=[%s] same as LocalPath=[%s], perhaps ancestors, skipping",
           local.c_str(), entry.c_str());
    return kNextLine;
  }
  if (!parent.empty() && !object.empty()) {
    m_private.SetTolvSyncRealPath(local);
    m_entry = entry;
    return kGoOn;
  }
  if (m_private.IsTolvDrivePath(entry)) {
    QX_LOG(0, jobId, "TOLV_DRIVE: Skipping backup of Tolv Drive Folder [%s]", entry.c_str());
    return kNextLine;
  }
  QX_LOG(0, jobId, "TOLV_DRIVE: %s is empty for collect path [%s]", parent.empty() ? "Parent GUID" : "Path GUID",
         entry.c_str());
  return kNextLine;
}

bool ItemOpener::earlyStubLines() const { return m_file.mTurboMode && m_file.mEarlyStubBackup; }

// Acts on the result of CheckEarlyStubCollectLine: 1 goes on as a regular file, 0 is a file to be
// stubbed, and any other value skips the line. In the first case, and in the second without index
// V2, m_entry is replaced by the bare file name.
ItemOpener::Step ItemOpener::earlyStubEntry() {
  const int64_t jobId = m_file.mJobId;
  // Taken back for each entry, so the setting made for one stubbed file does not reach the next;
  // case 0 sets it again.
  itemreader::setEarlyStubBackup(m_file, false);
  if (!m_file.mEarlyStubBackup) return kGoOn;
  QX_LOG(3, jobId, "Going to check EarlyStubBackup for collect entry : %s.", m_entry.c_str());
  std::string fileName;
  std::vector<char> stubData;
  switch (m_file.CheckEarlyStubCollectLine(m_entry, fileName, stubData)) {
    case 1:
      QX_LOG(3, jobId, "[%s] will be backed up as regular file", fileName.c_str());
      m_entry = fileName;
      return kGoOn;
    case 0: {
      QX_LOG(3, jobId, "File=[%s] will be stubbed in stubbing phase, StubDataSize=[%ld]", fileName.c_str(),
             static_cast<long>(stubData.size()));
      // Taken while m_entry is still the full collect entry, because the file name replaces it
      // below.
      m_file.mStubCandidateLine = EscapeListName(m_entry);
      // With index V2 the entry is listed for the stubbing phase and not opened now. Otherwise it
      // goes on as an item together with its stub data.
      if (m_private.mIndexV2Enabled) {
        if (m_file.mStubCandidateFile != nullptr)
          fprintf(m_file.mStubCandidateFile, "%s\n", m_file.mStubCandidateLine.c_str());
        QX_LOG(2, jobId, "Writting [%s] to '%s' file for Stubbing", m_file.mStubCandidateLine.c_str(),
               m_file.mStubCandidatePath.c_str());
        return kNextLine;
      }
      itemreader::setEarlyStubBackup(m_file, true);
      itemreader::setStubData(m_file, stubData);
      m_entry = fileName;
      return kGoOn;
    }
    case 2:
    case -1:
      return kNextLine;
    default:
      QX_LOG(-1, jobId, "Unknown return value, skipping entry");
      return kNextLine;
  }
}
