#pragma once
// One call of the reader-mode MerrowFile::OpenFilesForBackup: the item
// opener of jobs whose collect files are read through the collect-file
// reader (object-store migration and Solr index database jobs). The reader
// parses each line and itself says what it names (item name, directory,
// deleted, recursively deleted), so this opener has none of the collect-line
// grammar of the stream opener, no name translation and no stub steps. Each
// pass handles one line:
//
//   beginPass   clears the per-item state and the header
//   readEntry   the next line through the reader (or, outside the collect
//               file, the snapshot source mount path once)
//   takeEntry   the entry's name, component GUID and kind
//   openItem    lstat, type check, open, lock test
//
// Object-store migration jobs remove what they backed up once the job is
// done, so any item they cannot back up fails the phase there and then
// rather than being recorded and passed over.
//
// The steps it shares with the stream opener are those of ItemOpenerBase.

#include <string>

#include <boost/shared_ptr.hpp>

#include "item_opener_base.h"

class CCollectFileReader;

// Process-wide decisions of the reader-mode opener, each taken once per
// process (kept apart from those of the stream opener).
struct ReaderOpeningState : OpeningDecisions {};
ReaderOpeningState& readerOpeningState();

class ReaderItemOpener : public ItemOpenerBase {
 public:
  ReaderItemOpener(MerrowFile& file, subclientFiles* files, const boost::shared_ptr<CCollectFileReader>& reader,
                   FILE* failures, bool skipLockTest);

 private:
  // What the current entry is.
  enum EntryKind { kRegular = 0, kDeleted = 1, kRecursivelyDeleted = 2 };

  // ---- Call frame (open_item_reader.cpp) ----
  Step pass() override;
  void clearEntry() override;
  Step readEntry(std::string& entry);
  Step snapshotMountPath(std::string& entry);
  Step takeEntry(std::string entry);
  Step componentGUID(const std::string& entry);
  // Object-store migration jobs.
  bool failsAtFirstItem() const override;

  // ---- Opening the item (open_item_reader.cpp) ----
  Step openItem();
  Step otherItem();

  // ---- Failures (open_item_reader_failures.cpp) ----
  Step lstatFailure(int error);
  Step directoryFailure(int error) override;
  Step openFailure(int error) override;
  // An entry that names no item that can be opened (escapes that decode to
  // a NUL byte, a relative path, a name too long for the header).
  Step unusableEntry(const std::string& entry, int error, const char* what);

  boost::shared_ptr<CCollectFileReader> m_reader;

  int m_kind = kRegular;
  bool m_directory = false;  // the reader marked the entry a directory
};
