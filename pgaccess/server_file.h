#pragma once
// Reading a file that a database server's account, or any other account,
// may have put in place: a lock file beside a server's socket, a server's
// configuration file, a backup label. That account may also have made it
// of any size (a sparse file of a gigabyte costs it nothing): it is read
// only as far as what is wanted of it.

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "qx/held_folder.h"

// The most read of a server's file: the line wanted at the start of a file
// (a lock file's pid), a backup label, a configuration file.
constexpr size_t kServerLineMost = 4096;
constexpr size_t kServerLabelMost = 16384;
constexpr size_t kServerConfigMost = 1 << 20;

// Reads the regular file at `path` into `text`, beneath its folder held:
// a link at the name (a configuration file kept elsewhere) is followed only
// as far as whoever could have put it there could go (qx/held_folder.h,
// holdParentFollowing), never waiting on a pipe or device there, and at
// most `most` bytes. False, `text` unchanged, when the file cannot be read,
// is no regular file or holds more than `most` bytes; with `why`, the cause
// ("holds more than 1048576 bytes" for the last, who could have put a link
// not followed there).
inline bool readServerFile(const std::string& path, std::string& text, size_t most = kServerConfigMost,
                           std::string* why = nullptr) {
  qx::HeldFolder folder;
  std::string name, refused;
  int rc = folder.holdParentFollowing(path, name, static_cast<uid_t>(-1), &refused);
  if (rc == 0) rc = folder.readFile(name, text, most);
  if (rc != 0 && why != nullptr)
    *why = rc == -EFBIG ? "holds more than " + std::to_string(most) + " bytes"
                        : std::string(strerror(-rc)) + (refused.empty() ? "" : ": " + refused);
  return rc == 0;
}

// The first `most` bytes of the regular file at `path`, read as
// readServerFile reads it: what is wanted is at its start.
inline bool readServerFileStart(const std::string& path, std::string& text, size_t most) {
  qx::HeldFolder folder;
  std::string name;
  return folder.holdParentFollowing(path, name) == 0 && folder.readFile(name, text, most, true) == 0;
}
