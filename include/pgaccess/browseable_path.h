#pragma once
// One entry of the table-level browse index of a database backup: a browse
// path with its index metadata and the few values the index utility and the
// file-system side's browse-item sender read.
//
// A plain value record, copied and moved member by member. Every writer sets
// all of its fields; the numbers start at 0 so that a field a writer forgets
// never carries an indeterminate value.

#include <cstdint>
#include <string>

struct browseablePath_t {
  // The browse path ("/TblView/..." for the catalog entries).
  std::string path;
  // Passed to the index utility; nothing in the library reads it. The file-
  // system side writes 0 for a database browse path and 1 for a Salesforce
  // table view.
  uint32_t attr1 = 0;
  // Serialized index metadata of the entry (or the path again for data-
  // directory entries).
  std::string metadata;
  // Read from the first entry of a list by the browse-item sender: 1 takes
  // the item's attributes from stat of the real path, 0 describes the item
  // as a synthetic directory.
  uint32_t statPath = 0;
  // The file size of the header-only browse record.
  uint64_t itemSize = 0;
  // Passed to the index utility; nothing in the library reads them. The
  // file-system side writes the archive file number into attr4.
  uint32_t attr2 = 0;
  uint32_t attr3 = 0;
  uint32_t attr4 = 0;
};
