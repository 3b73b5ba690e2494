// Index metadata of Salesforce items. An object (table) item adds its backup
// type, the counters of its object record and its column list to the item's
// meta list; a file item adds the values of its file record; a customization
// item has its customization record sent at once as a metadata buffer of
// its own. Each takes the metadata text item opening read from the
// collect line.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "qx/index.h"
#include "qx/log.h"
#include "qx/message.h"
#include "qx/strings.h"

namespace {

// Failure code of every builder.
const int kErrorInvalidData = 1627;

// Meta type ids of the entries made here.
const uint32_t INDEXINGDATA_OBJ_BACKUP_TYPE = 0x5AB6128C;
const uint32_t kObjectColumns = 0x7E3201CD;

// A numeric field of a record and the entry it becomes, in entry order.
struct CounterField {
  int field;
  uint32_t metaType;
};
// Object record fields 1, 2, 4 and 3.
const CounterField kObjectCounters[] = {
    {1, 0x62ACF3B1}, {2, 0x6A54FDF0}, {4, 0x226F2BF5}, {3, 0x7FEAF224}};
// File record fields 1 to 3.
const CounterField kFileCounters[] = {{1, 0x4A1F332E}, {2, 0x776B6058}, {3, 0x3AA34A29}};

// A text field of a record (by field and tag) and its entry.
struct TextField {
  int field;
  int tag;
  uint32_t metaType;
};
const TextField kColumnList = {8, 14, kObjectColumns};
const TextField kFileTexts[] = {{4, 4, 0x51535D7D}, {5, 8, 0x1C45593C}};

// The customization message: field 9 holds a 101/70 message whose field 2
// holds a 101/69 message whose field 4 holds the record; the view label
// goes into the IdxDbInfo of the IndexingData in field 1.
const int kCustomizationField = 9, kCustomizationTag = 9;
const int kCustomizationInfoFamily = 101, kCustomizationInfoType = 70;
const int kCustomizationDataField = 2, kCustomizationDataTag = 2;
const int kCustomizationDataFamily = 101, kCustomizationDataType = 69;
const int kCustomizationRecordField = 4, kCustomizationRecordTag = 4;
const int kIndexingDataField = 1, kIndexingDataTag = 1;
const int kDbInfoField = 12, kDbInfoTag = 15;
const int kViewIdField = 2, kViewIdTag = 5;
const char kCustomizationView[] = "SFMETADATAFILE";

CWuError invalidData(const char* format, const std::string& text) {
  return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, kErrorInvalidData, format, text.c_str());
}

// Appends the encoded value of every counter field set in `record`, in
// table order. An encoding that comes out empty stops with its error.
CWuError addCounters(int64_t jobId, const CNMessageBase& record, const CounterField* fields, size_t count,
                     std::list<MerrowFile::MetaData>& list) {
  IndexMetaDataHelper helper;
  for (size_t i = 0; i < count; ++i) {
    int64_t value = 0;
    if (!record.getint64(fields[i].field, -1, value)) continue;
    const std::string encoded = helper.encodeData(fields[i].metaType, &value);
    if (encoded.empty()) {
      QX_LOG(-1, jobId, "Meta type 0x%X of record field %d failed to encode", fields[i].metaType, fields[i].field);
      return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, kErrorInvalidData, "Failed to encodeData of meta type 0x%X",
                                     fields[i].metaType);
    }
    list.push_back(MerrowFile::MetaData(fields[i].metaType, encoded));
  }
  return CWuError::Success();
}

void addText(const CNMessageBase& record, const TextField& field, std::list<MerrowFile::MetaData>& list) {
  std::string value;
  if (record.getstring(field.field, field.tag, value)) list.push_back(MerrowFile::MetaData(field.metaType, value));
}

}  // namespace

CWuError MerrowFilePrivate::PopulateSalesforceObjectMetadata(MerrowFile*, std::list<MerrowFile::MetaData>& list,
                                                             const std::string& text) {
  const int64_t jobId = mBackupFile != nullptr ? mBackupFile->mJobId : 0;
  if (text.empty()) return CWuError::Success();
  std::vector<std::string> parts;
  FXString::Split(text, "||", parts);
  // Backup type, object record and (optionally) the column list.
  if (parts.size() < 2 || parts.size() > 3) {
    QX_LOG(-1, jobId, "Salesforce object metadata [%s] has %zu parts, not 2 or 3", text.c_str(), parts.size());
    return invalidData("Salesforce object metadata [%s] is not a backup type and an object record", text);
  }

  const int32_t backupType = static_cast<int32_t>(std::atoi(parts[0].c_str()));
  QX_LOG(12, jobId, "setting backupType=%s", parts[0].c_str());
  IndexMetaDataHelper helper;
  const std::string encoded = helper.encodeData(INDEXINGDATA_OBJ_BACKUP_TYPE, &backupType);
  if (encoded.empty()) {
    QX_LOG(-1, jobId, "INDEXINGDATA_OBJ_BACKUP_TYPE failed to encode");
    return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, kErrorInvalidData,
                                   "Failed to encodeData INDEXINGDATA_OBJ_BACKUP_TYPE");
  }
  list.push_back(MerrowFile::MetaData(INDEXINGDATA_OBJ_BACKUP_TYPE, encoded));

  // A record that does not decode adds no counters; the column list is
  // still read, and the record's failure is the answer.
  CWuError result;
  IdxMetadata::SfObjectMetadata record;
  if (record.unserialize(parts[1]) != 0) {
    QX_LOG(-1, jobId, "Failed to unserialize TblView metadata [%s]", parts[1].c_str());
    result = invalidData("Failed to unserialize tblview metadata [%s]", parts[1]);
  }
  CWuError counters = addCounters(jobId, record, kObjectCounters, sizeof kObjectCounters / sizeof *kObjectCounters, list);
  if (counters.IsError()) return counters;

  if (parts.size() < 3) {
    QX_LOG(-1, jobId, "Column metadata not passed XML string in collectfile [%s]", text.c_str());
    return result;
  }
  IdxMetadata::SalesforceObjectColumnMetadataList columns;
  if (columns.unserialize(parts[2]) != 0) {
    QX_LOG(-1, jobId, "Failed to unserialize TblView metadata [%s]", parts[2].c_str());
    return invalidData("Failed to unserialize column details for tblview metadata [%s]", parts[2]);
  }
  QX_LOG(10, jobId, "Column metadata list [%s]", parts[2].c_str());
  addText(columns, kColumnList, list);
  return result;
}

CWuError MerrowFilePrivate::PopulateSalesforceFileMetadata(std::list<MerrowFile::MetaData>& list,
                                                           const std::string& text) {
  const int64_t jobId = mBackupFile != nullptr ? mBackupFile->mJobId : 0;
  if (text.empty()) return CWuError::Success();
  IdxMetadata::SfFileMetadata record;
  if (record.unserialize(text) != 0) {
    QX_LOG(-1, jobId, "Failed to unserialize TblView metadata [%s]", text.c_str());
    return invalidData("Failed to unserialize tblview metadata [%s]", text);
  }
  CWuError error = addCounters(jobId, record, kFileCounters, sizeof kFileCounters / sizeof *kFileCounters, list);
  if (error.IsError()) return error;
  for (const TextField& field : kFileTexts) addText(record, field, list);
  return CWuError::Success();
}

CWuError MerrowFilePrivate::SendSalesforceCustomizationMD(MerrowFile* file, std::string text) {
  const int64_t jobId = file != nullptr ? file->mJobId : 0;
  IdxMetadata::SfMdMetadata record;
  if (record.unserialize(text) != 0) {
    QX_LOG(-1, jobId, "Failed to unserialize CustomizationMD [%s]", text.c_str());
    return invalidData("Failed to unserialize Salesforce Customization  metadata [%s]", text);
  }

  IdxMetadata::IdxMetaData message;
  CNMessageBase* info = message.getObjectAccessor(kCustomizationField, kCustomizationTag, kCustomizationInfoFamily,
                                                  kCustomizationInfoType, true);
  CNMessageBase* data = info == nullptr ? nullptr
                                        : info->getObjectAccessor(kCustomizationDataField, kCustomizationDataTag,
                                                                  kCustomizationDataFamily, kCustomizationDataType, true);
  IdxMetadata::IndexingData* indexing =
      message.getObjectAccessor<IdxMetadata::IndexingData>(kIndexingDataField, kIndexingDataTag, true);
  IdxMetadata::IdxDbInfo* dbInfo =
      indexing == nullptr ? nullptr : indexing->getObjectAccessor<IdxMetadata::IdxDbInfo>(kDbInfoField, kDbInfoTag, true);
  if (data == nullptr || dbInfo == nullptr || file == nullptr)
    return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, kErrorInvalidData,
                                   "Failed to populate Salesforce customization metadata for object");
  data->setObjectAccessor(kCustomizationRecordField, kCustomizationRecordTag, record);
  dbInfo->setstring(kViewIdField, kViewIdTag, kCustomizationView);

  QX_LOG(10, jobId, "Sending sfMdDataInfo to Indexing %s", message.serialize().c_str());
  if (file->sendIndexingMetadata(message) != 0)
    return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, kErrorInvalidData,
                                   "Failed to populate Salesforce customization metadata for object");
  return CWuError::Success();
}

int MerrowFile::sendIndexingMetadata(IdxMetadata::IdxMetaData& message) {
  IndexMetaDataHelper helper;
  unsigned length = 0;
  if (helper.getEncodedLength(&message, length) != 0) {
    QX_LOG(1, mJobId, "getEncodedLength for idxMetadata failed");
    return -1;
  }
  if (length == 0) {
    QX_LOG(1, mJobId, "BufferSize is not set. Not sending file tag info");
    return -1;
  }
  unsigned granted = 0;
  char* buffer = AllocateQXArchiveBuffer(length, &granted, false);
  if (buffer == nullptr) {
    QX_LOG(-1, mJobId, "unable to allocate buffer");
    return -1;
  }
  unsigned used = 0;
  // Never encoded past what the pipeline granted.
  if (helper.fillBuffer(&message, buffer, granted < length ? granted : length, used) != 0) {
    QX_LOG(-1, mJobId, "unable to fill indexing buffer");
    FreeQXArchiveBuffer();
    return -1;
  }
  const int status = WriteQXArchiveBuffer(PL_FS_INDEX_METADATA, used, nullptr);
  if (status != 0) {
    setFailureReason(-1, "pipeline error during send buffer %d", status);
    QX_LOG(1, mJobId, "WriteBuffer failed");
    FreeQXArchiveBuffer();
    return -1;
  }
  return 0;
}
