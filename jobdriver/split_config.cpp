// Split configurations in dispatch: reading the per-volume groups, restart
// entries from them, done and failed marking, the hard-link wait, and the
// SILO-job test.

#include "SplitConfig.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "HardLinkManager.h"
#include "MerrowBase.h"
#include "RestartList.h"
#include "plfsBackupArgs.h"
#include "qx/appconfig.h"
#include "qx/event.h"
#include "qx/read_stream.h"
#include "qx/strings.h"

namespace {

// The log of calls made without an event connection.
const EvDebug& logOf(const EvEvent* event) {
  // Gives the readers below one log to write to whether or not a job event came with the call. The
  // fallback is static so that the returned reference stays valid after the function ends.
  static const EvDebug fallback;
  return event != nullptr ? static_cast<const EvDebug&>(*event) : fallback;
}

// An "H" at any position marks a hard-link key, so "H4" is one and "4" is not.
bool isHardLinkKey(const std::string& key) { return key.find('H') != std::string::npos; }

// How a "split_config" line was split.
enum class SplitLine {
  kRead,
  kTooMany,   // its range would take the file past the allowance
  kBadBound,  // a range bound is not a whole 32-bit number
};

// A range bound: a whole decimal number (an optional sign, then digits
// only) that fits 32 bits.
bool rangeBound(const std::string& field, int64_t& value) {
  const size_t digits = (!field.empty() && (field[0] == '-' || field[0] == '+')) ? 1 : 0;
  // The length limit comes before the conversion: a sign and ten digits take 11 characters, so 12
  // leaves room for each 32-bit number while strtoll cannot overflow. The range test below then
  // turns away a value such as 2147483648, which passes the digit test.
  if (field.size() == digits || field.size() > 12 || field.find_first_not_of("0123456789", digits) != std::string::npos)
    return false;
  value = strtoll(field.c_str(), nullptr, 10);
  return value >= INT_MIN && value <= INT_MAX;
}

// Splits a line of the given form into keys. Empty fields (doubled
// separators) are dropped: they name no collect file. A range whose bounds
// are not numbers, or that would take the file past `allowance` keys, is
// not expanded.
SplitLine keysOfSplitLine(const std::string& line, size_t allowance, std::vector<std::string>& keys) {
  // A comma decides the form. "3,5,9" gives its fields as they stand, while "H4 7 9" is a first
  // key and a range, giving H4, 7, 8 and 9. With one bound, "H4 7" gives H4 and 7. The caller
  // counts the keys of a comma line, since the allowance is tested here for ranges alone.
  std::vector<std::string> fields;
  if (line.find(',') != std::string::npos) {
    FXString::Split(line, ",", fields, false);
    keys.insert(keys.end(), fields.begin(), fields.end());
    return SplitLine::kRead;
  }
  FXString::Split(line, " ", fields, false);
  if (fields.empty()) return SplitLine::kRead;
  keys.push_back(fields[0]);
  if (fields.size() < 2) return SplitLine::kRead;
  int64_t from = 0, to = 0;
  if (!rangeBound(fields[1], from)) return SplitLine::kBadBound;
  if (fields.size() < 3)
    to = from;
  else if (!rangeBound(fields[2], to))
    return SplitLine::kBadBound;
  // Tested before the loop, so that a huge range is turned down without building its keys. From 7
  // to 9 the count is 9 - 7 + 1 = 3. A range that runs backwards, such as 9 to 7, passes this test
  // and adds no keys.
  if (to >= from && static_cast<uint64_t>(to - from) + 1 > allowance) return SplitLine::kTooMany;
  // The counter is 64 bits wide, so stepping past an upper bound of 2147483647 does not overflow.
  for (int64_t n = from; n <= to; ++n) keys.push_back(std::to_string(n));
  return SplitLine::kRead;
}

// A merged line holds no ranges: "H4 7 9" gives just H4, 7 and 9, where the unmerged form would
// add 8.
void keysOfMergedLine(const std::string& line, std::vector<std::string>& keys) {
  std::vector<std::string> fields;
  FXString::Split(line, " ", fields, false);
  keys.insert(keys.end(), fields.begin(), fields.end());
}

}  // namespace

// Appends to `groups` under the number of each non-blank line, starting at 1. Nothing is cleared
// first, and a refusal part way leaves the keys of earlier lines in the map, so a caller must not
// use `groups` after kRefused. A missing file has its own result because some callers can go on
// without one.
SplitConfigRead ReadSplitConfigFile(EvEvent* event, const std::string& path, HLSplitConfigMap& groups,
                                    bool merged) {
  const EvDebug& log = logOf(event);
  qx::ReadStream in(path.c_str());
  if (!in.is_open()) {
    log.DebugLvl("ReadSplitConfigFileMap", 2,
                 "+++++++Failed to open  input stream for hMergedSplitConfigName %s ++++++++++.", path.c_str());
    return SplitConfigRead::kMissing;
  }
  // A regular collect file belongs to one group: named again, it would be
  // handed out twice. A hard-link collect file may join several groups.
  std::set<int32_t> listed;
  size_t keyCount = 0;
  int volume = 0;
  std::string line;
  while (std::getline(in, line)) {
    FXString::TrimWhiteSpace(line);
    if (line.empty()) continue;
    ++volume;
    std::vector<std::string> keys;
    SplitLine split = SplitLine::kRead;
    if (merged)
      keysOfMergedLine(line, keys);
    else
      split = keysOfSplitLine(line, kMaxCollectFiles - keyCount, keys);
    if (split == SplitLine::kTooMany) {
      log.Error("ReadSplitConfigFileMap",
                "Split configuration [%s]: line <%d> [%s] names more collect files than a job may have (%d); "
                "the configuration is refused",
                path.c_str(), volume, line.c_str(), static_cast<int>(kMaxCollectFiles));
      return SplitConfigRead::kRefused;
    }
    if (split == SplitLine::kBadBound) {
      // Read as an empty range, the line would drop collect files that exist.
      log.Error("ReadSplitConfigFileMap",
                "Split configuration [%s]: line <%d> [%s] has a range bound that is not a whole 32-bit number; "
                "the configuration is refused",
                path.c_str(), volume, line.c_str());
      return SplitConfigRead::kRefused;
    }
    for (const std::string& key : keys) {
      const int32_t n = HLKeyNumber(key);
      // The order of the tests matters: insert runs for regular keys with a usable number alone,
      // so hard-link keys never enter `listed`. A repeated key is skipped before it is counted,
      // and a line whose keys are all skipped gets no group.
      if (n > 0 && !isHardLinkKey(key) && !listed.insert(n).second) {
        log.Error("ReadSplitConfigFileMap",
                  "Split configuration [%s]: collect file [%s] of volume <%d> is listed before; ignored",
                  path.c_str(), key.c_str(), volume);
        continue;
      }
      // Catches what the range allowance leaves out: the first field of a range line, comma lists
      // and merged lines.
      if (++keyCount > kMaxCollectFiles) {
        log.Error("ReadSplitConfigFileMap",
                  "Split configuration [%s] names more collect files than a job may have (%d); the "
                  "configuration is refused",
                  path.c_str(), static_cast<int>(kMaxCollectFiles));
        return SplitConfigRead::kRefused;
      }
      _HLColStatus status;
      status.key = key;
      status.status = 0;
      groups[volume].push_back(status);
      log.DebugLvl("ReadSplitConfigFileMap", 2, "Volume <%d> collect file <%s> added", volume, key.c_str());
    }
  }
  // getline ends the loop both at the end of the file and on a read error; bad() tells them apart,
  // so a partly read file is not taken for a whole one.
  if (in.bad()) {
    log.Error("ReadSplitConfigFileMap", "Split configuration [%s] could not be read to its end; it is refused",
              path.c_str());
    return SplitConfigRead::kRefused;
  }
  return SplitConfigRead::kRead;
}

// The collect number with its "H" removed: "H4" and "4" both give 4. Text without leading digits
// and values beyond 32 bits give 0, which callers treat as no collect file.
int32_t HLKeyNumber(const std::string& key) {
  std::string digits = key;
  const size_t h = digits.find('H');
  if (h != std::string::npos) digits.erase(h, 1);
  errno = 0;
  long value = strtol(digits.c_str(), nullptr, 10);
  if (errno != 0 || value < INT_MIN || value > INT_MAX) return 0;
  return static_cast<int32_t>(value);
}

// Status 0 means still outstanding. Completion and failure both set it to 1, so either one ends
// the wait.
bool IfHLColFileRemainingToBeProcessed::operator()(const _HLColStatus& s) const {
  return isHardLinkKey(s.key) && s.status == 0;
}

bool IfHardLinkCollectFile::operator()(const _HLColStatus& s) const {
  return isHardLinkKey(s.key) && HLKeyNumber(s.key) == n;
}

bool IfRegularCollectFile::operator()(const _HLColStatus& s) const {
  return !isHardLinkKey(s.key) && HLKeyNumber(s.key) == n;
}

// Missing and refused both come back as false here. A caller that has to tell them apart uses
// ReadSplitConfigFile directly.
bool ReadSplitConfigFileMap(EvEvent* event, const std::string& path, HLSplitConfigMap& groups) {
  return ReadSplitConfigFile(event, path, groups, false) == SplitConfigRead::kRead;
}

bool ReadMergedSplitConfigFileMap(EvEvent* event, const std::string& path, HLSplitConfigMap& groups) {
  return ReadSplitConfigFile(event, path, groups, true) == SplitConfigRead::kRead;
}

// A missing configuration returns true and adds nothing, which lets the caller fall back to
// numbering the collect files itself; only a refused one returns false.
bool PopulateRestartInfoListUsingSplitConfig(EvEvent* event, const std::string& collectDir,
                                             std::vector<RestartInfo_t>& list) {
  const EvDebug& log = logOf(event);
  HLSplitConfigMap groups;
  if (ReadSplitConfigFile(event, HardLinkManager::GenerateCollectSplitConfigFileName(collectDir), groups, false) ==
      SplitConfigRead::kRefused)
    return false;
  // Takes one key from each volume per pass, so the list alternates between volumes: with 1, 2, 3
  // in the first and 4, 5 in the second, the order is 1, 4, 2, 5, 3. Emptied volumes are erased,
  // which ends the loop.
  while (!groups.empty()) {
    for (auto volume = groups.begin(); volume != groups.end();) {
      if (volume->second.empty()) {
        volume = groups.erase(volume);
        continue;
      }
      const std::string key = volume->second.front().key;
      volume->second.pop_front();
      const int32_t n = HLKeyNumber(key);
      log.DebugLvl("PopulateRestartInfoListUsingSplitConfig", 2, "+++HLDEBUG Restart info volume ID =<%d>",
                   volume->first);
      if (n <= 0) {
        // An entry for collect number 0 would tell a worker there is no more work.
        log.Error("PopulateRestartInfoListUsingSplitConfig", "Split configuration key [%s] names no collect file",
                  key.c_str());
      } else if (FindRestartEntry(list, n) != nullptr) {
        log.Error("PopulateRestartInfoListUsingSplitConfig",
                  "Split configuration key [%s] names a collect file already in the restart list; ignored",
                  key.c_str());
      } else {
        RestartInfo_t entry = {n, 0, 0, 0, 0, 0, 0};
        list.push_back(entry);
        log.DebugLvl("PopulateRestartInfoListUsingSplitConfig", 2, "+++HLDEBUG Restart info added for =<%d>", n);
      }
      ++volume;
    }
  }
  return true;
}

// Matches by number in every group, because a hard-link collect file can stand in several and each
// group's wait looks at its own copy of the status.
void UpdateStatusToCompletedForHLFile(int32_t n, HLSplitConfigMap& groups) {
  for (auto& volume : groups)
    for (_HLColStatus& s : volume.second)
      if (HLKeyNumber(s.key) == n) s.status = 1;
}

void UpdateStatusToFailForHLFile(int32_t n, HLSplitConfigMap& groups, std::vector<RestartInfo_t>& list) {
  static const EvDebug log;
  for (auto& volume : groups) {
    std::deque<_HLColStatus>& keys = volume.second;
    for (_HLColStatus& s : keys)
      if (HLKeyNumber(s.key) == n) s.status = 1;
    // Only the group whose hard-link collect file failed gives up its
    // regular collect files; groups of other hard-link files go on.
    if (std::none_of(keys.begin(), keys.end(), IfHardLinkCollectFile(n))) continue;
    for (const _HLColStatus& s : keys) {
      if (isHardLinkKey(s.key)) continue;
      const int32_t member = HLKeyNumber(s.key);
      for (RestartInfo_t& entry : list) {
        // Finished collect files keep their -1. The others get -2, which keeps them from being
        // handed out; ApplyRestartFile ignores that value when it reads a restart file.
        if (entry.collectNum != member || entry.offset == -1) continue;
        entry.offset = -2;
        log.DebugLvl("UpdateStatusToFailForHLFile", 2,
                     "+++HLDEBUG Marking Restart info for collect file %d as failed due to HL collect file failure",
                     member);
      }
    }
  }
}

int32_t GetTheCountOfRegularCollectFilesForSpecificHLGroup(int32_t n, EvEvent*, HLSplitConfigMap& groups) {
  int32_t count = 0;
  for (const auto& volume : groups) {
    const std::deque<_HLColStatus>& keys = volume.second;
    if (std::none_of(keys.begin(), keys.end(), IfHardLinkCollectFile(n))) continue;
    // All keys of the group but one, the hard-link key itself: H4, 7, 8 and 9 give 3, and H4 alone
    // gives 0.
    count = keys.size() < 2 ? 0 : static_cast<int32_t>(keys.size() - 1);
  }
  return count;
}

// A hard-link collect file waits for nothing, so that test covers all groups first. A regular one
// waits while its own group has a hard-link key at status 0: in H4, 7, 8, file 7 waits until H4 is
// finished or failed. A number in no group does not wait.
bool ShouldWaitForHardLinkCollectFilesProcessing(int32_t n, HLSplitConfigMap& groups) {
  for (const auto& volume : groups)
    if (std::any_of(volume.second.begin(), volume.second.end(), IfHardLinkCollectFile(n))) return false;
  for (const auto& volume : groups) {
    const std::deque<_HLColStatus>& keys = volume.second;
    if (std::none_of(keys.begin(), keys.end(), IfRegularCollectFile(n))) continue;
    return std::any_of(keys.begin(), keys.end(), IfHLColFileRemainingToBeProcessed());
  }
  return false;
}

bool ProcessingHardLinkCollect(int32_t n, MerrowBase* job) {
  return job != nullptr && ShouldWaitForHardLinkCollectFilesProcessing(n, job->splitConfigMap);
}

// Returns 0 once the question is settled and -1 when the settings cannot be read. The answer
// itself goes into args.siloJob, which is set to 1 or left as the caller had it.
int32_t CheckForSiloJob(plfsBackupArgs& args, EvEvent* event) {
  const EvDebug& log = logOf(event);
  ApplicationId application(args.hiveMarkId, args.appId);
  if (application.getSubclient() == nullptr) {
    log.Error("CheckForSiloJob", "getSubclient() could not get the SubClient Information - Giving up.");
    // Kept at the error level: the application's settings give why (which
    // file lacks its [Subclient] or backup set, or cannot be read); the line
    // above alone does not tell a person what to change.
    if (*application.getErrorString() != '\0') log.Error("CheckForSiloJob", "%s", application.getErrorString());
    return -1;
  }
  BackupSet* backupSet = application.getBackupSet();
  if (backupSet == nullptr) {
    log.Error("CheckForSiloJob", "getBackupSet() could not get the BackupSet Information - Giving up.");
    if (*application.getErrorString() != '\0') log.Error("CheckForSiloJob", "%s", application.getErrorString());
    return -1;
  }
  // These application types are settled without asking the backup set, so siloJob stays untouched
  // for them.
  switch (application.getAppType()) {
    case 5: case 22: case 61: case 62: case 77: case 80: case 103: case 104: case 126: case 128: case 135:
      return 0;
    default:
      break;
  }
  bool silo = false;
  // For other types `silo` stays false, and the result is 0 with no change to the arguments.
  if (IsUnixFsBackupSetType(application.getAppType())) {
    const int error = backupSet->hasSingleInstanceSilo(silo);
    if (error != 0) {
      log.Error("CheckForSiloJob", "Error [%d] returned for check hasSingleInstanceSilo.", error);
      return -1;
    }
  }
  if (silo) args.siloJob = 1;
  return 0;
}
