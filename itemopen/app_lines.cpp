// Application lines of a collect file: HBase snapshot items, Salesforce
// views, metadata files, relationships and deleted objects, database
// browse paths, and the Documentum storage area that opens such a
// collect file.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "item_opener.h"
#include "qx/archive.h"
#include "qx/log.h"
#include "qx/message.h"
#include "qx/strings.h"

namespace {

// Browse-record kinds of the first 32-bit field.
const uint32_t kDatabaseBrowsePath = 0;
const uint32_t kSalesforceTableView = 1;

// The kind prefix a deleted Salesforce object keeps in front of its path.
const char* kindPrefix(int kind) {
  switch (kind) {
    case kEntryDeletedFile: return "??d";
    case kEntryDeletedDir: return "??D";
    case kEntryBackupCopyOnly: return "?b?";
    case kEntrySnapOnly: return "?s?";
    case kEntryMarked: return "??R";
    case kEntryPseudo: return "?f?";
    case kEntryPseudoMountPoint: return "?F?";
    default: return "???";
  }
}

// View label of a deleted Salesforce object, by the tag after its prefix.
const char* deletedObjectLabel(const std::string& tag) {
  // "%SFMETADATAFILE%" has no test of its own and takes the last return, as would a tag not listed
  // here.
  if (tag == "%TblView%") return "TBLVIEW";
  if (tag == "%TblViewFile%") return "TBLVIEWFILE";
  if (tag == "%FileView%") return "FILEVIEW";
  return "SFMETADATAFILE";
}

}  // namespace

// Returns kGoOn when entry has been cut down or rebuilt into the name of an item, and kNextLine
// when the line only leaves state for later lines: a relationship, a browse record or an open
// view. The deleted-object test must come before the tests for the view tags, because a deleted
// object carries the same tags and differs only in its kind.
ItemOpener::Step ItemOpener::applicationLine(const DecodedCollectLine& decoded, std::string& entry) {
  const int64_t jobId = m_file.mJobId;
  const std::string& tag = decoded.tag;

  if (tag == "%??HBASESNAP%" || tag == "%??HBASESNAPINCR%") return hbaseLine(decoded, entry);

  if (tag == "%SALESFORCERELATIONSHIPTAG%") {
    // The first relationship line creates the vector, and later ones append to it.
    if (m_private.mRelationshipMetadata == nullptr) {
      m_private.mRelationshipMetadata =
          new std::vector<boost::shared_ptr<IdxMetadata::SalesforceRelationshipMetadata>>();
      QX_LOG(10, jobId, "Allocated RelationshipMetadata vector");
    }
    boost::shared_ptr<IdxMetadata::SalesforceRelationshipMetadata> relationship(
        new IdxMetadata::SalesforceRelationshipMetadata());
    relationship->reset();
    if (relationship->unserialize(entry) != 0) {
      QX_LOG(-1, jobId, "Failed to unserialize SF metadata [%s]", entry.c_str());
      return failPhase("Failed to unserialize Salesforce relationship metadata", 0);
    }
    m_private.mRelationshipMetadata->push_back(relationship);
    return kNextLine;
  }

  if (tag == "%GPDB%") {
    // For "/db/t:x:4096" the path becomes "/db/t" and the size 4096; the middle field is dropped.
    // With a single colon the size stays 0, but the text after the colon is still cut off.
    uint64_t size = 0;
    const size_t colon = entry.find(':');
    if (colon != std::string::npos) {
      const size_t second = entry.find(':', colon + 1);
      if (second != std::string::npos) size = static_cast<uint64_t>(strtoll(entry.c_str() + second + 1, nullptr, 10));
      entry.erase(colon);
    }
    // While this flag is set, flushBrowseRecords returns before it sends anything, so records of
    // successive lines pile up in m_browseRecords.
    m_private.mDBBrowseMode = true;
    addBrowseRecord(entry, kDatabaseBrowsePath, 1, size);
    return kNextLine;
  }

  if (decoded.kind != kEntryPlain) {
    // A deleted Salesforce object: the item is the prefixed path, its view
    // the metadata.
    m_file.mActualPath = std::string(kindPrefix(decoded.kind)) + entry;
    const char* label = deletedObjectLabel(tag);
    QX_LOG(0, jobId, "Salesforce deleted item buffer:'%s'|view:'%s'", m_file.mActualPath.c_str(), label);
    m_private.mItemKind = 32;
    m_file.setErrorsTolerated(true);
    m_private.mItemMetadataText = label;
    // The caller goes on with the prefixed path, the same text as mActualPath.
    entry = m_file.mActualPath;
    return kGoOn;
  }

  if (tag == "%TblViewFile%" || tag == "%SFMETADATAFILE%") {
    // Takes back the tolerance that an earlier deleted-object line may have switched on.
    m_file.setErrorsTolerated(false);
    const bool tableViewFile = tag == "%TblViewFile%";
    m_private.mItemKind = tableViewFile ? 1 : 16;
    // The two tags split at different colons. "/a:b:c" gives path "/a:b" and metadata "c" for
    // "%TblViewFile%", but path "/a" and metadata "b:c" for "%SFMETADATAFILE%".
    const size_t separator = tableViewFile ? entry.rfind(':') : entry.find(':');
    if (separator == std::string::npos) {
      // Without a colon the whole text is the path, and the metadata of an earlier item must not
      // stick to this one.
      m_private.mItemMetadataText.clear();
    } else {
      m_private.mItemMetadataText = entry.substr(separator + 1);
      entry.erase(separator);
    }
    m_file.mActualPath = entry;
    return kGoOn;
  }

  // "%FileView%" and "%TblView%": the lines that follow are the view's
  // members.
  m_file.setErrorsTolerated(false);
  // Kind 4 is what flushBrowseRecords tests to treat the following lines as table view members.
  m_private.mItemKind = tag == "%FileView%" ? 2 : 4;
  m_file.mActualPath = entry;
  return kNextLine;
}

// Splits the line at its last colon into the item path and "~"-separated fields: "/t:a~b~c" leaves
// "/t" in entry and the fields a, b and c. The last colon is used so that earlier ones stay in the
// path. A line without a colon has empty metadata and fails the field count.
ItemOpener::Step ItemOpener::hbaseLine(const DecodedCollectLine& decoded, std::string& entry) {
  const int64_t jobId = m_file.mJobId;
  const bool incremental = decoded.tag == "%??HBASESNAPINCR%";
  QX_LOG(6, jobId, "Hbase snap metadata");
  const size_t colon = entry.rfind(':');
  const std::string metadata = colon == std::string::npos ? std::string() : entry.substr(colon + 1);
  std::vector<std::string> fields;
  FXString::Split(metadata, "~", fields);
  QX_LOG(6, jobId, "Hbase snap metadata [%s]", metadata.c_str());
  m_private.mHBaseSnapIncr = incremental;
  if (colon != std::string::npos) entry.erase(colon);
  // A full snapshot names its version-GUID seed suffix as a third field.
  const size_t needed = incremental ? 2 : 3;
  // This check must stay ahead of the indexing below, which reads two fields, or three for a full
  // snapshot.
  if (fields.size() < needed) {
    QX_LOG(-1, jobId, "Failed to unserialize hbase snap metadata: [%s] has %zu of the %zu fields a %s line needs",
           metadata.c_str(), fields.size(), needed, incremental ? "incremental" : "full snapshot");
    return failPhase("Failed to unserialize hbase snap metadata", 0);
  }
  QX_LOG(6, jobId, "Found meta data");
  m_private.mHBaseItemText1 = fields[0];
  m_private.mHBaseItemText2 = fields[1];
  if (!incremental) m_private.mHBaseSeedSuffix = fields[2];
  QX_LOG(6, jobId, "Buffer [%s] ", entry.c_str());
  return kGoOn;
}

// Only queues the record; flushBrowseRecords sends the queue. The archive file number is taken
// now, at queueing time, and is 0 when there is no archive.
void ItemOpener::addBrowseRecord(const std::string& path, uint32_t kind, uint32_t statPath, uint64_t size) {
  browseablePath_t record;
  record.path = path;
  record.attr1 = kind;
  record.statPath = statPath;
  record.itemSize = size;
  record.attr4 = m_file.mArchive != nullptr ? m_file.mArchive->GetArchiveFileNumber() : 0;
  m_browseRecords.push_back(record);
}

// Handles an entry in one of three ways: a table view member is queued and sent at once, a line
// inside a run of database paths is passed over, and the first line after such a run sends the
// queue before it is handled itself.
ItemOpener::Step ItemOpener::flushBrowseRecords(const std::string& entry) {
  const int64_t jobId = m_file.mJobId;
  if (m_private.mItemKind == 4) {
    addBrowseRecord(entry, kSalesforceTableView, 0, 0);
    CWuError error = m_private.PopulateDBBrowsePaths(m_browseRecords, &m_file, entry);
    // Cleared before the error test, so a failed batch does not stay queued for the next call.
    m_browseRecords.clear();
    if (error.IsError()) {
      QX_LOG(-1, jobId, "Failed populating Salesforce object browse items population [%s]",
             error.AsString().c_str());
      return failPhase("Failed populating Salesforce object browse items", 0);
    }
    return kNextLine;
  }
  if (m_private.mDBBrowseMode) return kNextLine;
  if (m_browseRecords.empty()) return kGoOn;
  // The line after a run of database browse paths: they are sent first.
  m_private.mDBBrowseMode = true;
  m_file._print_name = entry;
  CWuError error = m_private.PopulateDBBrowsePaths(m_browseRecords, &m_file, entry);
  m_browseRecords.clear();
  // Reset ahead of the error test too, so the mode set for the call is off again on either
  // outcome.
  m_private.mDBBrowseMode = false;
  if (error.IsError()) {
    QX_LOG(-1, jobId, "Failed during DB browse items population [%s]", error.AsString().c_str());
    return failPhase("Failed during DB browse items population", 0);
  }
  return kGoOn;
}

// Applies only at offset 0 of the item; at a later offset the check is skipped. At offset 0 the
// first line must have been recognised as a storage-area name, or the phase fails.
ItemOpener::Step ItemOpener::storageAreaLine() {
  if (m_file.fileHeader.h_offset != 0) return kGoOn;
  if (m_storageAreaLine) {
    m_file.m_CurrentSAName = m_entry.substr(1);
    // The line names a storage area and not a file, so no stat values of an earlier item may
    // remain.
    std::memset(&m_file._statResults, 0, sizeof(m_file._statResults));
    QX_LOG(0, m_file.mJobId, "SA name is [%s]", m_file.m_CurrentSAName.c_str());
    m_result = 0;
    return kEnd;
  }
  QX_LOG(0, m_file.mJobId, "Could not get SA name as first line in collect file, Failing the backup..");
  return failPhase("Could not get SA name as first line in collect file", 0);
}
