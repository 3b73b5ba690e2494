#pragma once
// One call of MerrowFile::OpenFilesForBackup: the working state of the call
// and its steps. A call reads collect lines (or takes pseudo items) until one
// yields an item that is ready for the senders, or the source ends, or the
// phase fails. Each pass handles one line:
//
//   beginPass     clears the per-item state and the header
//   readLine      the next line and its collect offset (or a pseudo item)
//   takeLineApart the line's syntax, application lines, browse records
//   deletedEntry  header-only records of deleted entries
//   regularEntry  skips, sync GUIDs, early stubs, SILO volume paths,
//                 hard-link members
//   openItem      name translation, lstat, type check, open, lock test
//
// The steps it shares with the reader-mode opener are those of
// ItemOpenerBase.

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "CollectLine.h"
#include "HCollectFile.h"
#include "item_opener_base.h"
#include "pgaccess/browseable_path.h"
#include "qx/read_stream.h"

// Process-wide decisions of item opening, each taken once per process.
struct ItemOpeningState : OpeningDecisions {
  int retryBackupStat = -1;  // stat retry: -1 not read yet, 0 off, 1 on
};
ItemOpeningState& itemOpeningState();
// Forgets the decisions (also those of the reader-mode opener) and the
// consistency-point switch. Tests only.
void resetItemOpeningStateForTests();

class ItemOpener : public ItemOpenerBase {
 public:
  ItemOpener(MerrowFile& file, subclientFiles* files, qx::ReadStream& collect, FILE* failures,
             IndexingConnection* index, bool skipLockTest, const std::string& item);

 private:
  // ---- Call frame (open_item.cpp) ----
  Step pass() override;
  void clearEntry() override;
  Step readLine(std::string& line);

  // ---- A collect line (open_item.cpp) ----
  Step takeLineApart(const std::string& line);
  Step hardLinkLine(std::string& entry, bool& hardLink);
  // Markers of an entry made by an application line, a view member or a
  // hard-link line, and its kind prefix: sets `m_kind`, the item flags and
  // mActualPath as an item line gets them.
  Step finishEntry(std::string entry, bool dashLine, bool adHoc, bool migrationAssistant, bool cacheDB,
                   mode_t modeBits, int kind);
  Step malformedLine(const std::string& line, const std::string& error);
  Step componentGUID(bool deleted);
  Step deletedEntry();
  Step regularEntry();
  Step syncBackupEntry();
  Step earlyStubEntry();
  // The collect lines are early-stub lines (turbo mode with early stubs).
  bool earlyStubLines() const;
  Step hardLinkEntry();

  // ---- Application lines and pseudo items (app_lines.cpp, pseudo_items.cpp) ----
  Step applicationLine(const DecodedCollectLine& decoded, std::string& entry);
  Step hbaseLine(const DecodedCollectLine& decoded, std::string& entry);
  Step flushBrowseRecords(const std::string& entry);
  Step storageAreaLine();
  void addBrowseRecord(const std::string& path, uint32_t kind, uint32_t statPath, uint64_t size);
  Step nextPseudoItem();
  Step consistencyPointItem();
  Step mountPointItem();

  // ---- Opening the item (open_item_open.cpp) ----
  Step openItem();
  Step translateName();
  Step statItem(int& result, int& error);
  Step pseudoItemStat(int& result, int& error);
  Step directoryItem();
  Step openForReading();
  // Hierarchical storage is set up for every item opened.
  void beforeOpen() override;
  // Items on shares that take no lock test, stubs, and the items of
  // snapshot catalog jobs and of native snapshots are never lock-tested.
  bool lockTestExempt() const override;
  // The item is ready (ready), logged with its local name.
  Step readyToProcess();

  // ---- Failures (open_item_failures.cpp) ----
  Step lstatFailure(int error);
  Step directoryFailure(int error) override;
  Step openFailure(int error) override;
  // A name too long for the header: a failed item (badEntry).
  Step nameTooLong(const std::string& name);

  qx::ReadStream& m_collect;
  std::string m_item;

  // The text the header name is taken from, and the entry being worked on.
  std::string m_itemPath;
  std::string m_entry;
  int m_kind = kEntryPlain;
  bool m_trailingSlash = false;
  // The Documentum storage-area line: the first line of such a collect file.
  bool m_storageAreaLine = false;
  bool m_hardLink = false;
  HLinkGroupElement m_hardLinkElement;
  std::vector<browseablePath_t> m_browseRecords;
};
