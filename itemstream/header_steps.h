#pragma once
// The two halves of header population share this state and these steps.

#include <cstdint>
#include <cstdio>
#include <string>

class MerrowFile;
struct subclientFiles;

// h_platform_flags bit of an item hidden in browse.
constexpr uint64_t kHiddenInBrowse = 0x8000000000ULL;

struct PopulateState {
  subclientFiles* files;   // the job's files, may be null
  FILE* failures;          // the failures file, may be null
  bool asJobResult;        // the caller asks for the job-results mark...
  bool notJobResult;       // ...unless this is set
  std::string guidPath;    // path the GUIDs are made from, when not the header name
};

// The record of an item that fails in header population (its name does not
// fit, its link cannot be read, it cannot be named): a failures-file line
// with `err`, the failed-file count and a results line, unless it is a
// job-results item or one of the product's own files. The caller logs and
// keeps the failure reason.
void ReportItemFailure(MerrowFile& file, PopulateState& state, int err);

// An item whose recorded name does not fit the header fails as an item:
// logged, its failure reason (ENAMETOOLONG) kept, a failures-file line
// written and the failed-file count raised. Returns -1.
int FailItemName(MerrowFile& file, PopulateState& state, const std::string& name);

// Steps from the stat copy to the byte count. 0, -1 (item not sent) or 2.
int PopulateHeaderAttributes(MerrowFile& file, PopulateState& state);
