#pragma once
// The per-file object's file reader and reader context as item opening uses
// them: the item's lstat and directory test, opening it for reading, the
// lock test, stub answers, and the per-item reader modes.
// Every call goes to the object's mFileReader and mReaderContext and is
// harmless (an error or a "no" answer) when the object has none.

#include <dirent.h>
#include <sys/stat.h>
#include <ctime>

#include <string>
#include <vector>

#include "UserAccess.h"

class KXHSMLowLevelCtx;
class MerrowFile;

namespace itemreader {

// ---- Reader context, set before every item ----
void setTurboMode(MerrowFile& file, bool on);
void setArchiveAndDelete(MerrowFile& file, bool on);
void setSnapMode(MerrowFile& file, bool on);
void setSnapCatalogMode(MerrowFile& file, bool on);
void setLongPathBackup(MerrowFile& file, bool on);
void setEarlyStubBackup(MerrowFile& file, bool on);
void setStubData(MerrowFile& file, const std::vector<char>& data);
// Decides the archiving-layer driver mode once per job.
void initHSM(MerrowFile& file);
// The archiving layer's context of the job (made on first use), or null.
KXHSMLowLevelCtx* hsmContext(MerrowFile& file);

// ---- The item ----
// The reader works on an item beneath its folder, never through a link at
// the item, and follows a folder of the path that is a link only under the
// rule of its folder chain (itemstream/folder_chain.h); paths of any length.
// lstat of `path`; 0, or -1 with errno set.
int lstat(MerrowFile& file, const char* path, struct stat* st);
// Opens a directory (to be closed with closedir_utf); null with errno set.
DIR* opendir(MerrowFile& file, const char* path);
// Puts the item's access time back to `atime` and leaves its modification
// time as it is; 1 put back, 0 nothing to do, -1 with errno set.
int restoreAccessTime(MerrowFile& file, const char* path, time_t atime);
// After lstat, opendir or open failed on a folder of the path that is a link
// the reader does not follow, or on a folder beyond one: the principal it was
// refused for; else none.
useraccess::Principal refusedLink(MerrowFile& file);
// Lets go of the folders the reader keeps open.
void releaseFolders(MerrowFile& file);
// Ends the previous item and prepares `path` for reading; 0, or a negative
// value with errno set when it cannot be opened. The item is opened only
// when it is still the one `st` describes, without waiting on what stands at
// its name.
int open(MerrowFile& file, const char* path, struct stat* st, bool appleDouble, bool resetATime);
// After open failed because the item (or its AppleDouble companion) was
// another by the time it was opened: what it had become ("changed into a
// named pipe while it was opened"); else empty.
std::string changedAtOpen(MerrowFile& file);
// Lock test of the open item: 0 not locked, positive when a mandatory lock
// is held on it, negative (errno set) when the test failed.
int isLocked(MerrowFile& file);
// Closes the current item; harmless when none is open.
void close(MerrowFile& file);
// Whether an item is open for reading (false for stubs, which are served
// from their stub data).
bool isOpen(MerrowFile& file);
// Stub answers of the item opened last.
bool isStub(MerrowFile& file);
std::string stubAppGUID(MerrowFile& file);
unsigned stubAppId(MerrowFile& file);
// The GUID the reader gives an item that turbo mode is about to stub.
void setGUID(MerrowFile& file, const std::string& guid);

}  // namespace itemreader
