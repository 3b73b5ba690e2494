#pragma once
// Shared set-up of the item-opening tests: a throwaway platform root with an
// archive file, a job and a results store; a per-file object whose senders
// only record what item opening asked of them; and a runner that opens every
// item of a collect file.

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "MerrowFile.h"
#include "kit.h"
#include "qx/archive.h"
#include "qx/jobmgr.h"
#include "qx/read_stream.h"

namespace qxtest {

constexpr uint64_t kItemJob = 4242;

// A per-file object on the fixture's archive whose header, metadata and
// end-of-file senders record their calls and succeed; everything item
// opening itself does (header-only records, failures file, counts) is real.
class RecordingFile : public MerrowFile {
 public:
  RecordingFile(QXArchive* archive, StoreResults* results);
  int PopulateHeaderEx(subclientFiles* files, FILE* failures, bool failedItem, bool report) override;
  int SendHeader(FILE* failures) override;
  int SendEndOfFileMessage(int ok) override;

  std::vector<int> endsOfFile;  // `ok` of every end-of-file record asked for
};

// One answer of OpenFilesForBackup and the item it left.
struct OpenedItem {
  int result = -1;
  std::string name;    // header name
  std::string mapped;  // path stat'ed and opened
  mode_t type = 0;     // file-type bits of the item's stat data
  bool open = false;   // a reader is open on it
};

class ItemOpeningRoot {
 public:
  ItemOpeningRoot();
  ~ItemOpeningRoot();
  ItemOpeningRoot(const ItemOpeningRoot&) = delete;
  ItemOpeningRoot& operator=(const ItemOpeningRoot&) = delete;

  TempRoot root;
  TempDir tree;
  QXArchive archive;
  uint32_t archiveId = 0;
  StoreResults store;
  QXBkpJobClient job;

  // A per-file object for collect lines, with the job, the results store
  // and errors tolerated or not (also in the error filter).
  std::unique_ptr<RecordingFile> makeFile(bool errorsTolerated);
  // Writes `lines` as collect file `name` under the tree and opens items from
  // it until the call answers something other than 0 (at most `limit`
  // calls). The last answer is the last element.
  std::vector<OpenedItem> openAll(MerrowFile& file, const std::vector<std::string>& lines, FILE* failures = nullptr,
                                  const std::string& name = "collect", int limit = 100);
  // Opens items from an open collect stream until an answer other than 0.
  std::vector<OpenedItem> openAll(MerrowFile& file, qx::ReadStream& collect, FILE* failures, int limit = 100);
  // Writes `lines` (three marker characters, then the item) as a collect
  // file and opens items through a collect-file reader on it until an
  // answer other than 0.
  std::vector<OpenedItem> openAllFromReader(MerrowFile& file, const std::vector<std::string>& lines,
                                            FILE* failures = nullptr);

  // Path under the tree.
  std::string path(const std::string& relative) const { return tree.file(relative); }
  // Creates a file under the tree with the given content.
  void file(const std::string& relative, const std::string& content = "data") const;
  // The lines written to the job's results file so far.
  std::vector<std::string> resultsLines() const;
  // The codes of the job's pending causes, in order ("0x600002B").
  std::vector<std::string> pendingCauses() const;

 private:
  std::string m_resultsPath;
};

// Holds a write lock on a file from another process while it lives.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  pid_t m_child = -1;
  int m_release = -1;
};

// Makes a named socket at `path`.
void makeSocket(const std::string& path);

// The name and mode of one header-only record of an archive file.
struct HeaderOnly {
  std::string name;
  uint64_t mode;
};
// The header-only records (headers of exactly 1160 bytes) of archive file
// `archiveId`, in order.
std::vector<HeaderOnly> headerOnlyRecords(uint32_t archiveId);

// The lines of a failures file (read from its start).
std::vector<std::string> failuresLines(FILE* failures);

}  // namespace qxtest
