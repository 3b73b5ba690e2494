// What the index senders ask of the current item's file reader and its
// context. Without a reader (an object built for something other than file
// items) every item reads as a plain file: not a migrated stub, not in turbo
// mode, no holes, no stub GUIDs, no owner names from a Hadoop reader and no
// file-set mark.

#include "CFileReader.h"
#include "CFileReaderContext.h"
#include "MerrowFile.h"

bool MerrowFile::readerReportsStub() const { return mFileReader && mFileReader->isStub(); }

// Item opening turns the context's turbo mode off for a stub of another
// application or one that cannot be parsed, while the object's own flag
// stays as the job set it: the stub entries follow the context.
bool MerrowFile::readerInTurboMode() const { return mReaderContext && mReaderContext->IsTurboMode(); }

bool MerrowFile::readerFoundHoles() const { return mFileReader && mFileReader->getIsHole(); }

std::string MerrowFile::readerStubGUID() const { return mFileReader ? mFileReader->GetGUID() : std::string(); }

std::string MerrowFile::readerAppGUIDFromStub() const {
  return mFileReader ? mFileReader->GetAppGUIDFromStub() : std::string();
}

std::string MerrowFile::readerUserName() const { return mFileReader ? mFileReader->GetUserName() : std::string(); }

std::string MerrowFile::readerGroupName() const { return mFileReader ? mFileReader->GetGroupName() : std::string(); }

// The mark is cleared once the record went (or failed), so it never
// carries over to the next item.
void MerrowFile::sendReaderFileSet() {
  if (!mFileReader || !mFileReader->IsFileSet()) return;
  SendFileSetInfo();
  mFileReader->SetFileSet(false);
}
