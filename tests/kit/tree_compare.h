#pragma once
// Test kit: checks the items a backup sent against the source tree they came
// from.

#include <string>
#include <vector>

#include "qx/archive_items.h"

namespace qxtest {

// Compares the contents of `item` (its data records and holes, read with its
// data kept) with the bytes of the file at `path`: "" when they are the
// same, else what differs (a length, or the first offset where they part).
// The file is read in pieces and its own holes are skipped where the file
// system tells them, so a large sparse file costs neither memory nor time.
std::string compareItemWithFile(const qx::ArchiveItem& item, const std::string& path);

// Compares `items` (as read by readItems/readJobItems) with the tree at
// `source`, an absolute path. Every entry of the tree, `source` itself
// included, must come as exactly one item under its own path, ended as
// backed up, with the file's type, mode, owner, group and modification time;
// a regular file also with its size and contents (compareItemWithFile; every
// hole lies within the size), a symbolic link with its target as the
// end text or as its data. Items named outside the tree are ignored.
// Returns the differences, one text each; empty when everything matches.
std::vector<std::string> compareTree(const std::string& source, const std::vector<qx::ArchiveItem>& items);

}  // namespace qxtest
