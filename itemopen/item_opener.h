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
// Every step answers what comes next: the next step of the pass, the next
// line, the end of the call (through endCall, with m_result), or leaving at
// once with m_result (phase failures, which do their own clean-up).

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "CollectLine.h"
#include "HCollectFile.h"
#include "KXFileHeader.h"
#include "pgaccess/browseable_path.h"

class IndexingConnection;
class MerrowFile;
class MerrowFilePrivate;
struct subclientFiles;

// Process-wide decisions of item opening, each taken once per process.
struct ItemOpeningState {
  int retryBackupStat = -1;        // stat retry: -1 not read yet, 0 off, 1 on
  bool registryChecked = false;    // "dLOCKFIX" was read
  bool lockFix = false;            // a lock-test result of -2 is ignored
  bool gpfsFileSetsLoaded = false; // the GPFS file-set list was loaded
};
ItemOpeningState& itemOpeningState();
// Forgets the decisions (also those of the reader-mode opener) and the
// consistency-point switch. Tests only.
void resetItemOpeningStateForTests();

// Performance counter `index` of the object (MerrowFile::debug_strings).
void startCounter(MerrowFile& file, int index);
void stopCounter(MerrowFile& file, int index);
void cancelCounter(MerrowFile& file, int index);
// Marks a stage for the object's Pacegauge probe when it has one.
void tracePoint(MerrowFile& file, int point, const char* text);
// The item's name in a header: cut to the 1027 characters the field holds
// and terminated.
void setHeaderName(KXFileHeader& header, const std::string& name);

class ItemOpener {
 public:
  ItemOpener(MerrowFile& file, subclientFiles* files, std::ifstream& collect, FILE* failures,
             IndexingConnection* index, bool skipLockTest, const std::string& item);
  ItemOpener(const ItemOpener&) = delete;
  ItemOpener& operator=(const ItemOpener&) = delete;

  // Runs the call; the result of OpenFilesForBackup.
  int run();

 private:
  enum Step {
    kGoOn,      // the next step of this pass
    kNextLine,  // this pass is over: the next line
    kEnd,       // the call ends with m_result through endCall
    kLeave,     // the call returns m_result at once
  };

  // ---- Call frame (open_item.cpp) ----
  void startCall();
  Step pass();
  int endCall();
  void beginPass();
  Step readLine(std::string& line);
  // Ends the call with 2 after a phase failure: counter 12 cancelled, the
  // reason (and with `pendingCause` the job's pending cause) set, the reader
  // closed.
  Step failPhase(const char* reason, uint32_t pendingCause);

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
  Step lockTest();
  Step ready();

  // ---- Failures (open_item_failures.cpp) ----
  // Whether an item failure is recorded (failures file, results, counts).
  bool recorded() const;
  // "<escaped host path>:<errno>" into the failures file (`path` is the
  // item's actual path).
  void failuresFileLine(const std::string& path, int error);
  // "<print name> <reason>" into the job's results file, when both error
  // filters let the error through.
  void resultsLine(const std::string& reason, int error, bool pathFilter);
  Step lstatFailure(int error);
  Step directoryFailure(int error);
  Step openFailure(int error);
  Step lockFailure(int lock, int error);
  // A line that cannot become an item (malformed, or a name too long for
  // the header): recorded as a failed item like one that cannot be opened.
  Step badEntry(int error, const char* what);
  Step nameTooLong(const std::string& name);

  MerrowFile& m_file;
  MerrowFilePrivate& m_private;
  subclientFiles* m_files;
  std::ifstream& m_collect;
  FILE* m_failures;
  IndexingConnection* m_index;
  bool m_skipLockTest;
  std::string m_item;

  int m_result = 0;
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
  int m_consecutiveFailures = 0;
};
