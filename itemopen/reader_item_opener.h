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

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <boost/shared_ptr.hpp>

class CCollectFileReader;
class MerrowFile;
class MerrowFilePrivate;
struct subclientFiles;

// Process-wide decisions of the reader-mode opener, each taken once per
// process (kept apart from those of the stream opener).
struct ReaderOpeningState {
  bool gpfsFileSetsLoaded = false;  // bLoadGpfsFileSetDone
  bool registryChecked = false;     // "dLOCKFIX" was read
  bool lockFix = false;             // a lock-test result of -2 is ignored
};
ReaderOpeningState& readerOpeningState();

class ReaderItemOpener {
 public:
  ReaderItemOpener(MerrowFile& file, subclientFiles* files, const boost::shared_ptr<CCollectFileReader>& reader,
                   FILE* failures, bool skipLockTest);
  ReaderItemOpener(const ReaderItemOpener&) = delete;
  ReaderItemOpener& operator=(const ReaderItemOpener&) = delete;

  // Runs the call; the result of OpenFilesForBackup.
  int run();

 private:
  enum Step {
    kGoOn,      // the next step of this pass
    kNextLine,  // this pass is over: the next line
    kEnd,       // the call ends with m_result through endCall
    kLeave,     // the call returns m_result at once
  };
  // What the current entry is.
  enum EntryKind { kRegular = 0, kDeleted = 1, kRecursivelyDeleted = 2 };

  // ---- Call frame (open_item_reader.cpp) ----
  void startCall();
  Step pass();
  int endCall();
  void beginPass();
  Step readEntry(std::string& entry);
  Step snapshotMountPath(std::string& entry);
  Step takeEntry(std::string entry);
  Step componentGUID(const std::string& entry);
  Step deletedEntry(const std::string& entry);
  // Ends the call with 2 after a phase failure: counter 12 cancelled, the
  // reason (and with `pendingCause` the job's pending cause) set, the
  // reader closed.
  Step failPhase(const char* reason, uint32_t pendingCause);
  // Ends the call with 2 in an object-store migration job, leaving nothing
  // behind (no record, reason or pending cause).
  Step failMigration();
  bool migration() const;

  // ---- Opening the item (open_item_reader.cpp) ----
  Step openItem();
  Step directoryItem();
  Step otherItem();
  Step openForReading();
  Step lockTest();
  Step ready();

  // ---- Failures (open_item_reader_failures.cpp) ----
  bool recorded() const;
  // "<escaped host path>:<errno>" into the failures file.
  void failuresFileLine(const std::string& path, int error);
  void resultsLine(const std::string& reason, int error, bool pathFilter);
  Step lstatFailure(int error);
  Step directoryFailure(int error);
  Step openFailure(int error);
  Step lockFailure(int lock, int error);
  // An entry that names no item that can be opened (escapes that decode to
  // a NUL byte, a relative path, a name too long for the header).
  Step badEntry(const std::string& entry, int error, const char* what);

  MerrowFile& m_file;
  MerrowFilePrivate& m_private;
  subclientFiles* m_files;
  boost::shared_ptr<CCollectFileReader> m_reader;
  FILE* m_failures;
  bool m_skipLockTest;

  int m_result = 0;
  int m_kind = kRegular;
  bool m_directory = false;  // the reader marked the entry a directory
  int m_consecutiveFailures = 0;
};
