#pragma once
// Sort keys of the external line sort: a stub-candidate list sorted by item
// name, and an indexing dump sorted by the quoted name in each line. A caller
// builds one and hands it to BatchSort::init and BatchSort::sort.

#include <string>

#include "qx/files.h"

// Lines of a stub-candidate list: "|<name>:<n>|<a>|<b>".
class BatchSortStubCollect : public BatchSort {
 public:
  // Compares the keys of two lines (NUL-terminated texts) with
  // Sortable::cmpFunc and returns its result.
  int cmpFunc(const void* a, const void* b) override;
  // The key of `line`: cut at its last "|", one leading "|" removed, cut at
  // its last "|" again, then at its last ":". When one of the cuts finds
  // nothing, "Skipping unrecognized entry '%s'" is logged and the text so far
  // is the key. An empty line leaves `name` untouched.
  void GetFileName(const std::string& line, std::string& name);
};

// Lines of an indexing dump, each holding its name in double quotes.
class BatchSortIndexingDump : public BatchSort {
 public:
  int cmpFunc(const void* a, const void* b) override;
  // The key of `line`: the text between its first and last double quote. A
  // line without one is reported on standard output and leaves `name`
  // untouched, as does an empty line.
  void GetFileName(const std::string& line, std::string& name);
};
