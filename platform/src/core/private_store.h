#pragma once
// The modes of what the platform makes: in the store (under the root, or
// under a folder platform.ini names for the store's files: JobResultsDirectory,
// LogFilesDirectory, IndexCacheDirectory, IndexLogsCacheDirectory,
// StubCacheRoot) its owner's alone (qx/platform.h kPrivateFolderMode,
// kPrivateFileMode), elsewhere what the caller asks for.

#include <sys/types.h>

#include <string>

namespace qx {

// An account as every refusal of the platform names it: "user NAME (uid N)",
// or "uid N" for one the user database does not know.
std::string account(uid_t uid);

// Whether `path` lies in the store, as it is spelled (a path that climbs
// out of the root through ".." is not under the root).
bool inStore(const std::string& path);

// Whether this thread is judging the root or reading the settings that name
// the store's folders: what it opens meanwhile is reached by its path (the
// store's door, qx/store_door.h, would ask for what is being judged).
bool storeBeingJudged();

// Makes the next use of the store take the root again (a test that mounted
// a file system over it). Tests only, through resetPlatformRootForTests.
void forgetTakenRootForTests();

// This process closed every descriptor it inherited, the store's held
// folders too (a process that detaches from its starter): its next use of
// the store takes the root anew, as a new process does. The numbers held
// are not closed again.
void forgetClosedStore();

// Lets go of the folders beneath the held ones that the store's door kept
// open (qx/store_door.h), closing them with `close` (else their numbers
// are no longer this process's: it closed them itself).
void forgetReachedFolders(bool close);

// The flags a file of the store is opened with besides the caller's: no
// link followed at its name, no waiting on a pipe put there (O_NOFOLLOW |
// O_NONBLOCK | O_NOCTTY); 0 for a path outside the store.
int storeOpenFlags(const std::string& path);

// The mode a folder made at `path` is created with: kPrivateFolderMode in
// the store, `mode` elsewhere.
mode_t folderModeFor(const std::string& path, mode_t mode);

// The mode a file made at `path` is created with: kPrivateFileMode in the
// store, `mode` elsewhere.
mode_t fileModeFor(const std::string& path, mode_t mode);

// For the file or folder at `path` open on `fd`, when `path` lies in the
// store: refuses it, changing nothing, when another account owns it
// (-EPERM: that account may change it whatever its mode), when it is a
// regular file or a folder that is not this user's (-EPERM), a regular file
// with more than one name (-EMLINK: another name may lie outside the store),
// or one its mode opens to the group or others (-EPERM); the log names the
// entry and why. 0 otherwise, elsewhere, and for anything but a regular file
// or a folder of a trusted account (a pipe, /dev/null behind a closed write
// gate).
int keepPrivate(int fd, const std::string& path);

// The folder of the store that `path` lies beneath, as a descriptor held for
// the rest of the process (never closed by the caller) and never looked up
// again by its path: the root's, opened when this process took the root
// (the first call takes it; a worker gets the one its parent holds) and
// judged on that descriptor, or that of a folder platform.ini names for the store's
// files, opened when it was judged by its path and held since, whatever
// its path leads to later. A setting's folder still to be made is made
// then, beneath the folder judged in its place (kPrivateFolderMode), and
// held. `rel` gets the path beneath that folder ("" for the folder itself).
// -EXDEV when `path` lies outside the store; -EPERM when the root (or the
// folder) is refused, the log naming why; another -errno when it cannot be
// opened or made.
int storeFolderOf(const std::string& path, std::string& rel);

// The descriptor of the root this process took and holds (never closed by
// the caller), taking nothing: -1 when it holds none (not taken yet, or
// not there when it was taken to be read).
int heldRootFolder();

}  // namespace qx
