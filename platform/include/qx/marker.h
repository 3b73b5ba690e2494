#pragma once
// Debug marker files: fixed names, mostly in /tmp, whose presence alone
// changes what a process does (holds it, fails it, turns an optimisation
// off, keeps its data from the archive). Anyone may create a name in /tmp,
// so every such test goes through markerPresent: only a marker of root or
// of the process's own user counts.

#include <string>

namespace qx {

// True when a marker counts at `path`: lstat finds an entry there that is
// not a symbolic link, is owned by root or by the process's effective user,
// and, unless it is a directory, has no second name (a hard link planted at
// the name would carry the owner of the file it names). The path is never
// followed and nothing is opened; the call costs one lstat.
//
// False when nothing is there (or lstat fails), and for any entry that does
// not count; such an entry is left as it is and logged at level 0 with its
// name and owner, once per name for the life of the process.
bool markerPresent(const char* path);
bool markerPresent(const std::string& path);

// markerPresent for a marker the platform keeps among the store's files (a
// job's own markers): a name of the store is looked at through the store's
// door, from the folder that holds it, not by its path. Not for a process
// between fork and exec (the door takes locks).
bool storeMarkerPresent(const std::string& path);

// Waits while a marker counts at `path`, looking again every `seconds`
// seconds (at least 1). Returns at once when none counts. There is no
// bound: removing the marker is what ends the wait.
void holdWhileMarkerPresent(const char* path, unsigned seconds);

// Forgets which ignored markers were logged, so the next one is logged
// again. Tests only.
void resetMarkerLogForTests();

}  // namespace qx
