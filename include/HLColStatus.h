#pragma once
// One collect file of a split group: its key ("H4" for a hard-link collect
// file, "4" for a regular one) and whether it has been processed.

#include <cstdint>
#include <deque>
#include <map>
#include <string>

struct _HLColStatus {
  std::string key;
  int32_t status = 0;  // 0 still to be processed, 1 processed
};

// Per-volume groups of collect files: volume id (ascending) to the group's
// collect files in configuration-file order.
typedef std::map<int, std::deque<_HLColStatus>> HLSplitConfigMap;
