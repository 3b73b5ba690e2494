#pragma once
// What the two item openers share. A call of MerrowFile::OpenFilesForBackup
// runs the same way whether its collect lines come from a stream
// (ItemOpener) or through the collect-file reader (ReaderItemOpener): the
// call's frame, the start of every pass, the lstat, the directory check, the
// open through the file reader, the lock test, the header-only record of a
// deleted entry, and the record of an item that cannot be opened. The modes
// differ in how an entry is read and taken apart, in what they log when an
// item fails, and in a few rules that each mode's class states where it
// overrides the hooks below.
//
// Every step answers what comes next: the next step of the pass, the next
// line, the end of the call (through endCall, with m_result), or leaving at
// once with m_result (phase failures, which do their own clean-up).

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "KXFileHeader.h"
#include "UserAccess.h"

class IndexingConnection;
class MerrowFile;
class MerrowFilePrivate;
struct subclientFiles;

// Process-wide decisions an opener takes once per process; each mode keeps
// its own.
struct OpeningDecisions {
  bool gpfsFileSetsLoaded = false;  // the GPFS file-set list was loaded
  bool registryChecked = false;     // "dLOCKFIX" was read
  bool lockFix = false;             // a lock-test result of -2 is ignored
};

// Performance counter `index` of the object (MerrowFile::debug_strings).
void startCounter(MerrowFile& file, int index);
void stopCounter(MerrowFile& file, int index);
void cancelCounter(MerrowFile& file, int index);
// Marks a stage for the object's Pacegauge probe when it has one.
void tracePoint(MerrowFile& file, int point, const char* text);
// The item's name in a header: cut to the 1027 characters the field holds
// and terminated.
void setHeaderName(KXFileHeader& header, const std::string& name);

class ItemOpenerBase {
 public:
  ItemOpenerBase(const ItemOpenerBase&) = delete;
  ItemOpenerBase& operator=(const ItemOpenerBase&) = delete;

  // Runs the call; the result of OpenFilesForBackup.
  int run();

 protected:
  enum Step {
    kGoOn,      // the next step of this pass
    kNextLine,  // this pass is over: the next line
    kEnd,       // the call ends with m_result through endCall
    kLeave,     // the call returns m_result at once
  };

  // `index` may be null (no failed-item or deleted-entry record then goes to
  // the index); `decisions` are the mode's process-wide decisions;
  // `lockLogLevel` is the level of the lock-test lines.
  ItemOpenerBase(MerrowFile& file, subclientFiles* files, FILE* failures, IndexingConnection* index,
                 bool skipLockTest, OpeningDecisions& decisions, int lockLogLevel);
  virtual ~ItemOpenerBase() = default;

  // ---- What each mode does its own way ----
  // The pass after beginPass: reads an entry and works on it.
  virtual Step pass() = 0;
  // Clears the mode's state of the entry; the last step of beginPass.
  virtual void clearEntry() = 0;
  // The failure policies of an item whose opendir or open failed.
  virtual Step directoryFailure(int error) = 0;
  virtual Step openFailure(int error) = 0;
  // Prepares the reader context right before the item is opened.
  virtual void beforeOpen() {}
  // Items the mode never lock-tests, besides those of the skip-lock-test
  // argument.
  virtual bool lockTestExempt() const { return false; }
  // The job fails the phase at the first item it cannot back up
  // (object-store migration jobs in reader mode), through failAtItem.
  virtual bool failsAtFirstItem() const { return false; }

  // ---- Call frame (open_item_base.cpp) ----
  void startCall();
  int endCall();
  // Clears the per-item state and the header.
  void beginPass();
  // What a line reader's answer means: 0 the collect file is done (result
  // 1, after ResetComponentGUID with `resetComponentGUID`), negative a read
  // error that fails the phase, positive a line to work on.
  Step lineRead(int read, bool resetComponentGUID);
  // Ends the call with 2 after a phase failure: counter 12 cancelled, the
  // reason (and with `pendingCause` the job's pending cause) set, the reader
  // closed.
  Step failPhase(const char* reason, uint32_t pendingCause);
  // The header-only record of deleted entry `entry` of kind `kind`; the call
  // goes on with the next line unless the record answers otherwise.
  Step sendDeletedEntry(const std::string& entry, int kind);

  // ---- Opening the item (open_item_base.cpp) ----
  // Trace points 3 and 4 around the don't-back-up check.
  Step startOpening();
  // Zeroes the stat data and sets the long-path mode of the reader context.
  void prepareStat();
  // lstat of the mapped name into the stat data under counter 7; `error` is
  // its errno.
  int lstatItem(int& error);
  // A block or character device the job backs up raw (logged so).
  bool rawDevice(mode_t mode);
  // opendir of the mapped name: a directory that can be read is ready.
  Step openDirectory();
  // Opens the item through the file reader.
  Step openReader();
  Step lockTest();
  Step ready();

  // ---- Failures (open_item_base_failures.cpp) ----
  // What an item failure with `error` is called in the results file: the
  // link on the item's path that the reader would not follow, what the item
  // changed into while it was opened, or the error's text.
  std::string failureText(int error) const;
  // The failure reason of the item's failed-item record: the link the reader
  // would not follow, what the item changed into while it was opened, or
  // "error <n> during <call>: <text>".
  void setItemFailureReason(int error, const char* call);
  // The failed-item counts of MerrowFile::mItemCounters.
  static constexpr int kFailedFiles = 0;
  static constexpr int kFailedDirectories = 1;
  // Whether an item failure is recorded (failures file, results, counts).
  bool recorded() const;
  // "<escaped host path>:<errno>" into the failures file (`path` is the
  // item's actual path).
  void failuresFileLine(const std::string& path, int error);
  // "<print name> <reason>" into the job's results file, when both error
  // filters let the error through.
  void resultsLine(const std::string& reason, int error, bool pathFilter);
  // A missing item whose ENOENT the error filter does not report: logged
  // under `name` and passed over.
  bool missingIgnored(int error, const std::string& name);
  // The failed-item count `counter` (0 files, 1 directories) when both
  // filters report the error, and the failures-file line; returns the path
  // filter's answer.
  bool recordFailure(int error, int counter);
  // Records an item lstat failed on (`directory`: the entry named a
  // directory): counts, failures-file line, failure reason, failed-item
  // record. Returns the path filter's answer.
  bool recordStatFailure(int error, bool directory);
  // The failed-item record of the item, under its failure reason (logged
  // when it cannot be sent).
  void sendFailedItem(bool pathFilter);
  // After a recorded lstat failure: a job that does not tolerate errors
  // fails the phase, any other goes on with the next line.
  Step statFailed(int error, bool pathFilter);
  // After a recorded failure: a job that does not tolerate errors fails the
  // phase with `reason` and `pendingCause`, any other goes on with the next
  // line.
  Step failedItem(int error, bool pathFilter, const char* reason, uint32_t pendingCause);
  // After a recorded opendir failure: the phase fails, or the directory,
  // its failed-item record sent, is still ready (described by its header).
  Step directoryFailed(int error, bool pathFilter);
  // After a recorded open failure: the phase fails, or the item is counted,
  // gets its failed-item record and is passed over.
  Step openFailed(int error);
  Step lockFailure(int lock, int error);
  // An entry that cannot become an item (its print name is set): recorded
  // as a failed item like one that cannot be opened.
  Step badEntry(int error, const char* what);
  // The item fails the phase of a job that fails at its first item
  // (failsAtFirstItem): the call ends with 2 at once. Nothing of the item
  // is recorded (no count, failures-file or results line, failure reason,
  // pending cause or failed-item record), and the file reader and counters
  // are left as they are: the phase fails, and the job with it.
  Step failAtItem();

  MerrowFile& m_file;
  MerrowFilePrivate& m_private;
  subclientFiles* m_files;
  FILE* m_failures;
  IndexingConnection* m_index;
  bool m_skipLockTest;
  OpeningDecisions& m_decisions;
  const int m_lockLogLevel;

  int m_result = 0;
  int m_consecutiveFailures = 0;
  // Whom a link on the item's path was refused for by the last lstat,
  // opendir or open of the item; none when no link was refused.
  useraccess::Principal m_refusedLink;
  // What the item had become when its open failed because another item
  // stood at its name by then; empty otherwise.
  std::string m_changedAtOpen;
};
