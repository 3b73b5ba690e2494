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
// store: refuses it when another account owns it (-EPERM, and the log names
// the entry and its owner: that account may change it whatever its mode);
// else takes away what its mode gives the group and others (made before, or
// by a hand other than the platform's), when it is a regular file or a
// folder. Returns 0, or -errno when the mode could not be changed; elsewhere,
// and for anything else, 0 without a change.
int keepPrivate(int fd, const std::string& path);

// The folder of the store that `path` lies beneath, as a descriptor held for
// the rest of the process (never closed by the caller): the root's, held
// since this process took the root (the first call takes it), or that of a
// folder platform.ini names for the store's files, held since it was judged.
// `rel` gets the path beneath that folder ("" for the folder itself).
// -EXDEV when `path` lies outside the store; -EPERM when the root (or the
// folder) is refused, the log naming why; another -errno when it cannot be
// opened.
int storeFolderOf(const std::string& path, std::string& rel);

}  // namespace qx
