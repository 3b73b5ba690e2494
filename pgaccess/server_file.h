#pragma once
// Reading a file that a database server's account, or any other account,
// may have put in place: a lock file beside a server's socket, a server's
// configuration file.

#include <string>

#include "qx/held_folder.h"

// Reads the regular file at `path` into `text`, beneath its folder held:
// never through a link at the name, never waiting on a pipe or device
// there. False, `text` unchanged, when the file cannot be read or is no
// regular file.
inline bool readServerFile(const std::string& path, std::string& text) {
  qx::HeldFolder folder;
  std::string name;
  return folder.holdParentOf(path, name) == 0 && folder.readFile(name, text) == 0;
}
