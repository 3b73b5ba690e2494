#pragma once
// Checks what a backup archived against the directory tree it came from:
// the items of a job, read back from its archive files (qx/archive_items.h),
// against the names, types, modes, owners, group, sizes, modification times,
// link targets, contents and holes of the tree's entries. Used by the dump
// tool (qxdump --verify) and by the tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qx/archive_check.h"
#include "qx/archive_items.h"

namespace qx {

// Compares the contents of `item` (its data records and holes, read with its
// data kept) with the bytes of the regular file at `path` (absolute): "" when
// they are the same, else what differs (a length, or the first offset where
// they part). The file is reached from "/" a folder at a time and opened
// beneath its folder, never through a link and never waiting (the tree may
// be another account's): a link, a pipe or anything but the file looked at
// standing there is named ("replaced while compared: ..."), never followed
// or waited on. The file is read in pieces and its own holes are skipped
// where the file system tells them, so a large sparse file costs neither
// memory nor time.
std::string compareItemWithFile(const ArchiveItem& item, const std::string& path);

// For tests: `hook` is called with the path of each regular file between
// the look at it and its opening, so a test can change the tree exactly
// there. An empty hook (the default) is never called. Not for concurrent
// comparisons.
void setTreeCompareHookForTests(std::function<void(const std::string& path)> hook);

// Opens the folder `path` names as the top of a tree to compare, for
// reading its entries: the folders on the way reached from "/" (a relative
// path from the working folder's path) as qx::HeldFolder reaches a folder
// (a link on the way is followed only as far as whoever could have put it
// there could go), the folder itself opened without following a link and
// without waiting. Its descriptor, with `physical` the path by which the
// system names the folder (the path the scan named its entries by); or
// -errno, with `atTop` telling whether it was the folder itself that was
// refused (-ELOOP for a link there, -ENOTDIR for anything but a folder)
// rather than the way to it (-ELOOP for a link the rule does not follow,
// -EACCES, -ENOTDIR, -ENOENT, ...).
int openTreeTop(const std::string& path, std::string& physical, bool& atTop);

// Compares items with the tree at `source` (an absolute path) as they come,
// so a job of any size is checked in the memory of its largest record and
// the paths of its items. Every entry of the tree, `source` itself included,
// must come as exactly one item for its own path (ArchiveItem::path: an
// item sent under a GUID name stands for the whole path its metadata
// carries), ended as backed up, with the entry's type, mode, owner, group
// and modification time; a regular file also with its size and contents, a
// symbolic link with its target both as its data and as its end text (each
// that was sent). Each difference is named once: a file of another size is
// not also said to hold other contents, an item not ended as backed up is
// not also said to lack some, and a link is named once whichever of its
// targets differs. The tree is walked as the scan walks it
// (qx/tree_walk.h): the platform root inside it is left out, as the scan
// leaves it out. A socket needs no item: the engine skips sockets. Items
// for paths outside the tree are passed over.
//
// The tree is held by the descriptor of its folder and never looked up by
// its path again: every entry is reached from it, each folder on the way
// opened beneath the one above it without following a link, and looked at
// and opened as compareItemWithFile opens a file. The folders on the way
// to the entry last looked at are kept (a bounded number of them open), so
// that items that come in the order the scan walked cost an open or two
// per folder, whatever the depth. Not copyable.
class TreeComparison {
 public:
  // The tree at `source`, its folder opened as openTreeTop opens it (its
  // entries named under `source` as given). A tree that cannot be opened
  // so is named by finish as one that cannot be walked, and every item in
  // it as naming no entry; one that is not there at all only the latter.
  explicit TreeComparison(const std::string& source);
  // The tree of the folder open on `top` (openTreeTop), which the
  // comparison takes and closes, its entries named under `source`.
  TreeComparison(int top, const std::string& source);
  ~TreeComparison();
  TreeComparison(const TreeComparison&) = delete;
  TreeComparison& operator=(const TreeComparison&) = delete;

  // The contents of a copy of an item as they are read (ArchiveItemReader's
  // contents sink), for copies read without their data: compared with the
  // regular file at its name as they come, a record at a time, in a buffer
  // of fixed size. The file is looked at and opened at the copy's first
  // contents; what was found is kept until the copy is over and given to
  // take() (the copy the item is judged by), takeAgain() or passOver().
  void contents(const ArchiveItem& item, uint64_t offset, const char* bytes, uint64_t length);
  // Checks one item against the entry of its name as the tree holds it now:
  // its contents are those given to contents(), else its data when it was
  // read with its data kept.
  void take(const ArchiveItem& item);
  // Takes one more copy of an item that the job sent again in the run of
  // the copy taken: "sent more than once", when it is named inside the tree.
  void takeAgain(const ArchiveItem& item);
  // A copy that is no finding (one a later run replaced, or one cut short
  // and reported as such): what contents() compared of it is let go.
  void passOver(const ArchiveItem& item);
  // Walks the tree for entries that got no item. Returns every difference
  // found, one text each naming the path and what differs; empty when the
  // items and the tree match. `onEntry`, when given, is told the entries
  // walked so far at each entry (for a progress line).
  std::vector<std::string> finish(const std::function<void(uint64_t entries)>& onEntry = nullptr);
  // Items taken that are named inside the tree.
  uint64_t itemsInTree() const;
  // Sockets of the tree found by finish without an item (as they should be).
  uint64_t socketsSkipped() const;
  // The items and entries the differences found so far name, each once
  // however many kinds of difference it shows.
  uint64_t differingItems() const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// The differences between `items` and the tree at `source` (TreeComparison
// over the items in order).
std::vector<std::string> compareTree(const std::string& source, const std::vector<ArchiveItem>& items);

// Reads the items of every archive file of a job, archive file after
// archive file in catalog order, through one item reader (a process's
// hard-link command counts across the files), handing each item to `onItem`
// as it ends. With `keepData` each item carries its data bytes. What the
// reader finds damaged, and a damaged file (one that cannot be read to its
// end, or a closed one without its close record: qx/archive_check.h), are
// appended to `problems`. False when the catalog cannot be read (nothing is
// read then).
bool readJobArchiveItems(uint64_t jobId, bool keepData, const std::function<void(ArchiveItem&)>& onItem,
                         std::vector<std::string>& problems);

// Reads the items of a job as readJobArchiveItems does, each copy handed to
// `onCopy` with what it is to its item (qx/archive_check.h, CopyVerdict):
// the copy it is judged by, or one replaced by a later run, sent again in
// the same run or cut short. The files are read twice, first only their
// headers. `problems` gets a damaged file, what the item reader finds
// damaged, and, for each copy without an end record that no later run sent
// whole (the judged one too), "pid N: item NAME has no end record". False
// when the catalog cannot be read.
bool readJobItemCopies(uint64_t jobId, bool keepData, const std::function<void(ArchiveItem&, CopyVerdict)>& onCopy,
                       std::vector<std::string>& problems);
// The same, telling `onCounted` how many copies the job's files hold once
// the first reading has learnt them, before the first goes to `onCopy`.
bool readJobItemCopies(uint64_t jobId, bool keepData, const std::function<void(ArchiveItem&, CopyVerdict)>& onCopy,
                       std::vector<std::string>& problems, const std::function<void(uint64_t copies)>& onCounted);

// Reads the items of a job as readJobItemCopies does, keeping no data (but
// a link's target, qx/archive_items.h): the contents of each copy go to
// `onContents` as they are read, in the memory of one record (the item
// reader's contents sink), and the copy then goes to `onCopy` once it is
// over, with what it is to its item. Which copy an item is judged by is
// told only then: a copy's contents come whatever it turns out to be.
bool readJobItemCopiesWithContents(uint64_t jobId, const ArchiveItemReader::ContentsSink& onContents,
                                   const std::function<void(ArchiveItem&, CopyVerdict)>& onCopy,
                                   std::vector<std::string>& problems,
                                   const std::function<void(uint64_t copies)>& onCounted);

// Reads the items of a job once, archive file after archive file as
// readJobItemCopies does, keeping no data: the contents of each copy
// (qx/archive_items.h, ArchiveItemReader::setContentsSink) go to
// `onContents` as they are read, in the memory of one record, with whether
// it is the first copy of its item read (no earlier one was); then the copy
// goes to `onCopy` once it is over, with what it is to its item among the
// copies read so far: kJudged for the copy the item is judged by unless a
// later one replaces it, `again` set when it replaces an earlier copy handed
// out as kJudged (qx/archive_check.h tells which copy an item is judged
// by: the last one called kJudged is). What is kept of each item between
// copies is a fixed few bytes (a digest of its path, its run and whether it
// ended), never its name. `problems` gets what readJobItemCopies gives.
// False when the catalog cannot be read.
typedef std::function<void(const ArchiveItem& item, bool firstCopy, uint64_t offset, const char* bytes,
                           uint64_t length)>
    CopyContentsSink;
bool readJobItemContents(uint64_t jobId, const CopyContentsSink& onContents,
                         const std::function<void(ArchiveItem&, CopyVerdict, bool again)>& onCopy,
                         std::vector<std::string>& problems);

}  // namespace qx
