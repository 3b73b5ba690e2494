// What the index senders ask of the current item's file reader. The object
// holds no file reader until the reader is built (mFileReader stays null),
// so every item reads as a plain file: not a migrated stub, no holes found,
// no stub GUIDs, no owner names from a Hadoop reader and no file-set mark.
// These are the only places the index senders ask the reader; once the
// object holds one, each becomes the reader's answer for the item.

#include "MerrowFile.h"

bool MerrowFile::readerReportsStub() const { return false; }

bool MerrowFile::readerFoundHoles() const { return false; }

std::string MerrowFile::readerStubGUID() const { return std::string(); }

std::string MerrowFile::readerAppGUIDFromStub() const { return std::string(); }

std::string MerrowFile::readerUserName() const { return std::string(); }

std::string MerrowFile::readerGroupName() const { return std::string(); }

void MerrowFile::sendReaderFileSet() {}
