#pragma once
// The modes of what the platform makes: under the root its owner's alone
// (qx/platform.h kPrivateFolderMode, kPrivateFileMode), elsewhere what the
// caller asks for.

#include <sys/types.h>

#include <string>

namespace qx {

// An account as every refusal of the platform names it: "user NAME (uid N)",
// or "uid N" for one the user database does not know.
std::string account(uid_t uid);

// The mode a folder made at `path` is created with: kPrivateFolderMode under
// the root, `mode` elsewhere.
mode_t folderModeFor(const std::string& path, mode_t mode);

// The mode a file made at `path` is created with: kPrivateFileMode under the
// root, `mode` elsewhere.
mode_t fileModeFor(const std::string& path, mode_t mode);

// For the file or folder at `path` open on `fd`, when `path` lies under the
// root: takes away what its mode gives the group and others (made before, or
// by a hand other than the platform's), when it is a regular file or a
// folder. Returns 0, or -errno when the mode could not be changed; elsewhere,
// and for anything else, 0 without a change.
int keepPrivate(int fd, const std::string& path);

}  // namespace qx
