#pragma once
// Split configurations as dispatch reads them: the per-volume groups of
// collect files ("split_config", "Merged_split_config" in the collect
// directory), the restart entries they give, which collect files of a group
// are done, and whether a regular collect file must wait for its group's
// hard-link collect file. Also the SILO-job test of the collect-file names.
//
// A key is "H<n>" for hard-link collect file n and "<n>" for regular collect
// file n; its number is the decimal value without the "H" (0 when it is not
// a number, which matches no collect file).

#include <cstdint>
#include <string>
#include <vector>

#include "HLColStatus.h"
#include "RestartInfo.h"

class EvEvent;
class MerrowBase;
struct plfsBackupArgs;

// The number of a key.
int32_t HLKeyNumber(const std::string& key);

// A hard-link collect file still to be processed.
struct IfHLColFileRemainingToBeProcessed {
  bool operator()(const _HLColStatus& s) const;
};
// The key of hard-link collect file n.
struct IfHardLinkCollectFile {
  explicit IfHardLinkCollectFile(int32_t number) : n(number) {}
  bool operator()(const _HLColStatus& s) const;
  int32_t n;
};
// The key of regular collect file n.
struct IfRegularCollectFile {
  explicit IfRegularCollectFile(int32_t number) : n(number) {}
  bool operator()(const _HLColStatus& s) const;
  int32_t n;
};

// How a configuration file was read.
enum class SplitConfigRead {
  kRead,     // the whole file
  kMissing,  // it cannot be opened: there is no configuration
  kRefused,  // it cannot be used: a range bound is not a whole 32-bit
             // number, a range or the whole file names more than
             // kMaxCollectFiles collect files, or a read failed (the error
             // is logged; the groups read before stay in the map)
};

// Reads a "split_config" file (`merged` false) or a "Merged_split_config"
// file into `groups` (added to, every key with status 0). One group per
// non-empty line, trimmed of blanks and tabs; the volume id is the count of
// non-empty lines up to it. In "split_config", a line with a comma lists
// keys separated by commas; otherwise blank-separated fields: the first is
// a key, and the numbers from the second up to the third (or the second
// alone) are added as regular keys; these two bounds must be whole decimal
// 32-bit numbers (digits after an optional sign), else the file is refused. In "Merged_split_config" every
// blank-separated field is a key. A regular collect file is kept once: a
// later regular key with the number of an earlier one is logged and
// ignored (a hard-link collect file may belong to several groups). `event`
// may be null.
SplitConfigRead ReadSplitConfigFile(EvEvent* event, const std::string& path, HLSplitConfigMap& groups, bool merged);
// ReadSplitConfigFile of a "split_config" file; true when it was read whole.
bool ReadSplitConfigFileMap(EvEvent* event, const std::string& path, HLSplitConfigMap& groups);
// ReadSplitConfigFile of a "Merged_split_config" file; true when it was read
// whole.
bool ReadMergedSplitConfigFileMap(EvEvent* event, const std::string& path, HLSplitConfigMap& groups);

// Appends one fresh restart entry {n, 0, ...} per key of the collect
// directory's "split_config", interleaved over the volumes in ascending
// volume id: the first key of every volume, then the second, and so on. A
// missing file adds nothing; a key whose number is not above 0, or whose
// collect file already has an entry, adds no entry. Returns false, adding
// nothing, when the file is refused (see SplitConfigRead): the job cannot
// know its collect files.
bool PopulateRestartInfoListUsingSplitConfig(EvEvent* event, const std::string& collectDir,
                                             std::vector<RestartInfo_t>& list);

// Marks every key numbered n done (status 1).
void UpdateStatusToCompletedForHLFile(int32_t n, HLSplitConfigMap& groups);
// Hard-link collect file n (or any collect file n) failed: marks its keys
// status 1 and, in each group holding the hard-link key of n, fails the
// restart entries of the group's regular collect files (offset -2, never
// dispatched again); finished entries stay finished. Other groups are left
// alone.
void UpdateStatusToFailForHLFile(int32_t n, HLSplitConfigMap& groups, std::vector<RestartInfo_t>& list);
// The number of regular collect files in the group of hard-link collect
// file n (the group's keys less one); 0 when no group holds it.
int32_t GetTheCountOfRegularCollectFilesForSpecificHLGroup(int32_t n, EvEvent* event, HLSplitConfigMap& groups);
// True when regular collect file n must not be handed out yet: the first
// group holding it still has a hard-link collect file to process. A
// hard-link collect file never waits.
bool ShouldWaitForHardLinkCollectFilesProcessing(int32_t n, HLSplitConfigMap& groups);
// ShouldWaitForHardLinkCollectFilesProcessing on the job driver's
// splitConfigMap; false without a job driver.
bool ProcessingHardLinkCollect(int32_t n, MerrowBase* job);

// Sets the SILO flag of `args` when the application's backup set keeps a
// single-instance SILO. Returns 0, or -1 when the subclient or backup set
// cannot be found or the backup set cannot answer.
int32_t CheckForSiloJob(plfsBackupArgs& args, EvEvent* event);
