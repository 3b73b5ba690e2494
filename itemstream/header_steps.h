#pragma once
// The two halves of header population share this state and these steps.

#include <cstdio>
#include <string>

class MerrowFile;
struct subclientFiles;

struct PopulateState {
  subclientFiles* files;   // the job's files, may be null
  FILE* failures;          // the failures file, may be null
  bool asJobResult;        // the caller asks for the job-results mark...
  bool notJobResult;       // ...unless this is set
  std::string guidPath;    // path the GUIDs are made from, when not the header name
};

// An item whose recorded name does not fit the header fails as an item:
// logged, its failure reason (ENAMETOOLONG) kept, a failures-file line
// written and the failed-file count raised. Returns -1.
int FailItemName(MerrowFile& file, PopulateState& state, const std::string& name);

// Steps from the stat copy to the byte count. 0, -1 (item not sent) or 2.
int PopulateHeaderAttributes(MerrowFile& file, PopulateState& state);
