// The end of an item: its end record (backed up or failed) with the text
// that completes it, what follows it (failed-item resend, early-stub lists,
// the archive-and-delete list), the failures-file writer, and the report of
// each item to the caller's return-data object.

#include <cstdio>
#include <cstring>
#include <string>

#include "CFileReader.h"
#include "CFileReaderContext.h"
#include "HardLinkManager.h"
#include "ItemPath.h"
#include "KXFileHeader.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "ResultLists.h"
#include "itemstream/stream_support.h"
#include "qx/event.h"
#include "qx/log.h"

namespace {

// The text an end record carries: none, a NUL-terminated text, or a single
// NUL byte (the head of a new hard-link group in the version-2 index).
struct EndPayload {
  bool present = false;
  std::string text;
};

EndPayload endPayload(MerrowFile& f) {
  EndPayload payload;
  bool linkVersionSent = false;
  const bool v2 = f.mPrivate->mIndexV2Enabled;
  if (f.bHardLinkFeatureSupported && f.bHardLinkFeatureEnablePerFile) {
    // In the version-2 index only the members read from a hard-link collect
    // file carry the group's link version GUID (the head: one NUL byte).
    const bool member = v2 && f._hardLinkColEntry;
    if (member && !f.mPrivate->mNewHLGroup) {
      QX_LOG(2, f.mJobId, "Sending HLINK %s -> %s (head vesionGUID)", f.printName().c_str(), f.mHLHeadName.c_str());
      payload = {true, f.mHLHeadName};
      f.mPhonyNamePending = false;
      linkVersionSent = true;
    } else if (member) {
      QX_LOG(2, f.mJobId, "no link version GUID for HLINK Head[%s]", f.printName().c_str());
      payload = {true, std::string()};
    } else if (!v2 && f.mPhonyNamePending) {
      QX_LOG(2, f.mJobId, "++++++++++HLDEBUG BACKUP phony str %s ", f.mHLHeadName.c_str());
      payload = {true, f.mHLHeadName};
      f.mPhonyNamePending = false;
    }
  }
  if (f.fTypeSymlink != 0 && !linkVersionSent) {
    QX_LOG(2, f.mJobId, "sending link target %s -> %s", f.printName().c_str(), f.mSymLinkTarget.c_str());
    payload = {true, f.mSymLinkTarget};
  }
  return payload;
}

// Sends the end record. 0 sent, 1 no buffer, 2 write failure.
int sendEndRecord(MerrowFile& f, uint32_t type) {
  const EndPayload payload = endPayload(f);
  const unsigned length = payload.present ? static_cast<unsigned>(payload.text.size() + 1) : 0;
  StreamProbe(f, 32, "EndOfFileAllocBuffer");
  unsigned granted = 0;
  char* buffer = f.AllocateQXArchiveBuffer(length, &granted, false);
  if (buffer == nullptr || granted < length) {
    if (buffer != nullptr) f.FreeQXArchiveBuffer();
    QX_LOG(-1, f.mJobId, "unable to allocate buffer");
    return 1;
  }
  if (length > 0) std::memcpy(buffer, payload.text.c_str(), length);
  StreamProbe(f, 33, "EndOfFileWriteBuffer");
  const int rc = f.WriteQXArchiveBuffer(type, length, nullptr);
  if (rc != 0) {
    QX_LOG(-1, f.mJobId, "failed to send pipeline buffer for [%s]: %s", f.printName().c_str(),
           f.pipelineFailureCause().c_str());
    SetStreamFailure(f, -1, "pipeline error during send buffer %d", rc);
    f.FreeQXArchiveBuffer();
    f.mFileReader->closeFile();
    return 2;
  }
  return 0;
}

void resendFailedItem(MerrowFile& f) {
  if (!f.mPrivate->mResendFailedInfo) return;
  f.m_headerSent = false;
  QX_LOG(3, f.mJobId, "Resending failed file [%s][%s]", f.printName().c_str(), f.mFailureText.c_str());
  CWuError error = f.sendFailedFileInfo(false, nullptr);
  if (error.IsError())
    QX_LOG(0, f.mJobId, "sendFailedFileInfo:%s:%s", f.printName().c_str(), error.AsString().c_str());
}

void finishEarlyStub(MerrowFile& f, bool backedUp) {
  CFileReaderContext& context = *f.mReaderContext;
  if (!f.mTurboMode || !f.mEarlyStubBackup || f.mStubCandidateFile == nullptr || !context.IsEarlyStubBackup()) return;
  if (backedUp) {
    // The entry was prepared by item opening, already escaped.
    const std::string line = EscapeListName(f.mStubCandidateLine, false) + "\n";
    if (std::fputs(line.c_str(), f.mStubCandidateFile) < 0 || std::fflush(f.mStubCandidateFile) != 0)
      QX_LOG(-1, f.mJobId, "failed to write [%s] to the stub candidate collect [%s]", f.mStubCandidateLine.c_str(),
             f.mStubCandidatePath.c_str());
    else
      QX_LOG(2, f.mJobId, "Written stub candidate entry '%s' to stubCandidate collect [%s].",
             f.mStubCandidateLine.c_str(), f.mStubCandidatePath.c_str());
  } else {
    WriteResultsLine(f.mStoreResults, EscapeListName(f.printName()) + " Stubbing: stubbing skipped.");
  }
  context.SetEarlyStubBackup(false);
}

// The archive-and-delete list: every item backed up is listed for removal;
// a failed item, or a list that cannot be written, fails the phase so that
// nothing is removed that was not backed up. Backed up means sent whole:
// this is reached only once the item's end record went into the pipeline,
// and a dry run (the do-not-send marker) sends nothing, so it lists
// nothing. A header-only record (an item already deleted) backs nothing up
// and lists nothing: were it listed, an item made again under its name
// would be removed without a backup. Nor is a file that changed, or may
// have changed, while it was read listed: its copy may not be what it
// holds, so it stays, named among the job's failures.
int addToDeleteList(MerrowFile& f, bool backedUp) {
  if (!f.mPrivate->mObjectStoreMigration) return 0;
  if (f.mPrivate->mHeaderOnlyRecord && backedUp) return 0;
  if (backedUp && !f.isSendingData()) {
    QX_LOG(2, f.mJobId, "[%s] is not added to the files to delete list: its data was not sent", f.printName().c_str());
    return 0;
  }
  if (backedUp && f.mPrivate->mChangeOverTheRead != nullptr) {
    QX_LOG(1, f.mJobId, "[%s] is not added to the files to delete list: it %s", f.printName().c_str(),
           f.mPrivate->mChangeOverTheRead);
    return 0;
  }
  const bool folder = f.fTypeDirectory != 0;
  const std::string path = !f.mActualPath.empty() ? f.mActualPath : std::string(f.fileHeader.h_filename);
  QX_LOG(0, f.mJobId, "Adding successfully backed up %s [%s] to files to delete list, [%p]", folder ? "Folder" : "File",
         path.c_str(), static_cast<void*>(f.mPrivate->mDeleteListFile));
  if (!backedUp || f.mPrivate->mDeleteListFile == nullptr) return 2;
  if (f.AddToFilesToDeleteAfterBackup(path, folder) != 0) {
    QX_LOG(-1, f.mJobId, "failed to add [%s] to the files to delete list", path.c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int MerrowFile::SendEndOfFileMessage(int ok) {
  if (ok != 1) {
    CWuError error = sendFailedFileInfo(true, nullptr);
    if (error.IsError()) QX_LOG(0, mJobId, "sendFailedFileInfo:%s:%s", printName().c_str(), error.AsString().c_str());
  }
  return SendEndOfFileMessageInternal(ok);
}

int MerrowFile::SendEndOfFileMessageInternal(int ok) {
  QX_LOG(4, mJobId, "'%s' eof=%d", printName().c_str(), ok);
  ResetAppDefVersionGUIDSeedSuffix();
  const bool backedUp = ok == 1;
  if (mSendData) {
    const int rc = sendEndRecord(*this, backedUp ? PL_FS_EOF : PL_FS_EOF_FAILED);
    if (rc != 0) return rc;
  }
  resendFailedItem(*this);
  finishEarlyStub(*this, backedUp);
  if (mSupportLongPath && IsLongPath()) mReaderContext->SetLongPathBackup(false);
  // The delete list still names the item by its collect path; then the name
  // kept for it goes, so nothing sent before the next collect line names
  // another item by it.
  const int listed = addToDeleteList(*this, backedUp);
  mActualPath.clear();
  mPrivate->mChangeOverTheRead = nullptr;
  return listed;
}

int MerrowFile::write_to_file(const char* line, FILE* failures) {
  if (mBackupSCFiles) return 0;
  StreamProbe(*this, 35, "InsideWriteToFile");
  if (bFLRNoFail) return 0;
  mFailuresFlag = true;
  if (failures == nullptr) return 0;
  if (std::fputs(line, failures) < 0) {
    QX_LOG(-1, mJobId, "failed to write [%s] to failures file", line);
    return 1;
  }
  if (std::fputs("\n", failures) < 0 || std::fflush(failures) != 0) {
    QX_LOG(-1, mJobId, "failed to write \\n to failures file");
    return 1;
  }
  return 0;
}

int MerrowFile::SendFilenamesToGUI() {
  StreamProbe(*this, 34, "InsideSendFilesnamesToGUI");
  if (mBackupReturn == nullptr) return 0;
  const bool phony = std::strncmp(fileHeader.h_filename, kHardLinkPhonyNamePrefix,
                                  std::strlen(kHardLinkPhonyNamePrefix)) == 0;
  const std::string name = phony ? mHLRealName : std::string(fileHeader.h_filename);
  mBackupReturn->returnItem(1, name.c_str(), static_cast<int64_t>(fileHeader.h_mtime), fileHeader.h_filesize, 0, 0);
  return 0;
}
