// Sending an item's index metadata: the access list and file-set record
// first, then the meta list, either as index records over a connection (a
// catalog pass writes the index directly) or in-band as one 0x9F pipeline
// buffer; after it the snapshot mount record of a mount path (catalog pass)
// or the item's relationship records (in-band).

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ErrorController.h"
#include "ItemPath.h"
#include "MerrowBase.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "ResultLists.h"
#include "mappers/SnapFSContentMapper.h"
#include "plfsBackupArgs.h"
#include "qx/index.h"
#include "qx/log.h"

namespace {

const unsigned kMetadataBufferType = PL_FS_INDEX_METADATA;
// Application type under which relationship records are indexed.
const int kRelationshipAppType = 134;

// Keeps `text` as the item's failure text and writes the results line and
// (with a failures file) the failures-file line of a metadata failure.
// `savedErrno` is the errno at the failure.
void recordMetadataFailure(MerrowFile& file, FILE* failures, const std::string& text, int savedErrno) {
  // snprintf cuts a long text to the field and still ends it with a terminator. Passing the text
  // through "%s" keeps percent signs in it from being read as formats.
  std::snprintf(file.mFailureReason, sizeof(file.mFailureReason), "%s", text.c_str());
  WriteResultsLine(file.mStoreResults, EscapeListName(file.printName()) + " " + text);
  if (failures != nullptr) {
    // A name "/a/b" with nothing to escape and errno 28 gives the line "/a/b:28". The results line
    // above carries printName() and the text instead.
    std::string line = EscapeListName(file.fileHeader.h_filename);
    line += ":" + std::to_string(savedErrno);
    file.write_to_file(line.c_str(), failures);
  }
}

// An access list that could not be sent: counted, and written to the
// failures and results files, as the error filter decides.
void recordAccessListFailure(MerrowFile& file, FILE* failures, int err) {
  QX_LOG(-1, file.mJobId, "Failed to send ACLs to Indexing for %s.", file.fileHeader.h_filename);
  const std::string name = file.fileHeader.h_filename;
  // Both forms of the filter, by error alone and by name and error, have to agree. They decide the
  // count and the results line; the failures-file line depends just on there being a file.
  const bool reportable = ErrorController::shouldReportError(err) && ErrorController::shouldReportError(name, err);
  if (reportable) ++file.mItemCounters[0];
  if (failures != nullptr) {
    // A copy, because ConvertToHosPath changes the path in place and the item's own path must stay
    // as it is.
    std::string path = file.GetActualPath();
    file.ConvertToHosPath(path);
    const std::string line = EscapeListName(path) + ":" + std::to_string(err);
    file.write_to_file(line.c_str(), failures);
  }
  if (reportable) WriteResultsLine(file.mStoreResults, EscapeListName(file.printName()) + " " + myStrError(err));
}

}  // namespace

// Adds up the encoded lengths in 64 bits so that the sum cannot wrap to a small number. The same
// id and C string go to fillBuffer later, which keeps the computed size and the fill in step.
unsigned MerrowFile::GetMetaBuffSize(IndexMetaDataHelper& helper, const std::list<MetaData>& list) {
  uint64_t size = 0;
  for (const MetaData& entry : list) size += helper.getEncodedLength(entry.id(), entry.value.c_str());
  // A size the pipeline cannot describe is asked for as the largest one,
  // which no buffer grants.
  return size > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(size);
}

// Returns 0, or the helper's first nonzero code. After a failure the buffer is partly filled and
// the caller must give it back unsent.
int MerrowFile::FillBufferFromVectors(IndexMetaDataHelper& helper, char* buffer, const std::list<MetaData>& list,
                                      unsigned bufferSize) {
  // Carries the write position from one fillBuffer call to the next; the helper moves it on.
  unsigned offset = 0;
  size_t remaining = list.size();
  for (const MetaData& entry : list) {
    // Lowered before the call so that the last argument says whether more entries follow: three
    // entries pass 1, 1 and 0.
    --remaining;
    QX_LOG(4, mJobId, "fillBuffer(%lu)", static_cast<unsigned long>(entry.metaType));
    const int rc = helper.fillBuffer(entry.id(), entry.value.c_str(), buffer, bufferSize, offset, remaining != 0 ? 1 : 0);
    if (rc != 0) return rc;
  }
  return 0;
}

// For callers without snapshot differences: with nfsIncrSnapDiff false the NFS snapshot step of
// the meta list is not run.
int MerrowFile::PrepareAndSendMetaData(FILE* failures, IndexingConnection* connection) {
  return PrepareAndSendMetaData(failures, 0, false, connection);
}

// Returns 0 when the metadata was sent or there was none, 1 when the access list fails or the
// buffer cannot be filled, and 2 when allocation, sending or one of the follow-up records fails. A
// null connection selects the in-band way.
int MerrowFile::PrepareAndSendMetaData(FILE* failures, int backupType, bool nfsIncrSnapDiff,
                                       IndexingConnection* connection) {
  MerrowFilePrivate& item = *mPrivate;
  const bool isStub = readerReportsStub();

  // Deleted items are never stubs or hard-link reference files; their
  // stubs' GUIDs are not sent.
  bool skipStubGuid = item.mDeletedItem;
  if (!item.mDeletedItem) {
    // Holds back the stub's GUID alone; the rest of the item's metadata is still built and sent.
    if (fTypeRegular != 0 && isStub && !readerInTurboMode()) {
      QX_LOG(2, mJobId, "Not sending meta-data for %s, perhaps alien stub.", _print_name.c_str());
      skipStubGuid = true;
    }
    QX_LOG(3, mJobId, "TurboModeEnabled:%d bHardLinkFeatureSupported:%d bHardLinkFeatureEnablePerFile:%d _hardLinkColEntry:%d",
           mTurboMode, bHardLinkFeatureSupported, bHardLinkFeatureEnablePerFile, _hardLinkColEntry);
    // A hard link without a collect entry stops here with success, before the access list and the
    // file-set record, so nothing at all is sent for it. The flags tested match those that give
    // such an item a phony name in its signature.
    if (mTurboMode && bHardLinkFeatureSupported && bHardLinkFeatureEnablePerFile && !_hardLinkColEntry &&
        !item.mIndexV2Enabled) {
      QX_LOG(2, mJobId, "Not sending meta-data to HL ref-file");
      return 0;
    }
  }

  if (item.mSendEndUserAccessInfo) {
    int err = 0;
    // A failure ends the item's metadata here: neither the file-set record nor the meta list
    // follows. `err` is filled by the call and goes to the failure lines.
    if (!SendEndUserAccessInfo(err)) {
      recordAccessListFailure(*this, failures, err);
      return 1;
    }
  }

  sendReaderFileSet();

  std::list<MetaData> list;
  FillMetaTypeValueVectors(list, isStub, skipStubGuid, backupType, nfsIncrSnapDiff);
  // Leaving here avoids asking the pipeline for a buffer of 0 bytes. It also passes over the mount
  // record and the relationship records, which follow a list that was sent.
  if (list.empty()) {
    QX_LOG(2, mJobId, "No meta-data to send for %s.", _print_name.c_str());
    return 0;
  }

  const int sent = connection != nullptr ? sendMetaListToIndex(failures, list, connection)
                                         : sendMetaListInBand(failures, list);
  if (sent != 0) return sent;
  // Reached after the whole list went out. The in-band counterpart, the relationship records, is
  // started by sendMetaListInBand itself.
  if (connection != nullptr && mCatalogBackup && item.isMountPath(fileHeader.h_filename))
    return sendSnapMountRecord(failures, connection);
  return 0;
}

// Sends one record per pair and stops at the first failure with 2; the records before it have
// already gone out and are not taken back.
int MerrowFile::sendMetaListToIndex(FILE* failures, const std::list<MetaData>& list, IndexingConnection* connection) {
  for (const MetaData& entry : list) {
    IndexMetaDataStruct record;
    record.magic = INDEX_METADATA_MAGIC;
    record.version = 1;
    record.metaType = entry.id();
    record.reserved = 0;
    // The length counts the bytes of the value without a terminator, matching the data pointer
    // passed below.
    record.length = static_cast<uint32_t>(entry.value.size());
    if (connection->sendMetaDataInfo(record, entry.value.data()) != 0) {
      // Saved before the log call, which may change errno; the failures-file line needs the value
      // from the send. The other failure branches do the same.
      const int savedErrno = errno;
      QX_LOG(-1, mJobId, "Failed to send meta-data '%s' for '%s'", entry.value.c_str(), _print_name.c_str());
      recordMetadataFailure(*this, failures, "Backup: Failed to send meta-data to Indexing. ", savedErrno);
      return 2;
    }
  }
  return 0;
}

// Puts the whole list into one buffer. Returns 1 when the buffer cannot be filled and 2 when the
// pipeline gives no buffer or fails to write, or when the relationship records fail.
int MerrowFile::sendMetaListInBand(FILE* failures, const std::list<MetaData>& list) {
  IndexMetaDataHelper helper;
  const unsigned size = GetMetaBuffSize(helper, list);
  unsigned granted = 0;
  char* buffer = AllocateQXArchiveBuffer(size, &granted, false);
  if (buffer == nullptr) {
    const int savedErrno = errno;
    QX_LOG(-1, mJobId, "Null buffer returned from AllocateDataBuffer(size=%u)", size);
    recordMetadataFailure(*this, failures, "Backup: AllocateDataBuffer failed for meta-data. ", savedErrno);
    return 2;
  }
  // Never encode past what the pipeline granted: a smaller grant makes the
  // fill fail instead.
  const int filled = FillBufferFromVectors(helper, buffer, list, std::min(size, granted));
  if (filled != 0) {
    const int savedErrno = errno;
    QX_LOG(-1, mJobId, "Unable to fill Indexing buffer, rc = %d", filled);
    const char* text = "Backup: Unable to fill Indexing buffer. ";
    setFailureReason(-1, "%s", text);
    recordMetadataFailure(*this, failures, text, savedErrno);
    // The buffer is still held by this method at this point, so it is returned unsent.
    FreeQXArchiveBuffer();
    return 1;
  }
  // Reached after every entry was encoded, so `size` covers the complete list.
  const int status = WriteQXArchiveBuffer(kMetadataBufferType, size, nullptr);
  if (status != 0) {
    const int savedErrno = errno;
    QX_LOG(-1, mJobId, "Error during SendBufer, sendBufferStatus = %d", status);
    const char* text = "Backup: Error during SendBuffer. ";
    setFailureReason(-1, "%s", text);
    recordMetadataFailure(*this, failures, text, savedErrno);
    FreeQXArchiveBuffer();
    return 2;
  }
  // The relationship records follow the buffer on an index connection of their own, and just while
  // a list is waiting.
  if (mPrivate->mRelationshipMetadata != nullptr && !mPrivate->mRelationshipMetadata->empty())
    return sendRelationshipRecords();
  return 0;
}

// Builds one record for a mount path: its archive id, the collect files belonging to that archive,
// the total backup size and the host path. Returns 0 or 2.
int MerrowFile::sendSnapMountRecord(FILE* failures, IndexingConnection* connection) {
  const std::string name = fileHeader.h_filename;
  SnapFSContentMapper* mapper = dynamic_cast<SnapFSContentMapper*>(mContentMapper);
  // The cast also gives null when no mapper is set. Without the mapper there is no archive id to
  // look up, so the item cannot go on.
  if (mapper == nullptr) {
    const int savedErrno = errno;
    QX_LOG(-1, mJobId, "mapper object is not available");
    recordMetadataFailure(*this, failures, "Backup: mapper object is not available.", savedErrno);
    return 2;
  }
  std::string hostPath;
  // A failed or empty conversion falls back to the header name, so the archive lookup and the
  // record still have a path.
  if (mapper->MakeHostPathFromProxyPath(name, hostPath) != 0 || hostPath.empty()) hostPath = name;
  const int64_t archiveId = mapper->getArchiveIDByPath(hostPath.c_str());
  QX_LOG(2, mJobId, "for [%s] archId=%lld", hostPath.c_str(), static_cast<long long>(archiveId));

  IdxMetadata::IdxMetaData message;
  IdxMetadata::FsSnapMountData* record = message.getObjectAccessor<IdxMetadata::FsSnapMountData>(34, 34, true);
  if (record == nullptr) {
    QX_LOG(-1, mJobId, "Failed to allocate index metadata object for '%s'", name.c_str());
    return 2;
  }
  record->setint64(1, 1, archiveId);
  // Looks the map up by value and collects the keys: with 1 and 2 mapped to archive 500 and 3
  // mapped to 501, archive 500 lists "1" and "2". No match leaves the list empty.
  for (const auto& collect : mPrivate->mCollectFileMap)
    if (collect.second == archiveId) record->setliststring(2, 2, std::to_string(collect.first));
  record->setint64(3, 3, mPrivate->mTotalBackupSize);
  record->setstring(4, 4, hostPath);

  QX_LOG(0, mJobId, "Sending FsSnapMountData for [%s] [%s]", name.c_str(), message.serialize().c_str());
  if (connection->sendMetaDataInfo(&message) != 0) {
    const int savedErrno = errno;
    QX_LOG(-1, mJobId, "Failed to send FsSnapMountData meta-data for '%s'", name.c_str());
    recordMetadataFailure(*this, failures, "Backup: Failed to send FsSnapMountData meta-data.", savedErrno);
    return 2;
  }
  return 0;
}

// Opens a connection, announces the archive file, gets the component GUID of "/" and then sends
// one command per relation. Each failure returns 2 and keeps the waiting list; it is deleted after
// the last record has gone out.
int MerrowFile::sendRelationshipRecords() {
  MerrowFilePrivate& item = *mPrivate;
  // A failure here fails the phase; the reason says which part went wrong.
  auto fail = [&](const char* text) {
    std::snprintf(mFailureReason, sizeof(mFailureReason), "Backup: Failed to send relationship meta-data: %s. ", text);
    return 2;
  };
  const plfsBackupArgs* args = item.mBkpArgs;
  if (args == nullptr) {
    QX_LOG(-1, mJobId, "IndexingConnection::initialize failed");
    return fail("no job arguments");
  }

  IndexingConnection connection;
  // strnlen stops at the end of the fixed field, so a token that fills it without a terminator is
  // not read past. The host name below is handled the same way.
  std::string token(args->jobToken, strnlen(args->jobToken, sizeof(args->jobToken)));
  // A token that cannot be parsed does not stop the backup: one made from the job id and three
  // zeros takes its place.
  if (!parseJobToken(token)) {
    const std::string fake = constructJobToken(args->jobId, 0, 0, 0);
    QX_LOG(6, mJobId, "Failed to parse jobToken '%s'. Fake token '%s' is created.", token.c_str(), fake.c_str());
    token = fake;
  }
  const std::string host(args->clientHostName, strnlen(args->clientHostName, sizeof(args->clientHostName)));
  QX_LOG(2, mJobId, "calling IndexingConnection::initialize(%d,%d,%d,%d,%ld,%s,%s,%llu)",
         static_cast<int>(args->hiveMarkId), static_cast<int>(args->appId), kRelationshipAppType, args->backupType,
         static_cast<long>(args->jobId), host.c_str(), item.mHostNamePart2.c_str(), 0ULL);
  if (connection.initialize(static_cast<int>(args->hiveMarkId), static_cast<int>(args->appId), kRelationshipAppType,
                            args->backupType, token, host, item.mHostNamePart2, 0) != 0) {
    QX_LOG(-1, mJobId, "IndexingConnection::initialize failed");
    return fail("IndexingConnection::initialize failed");
  }

  ArchiveFileId_t archiveFile;
  archiveFile.hiveMarkId = args->hiveMarkId;
  archiveFile.aGroupNumber = 0;
  // 0 stands for no archive file, so a missing archive and an archive without a number both end in
  // the failure below.
  archiveFile.aFileNumber = mArchive != nullptr ? mArchive->GetArchiveFileNumber() : 0;
  if (archiveFile.aFileNumber == 0) {
    QX_LOG(-1, mJobId, "ArchiveFile number not available");
    return fail("ArchiveFile number not available");
  }
  QX_LOG(2, mJobId, "sendAfileInfo(hiveMarkId:%d, aGroupNumber:%d, aFileNumber:%d)", archiveFile.hiveMarkId,
         archiveFile.aGroupNumber, archiveFile.aFileNumber);
  if (connection.sendAfileInfo(&archiveFile, false) != 0) {
    QX_LOG(-1, mJobId,
           "call to IndexingConnection::sendAfileInfo(hiveMarkId:%d, aGroupNumber:%d, aFileNumber:%d) failed",
           archiveFile.hiveMarkId, archiveFile.aGroupNumber, archiveFile.aFileNumber);
    return fail("sendAfileInfo failed");
  }

  // Generated and read back once, ahead of the loop, because the GUID of "/" is the same for each
  // record sent below.
  item.mComponentGUIDRequired = true;
  CWuError error = item.GenerateComponentGUID("/", false, false);
  if (error.IsError()) {
    QX_LOG(-1, mJobId, "%s, failing backup", error.AsString().c_str());
    return fail("no component GUID of /");
  }
  std::string componentGUID;
  error = item.GetComponentGUID(componentGUID);
  if (error.IsError()) {
    QX_LOG(-1, mJobId, "Failed to get ComponentGUID<%s>", error.AsString().c_str());
    return fail("no component GUID of /");
  }
  // An empty GUID is a failure here even without an error, whereas FillMetaTypeValueVectors just
  // leaves its pair out; the records below are addressed by it.
  if (componentGUID.empty()) {
    QX_LOG(-1, mJobId, "Failed to get ComponentGUID");
    return fail("no component GUID of /");
  }

  for (const boost::shared_ptr<IdxMetadata::SalesforceRelationshipMetadata>& relation : *item.mRelationshipMetadata) {
    const std::string guid = relation->getstring(1);
    const std::string text = relation->getstring(2, 5);
    QX_LOG(6, mJobId, "Relationship metadata for GUID [%s]", guid.c_str());
    QX_LOG(6, mJobId, "Relationship metadata [%s]", text.c_str());

    IdxMetadata::IdxMetaData metadata;
    IdxMetadata::IndexingData* indexing = metadata.getObjectAccessor<IdxMetadata::IndexingData>(1, 1, true);
    // A null parent accessor gives a null view, so the one test below covers this step too.
    IdxMetadata::IdxDbInfo* view = indexing != nullptr ? indexing->getObjectAccessor<IdxMetadata::IdxDbInfo>(12, 15, true) : nullptr;
    IdxMetadata::SalesforceRelationshipMetadata* record =
        metadata.getObjectAccessor<IdxMetadata::SalesforceRelationshipMetadata>(41, 41, true);
    Indexing::IdxCommand command;
    Indexing::IdxCommandData* data = command.getObjectAccessor<Indexing::IdxCommandData>(2, 2, true);
    if (view == nullptr || record == nullptr || data == nullptr) {
      QX_LOG(-1, mJobId, "Failed to allocate index metadata object for '%s'", guid.c_str());
      return fail("relationship record not made");
    }
    // The same label that FillMetaTypeValueVectors gives to items of kind 4. It goes into the
    // metadata here and into dbInfo below.
    view->setstring(2, 5, "TBLVIEW");
    record->setstring(1, 1, guid);
    record->setstring(2, 5, text);
    command.setint32(1, 1, 0);
    // Attached after the view and the record are filled, so the command has their contents whether
    // it takes a copy or a reference.
    data->setObjectAccessor(3, 3, metadata);
    IdxMetadata::IdxDbInfo dbInfo;
    dbInfo.setstring(3, 9, componentGUID);
    dbInfo.setstring(2, 5, "TBLVIEW");

    QX_LOG(2, mJobId, "Sending IdxCommand <%s> to Indexing", command.serialize().c_str());
    // A failure part way leaves the earlier records sent and returns without backupDone.
    if (connection.sendFileInfoV2(dbInfo, command) != 0) {
      QX_LOG(-1, mJobId, "sendFileInfoV2 failed");
      return fail("sendFileInfoV2 failed");
    }
  }
  // Called when all records have been accepted, and before the list they came from is deleted.
  connection.backupDone(1);
  delete item.mRelationshipMetadata;
  // Nulled along with the delete: sendMetaListInBand tests this pointer, so later calls neither
  // send the records again nor touch freed memory.
  item.mRelationshipMetadata = nullptr;
  return 0;
}
