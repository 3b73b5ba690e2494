#pragma once
// Lines of the delete-after-backup lists ("DeleteTheseFiles_*.qxf"): each
// worker writes one line per item it backed up, and after the job the parent
// reads the lines back and removes the items they name. Both sides use these
// functions, so the item removed is always the item backed up.
//
// A line is the item's path, with "/" appended for a folder, in which '%',
// carriage returns, line feeds and tabs, and blanks at the end of the path,
// are written as '%' and two upper-case hexadecimal digits. A reader drops
// trailing blanks, carriage returns, line feeds and tabs of the line and
// then decodes every '%' followed by two hexadecimal digits, so every path
// survives the trip, including one that holds "%41" literally or ends in a
// blank.
//
// A line of an item other than a folder goes on after its path with a tab
// and what the item was when it was backed up (BackedUpItem):
//   <kind> <inode> <size> <mtime seconds>.<nanoseconds> <ctime seconds>.<nanoseconds>
// with kind "f" regular file, "l" symbolic link, "p" FIFO, "s" socket, "c"
// character device, "b" block device, and then, when the backup knew it,
// the folder that held the item (ItemFolder):
//   ... <folder device> <folder inode>
// followed, for a folder the backup reached through a link that another
// user than root and its own could have put in place, by those it was judged
// for, whose walk it was, each once, in order:
//   ... user <uid>     a user
//   ... group <gid>    a member of a group
//   ... anyone         any user
// and last, for an item whose times cannot tell it from a rewrite right
// after its backup (BackedUpItem::recent), the word "recent".
// A folder's line may go on after its "/" with a tab and the folder that
// held it, "<folder device> <folder inode>" with those whose walk it was
// as above, alone. A path never holds a raw
// tab, so the first tab of a line ends its path. Lines written before the
// state or the folder was listed still read: they name their item without
// what is missing.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "UserAccess.h"

// What an item other than a folder was when it was backed up.
struct BackedUpItem {
  mode_t kind = 0;  // the S_IFMT bits of its mode
  uint64_t inode = 0;
  int64_t size = 0;
  struct timespec mtime = {0, 0};
  struct timespec ctime = {0, 0};
  // The item was modified or changed within the resolution of its time
  // stamps before its read started: a rewrite of the same size right after
  // the read may have left every value above as it is, so no later state
  // shows that it is still what was backed up.
  bool recent = false;

  // The state recorded in a stat record (lstat of the item).
  static BackedUpItem of(const struct stat& st);
  // Whether `now` (an lstat of the item) is still that item unchanged: same
  // kind, inode and size, and the same modification and change times to the
  // nanosecond. Never for a recent item.
  bool matches(const struct stat& now) const;
};

// The folder that held an item when it was backed up, as the path lookup
// of the backup reached it (symbolic links on the way followed).
struct ItemFolder {
  uint64_t device = 0;
  uint64_t inode = 0;
  // Whose walk reached it: the principals of the links on the way (the
  // folder chain's rule), empty when there was none. Only what each of them
  // could remove alone is removed.
  useraccess::Principals walkers;

  static ItemFolder of(const struct stat& st);
  // Whether `now` (a stat of a folder) is that folder.
  bool matches(const struct stat& now) const;
};

// One line of a list, read back.
struct DeleteListEntry {
  std::string path;
  bool folder = false;
  bool hasState = false;  // `state` was listed (never for a folder)
  BackedUpItem state;
  bool hasHolder = false;  // `holder` was listed
  ItemFolder holder;
};

// The line (without its line feed) that names `path`; `folder` appends "/".
// The line carries no state: a reader takes it as an item whose state is not
// known.
std::string encodeDeleteListLine(const std::string& path, bool folder);
// The line (without its line feed) of an item other than a folder, with its
// state when it was backed up; without it when the state's kind is none of
// those above (the item was never stat'ed). With `holder`, the state goes on
// with the folder that held the item (nothing is listed without a state).
std::string encodeDeleteListLine(const std::string& path, const BackedUpItem& state,
                                 const ItemFolder* holder = nullptr);
// The line (without its line feed) of folder `path`, with the folder that
// held it.
std::string encodeDeleteListLine(const std::string& path, const ItemFolder& holder);

// Decodes one line as read from the list (its line feed may still be there).
// Returns true with the item in `entry`: its path (the final "/" of a folder
// removed; the root "/" stays "/"), whether it names a folder, the listed
// state when the line carries a well-formed one, and the listed folder that
// held it when the line carries that in a well-formed form. Returns false
// for a line that is empty once its trailing blanks are dropped, and for a
// line whose path escapes would decode to a NUL byte, which names no path;
// `entry.path` is then empty.
bool decodeDeleteListLine(const std::string& line, DeleteListEntry& entry);
// decodeDeleteListLine without the state.
bool decodeDeleteListLine(const std::string& line, std::string& path, bool& folder);

// The components of a listed path. False for a path that is not absolute,
// names the root, or holds a "." or ".." component: such a path is never
// looked up for deletion.
bool listedPathParts(const std::string& path, std::vector<std::string>& parts);
// Opens the folder that holds listed item `path` by its path, as the backup
// looked it up (symbolic links on the way are followed), and gives the
// item's name in it in `leaf`. Returns the folder's descriptor, or -1 with
// errno (EINVAL for a path listedPathParts refuses).
int openItemFolder(const std::string& path, std::string& leaf);
