#pragma once
// The one answer to "may this entry be used": every place that opens,
// makes, holds, reads, locks or removes a name of the store, a setting's
// file or folder, or a pipe of its own asks it, with the entry's status as
// seen without following a link (lstat, or fstat of what was opened).
//
// The rule, for every use:
//   - a symbolic link is never used (but removed: removing a name takes
//     nothing from what it leads to);
//   - the entry is this process's user's (its effective uid): an entry of
//     another account is that account's to change, and is not read,
//     written, held, locked or removed;
//   - a file is a regular file with one name: a second name may stand
//     anywhere, put there by whoever could write where it stands. Its mode
//     is not judged: no other account reaches a name beneath a private
//     folder. A file opened for reading whose name went since (replaced
//     or removed: it has none left) is read as it was when opened;
//   - a folder is one no other account may write (its group's and others'
//     write bits, an access list's mask among them), but for a folder only
//     read through, where nothing is made or changed;
//   - a pipe is a FIFO with one name.

#include <sys/stat.h>

#include <string>

namespace qx {

enum class EntryUse {
  kRead,         // a file read
  kWrite,        // a file written, cut, locked or made (judged on its descriptor)
  kHoldFolder,   // a folder held, made in or written in
  kReadThrough,  // a folder only read through: listed, or a file beneath read
  kPipe,         // a named pipe of its own
  kRemove,       // a name removed, whatever its kind: this user's, a folder no one else may write
};

// Whether the entry of status `st` may be used for `use`: 0, or the -errno
// of its refusal: -ELOOP a symbolic link; -EINVAL a pipe, socket or device
// where a file or folder is wanted (anything but a FIFO for kPipe);
// -EISDIR a folder where a file is wanted; -ENOTDIR a file where a folder
// is wanted; -EPERM an entry of another account; -EMLINK a file or pipe with
// more than one name; -EACCES a folder its group or others may write.
int judgeEntry(const struct stat& st, EntryUse use);

// The user the store is judged for: this process's effective uid as it (or
// the child of a fork) first asked. A process that changes its effective
// user does so before it judges a name (a child starting as another
// account); one that changes it for a moment (an item's access time put
// back as its owner) goes on judging as the store's user.
uid_t storeUser();

// What the entry of status `st` is, as a refusal names it: "a symbolic
// link", "a FIFO", "a file with 2 names", "a folder its group or others may
// write (mode 0775)", "a file", "a folder".
std::string entryDescribed(const struct stat& st);

// What stands at the store's name `path` that a caller is about to replace
// (a rename over it) or remove, judged through the store's door as a file
// the store writes: "" when nothing stands there, or a file of this user's
// with one name; else the refusal naming the entry, its kind and owner
// ("P is a named pipe owned by user nobody (uid 65534): it is not used
// ..."), or what kept it from being looked at. A path outside the store is
// judged by its path, the same way.
std::string replaceRefusal(const std::string& path);

}  // namespace qx
