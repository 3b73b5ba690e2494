#pragma once
// The hard-link manager: records every item that has more than one link in
// the hard-link collect file of its collect number and in the job's
// hard-link table, then splits the hard-link collect files so that each
// group (one inode) lies whole in one file and merges them into renumbered
// regular collect files.
//
// A host creates one manager per job, hands it the job-results directory
// and the collect name, records the linked items of the scan, then calls
// SplitHCollectFile and MergeSplitFiles. The backup side uses no manager
// object: item opening and header filling reach the table through the
// process-wide access getHLTableClass, and the job driver tests the feature
// switch.
//
// Files in the job-results directory <dir> (collect name C):
//   <dir>/HC<n>.qxf            hard-link collect file n (see HCollectFile.h)
//   <dir>/HC<n>.tmp            a split file being written
//   <dir>/C<n>.tmpl            a regular collect file being renumbered
//   <dir>/HCollect_split_config  per collect number, the split files that
//                              took its groups: "<key> <member> ... \n"
//   <dir>/split_config         groups of regular collect files (first,
//                              start, end); rewritten by the merge, the
//                              scan's copy kept as "split_config.orig"
//   <dir>/Merged_split_config  per group its new members, "H<n>" for a
//                              former hard-link collect file
//   <dir>/hardLinks, hardLinks.dat, hardLinks.idx   the hard-link table
//
// Failures of recording throw HardLinkManagerBaseException (the item is not
// recorded; the feature may be disabled); failures of the split or merge
// throw HardLinkManagerCriticalException (the feature must be disabled and
// the phase or job fail). Both leave the library to the host.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "HCollectFile.h"
#include "qx/error.h"
#include "qx/hardlinks.h"

// Every phony name begins with this marker; a path that begins with it is
// never a real item.
constexpr const char* kHardLinkPhonyNamePrefix = "/__QXHardLink@-@-Files__/";

typedef unsigned long long u_longlong_t;
typedef boost::shared_ptr<HCollectFile> HCollectFilePtr;

class HardLinkManager {
 public:
  // No directory, no collect name, no files, no table, nothing recorded.
  HardLinkManager();
  // Runs Cleanup.
  virtual ~HardLinkManager();
  HardLinkManager(const HardLinkManager&) = delete;
  HardLinkManager& operator=(const HardLinkManager&) = delete;

  // Stores the job-results directory and the collect name every file of the
  // manager is named from. Always succeeds.
  virtual CWuError initHardLinkManager(const std::string& jobResultsDir, const std::string& collectName);

  // Splits the hard-link collect files recorded so far so that each group
  // (one inode) lies whole in one split file, keeping only the first member
  // of a group, and appends to "HCollect_split_config" which split files
  // took the groups of each collect number; numbers 1 to `collectCount`
  // without hard links get a line of their own. With `bySize` and `pieces`
  // not 0 the groups are cut into files of about total size / `pieces`
  // bytes, numbered from 1; otherwise hard-link collect file N is rewritten
  // as N. Returns false, touching nothing, when the feature switch is off;
  // true on success; otherwise removes the table, releases every file and
  // throws HardLinkManagerCriticalException ("Could not create hard link
  // split config file."). Files already renamed stay renamed.
  virtual bool SplitHCollectFile(unsigned collectCount, bool bySize, unsigned pieces);

  // Renumbers every collect file of the job from 1 after the split: for
  // each key of the split configurations, in text order, its split files
  // (as regular collect files) and then its regular collect files, and
  // writes "Merged_split_config" and a new "split_config" (the scan's one
  // kept as "split_config.orig"). `collectNumber` gets one more than the
  // highest number given out, `missing` the count of numbers whose regular
  // collect file did not exist. Returns false, touching nothing and leaving
  // the arguments, when the feature switch is off; true on success;
  // otherwise removes the table, releases every file, sets `collectNumber`
  // to 1 and throws HardLinkManagerCriticalException. Nothing is rolled back.
  virtual bool MergeSplitFiles(unsigned& collectNumber, int& missing);

  // Stores a number that is carried by operator+= and not read otherwise.
  void initGuidHelper(int number) { m_initGuidHelper = number; }

  // Takes the other manager's directory, collect name, guid-helper number
  // and record mode. When the other has recorded anything, also its size,
  // its hard-link collect numbers, its open hard-link collect files of
  // numbers this manager holds none of, and its table when this manager
  // holds none.
  HardLinkManager& operator+=(const HardLinkManager& other);

  // Records one linked item of collect number `n`: appends its entry (path
  // escaped as in collect lines) to hard-link collect file n and a row
  // {device, inode, ctime, path, ""} to the table, and adds its size to the
  // total. The first recording of a manager removes the table files of the
  // directory and starts a new table. A phony path is not recorded (true).
  // `text` is not used. Returns false, touching nothing, when the feature
  // switch is off; true when recorded; throws HardLinkManagerBaseException
  // ("Could not insert entry in hard link collect file. Must skip entry in
  // ctree table") otherwise; an entry already written to the file stays.
  bool InsertEntryInHCollectFile(unsigned n, const std::string& path, const std::string& text,
                                 const statBuffer_t& st);

  // The GUID text of the manager's table row of (device, inode) when its
  // stored change time equals `ctime`; empty when the manager has no table
  // open, no row exists or the change time differs.
  std::string getFileGUID(u_longlong_t device, u_longlong_t inode, u_longlong_t ctime);

  // Hard-link collect file n (extension ".qxf") in `mode`, opened on first
  // use; a file held in the other mode is closed and reopened. Throws the
  // HardLinkManagerBaseException of HCollectFile when it cannot be opened.
  HCollectFilePtr collectFile(int n, HCOLLECTFILEMODE mode);
  // The same over the split's files, named with `extension` (with its dot).
  HCollectFilePtr tempCollectFile(int n, HCOLLECTFILEMODE mode, const char* extension);
  // Closes and forgets the file of number n, if one is held. Always succeeds.
  CWuError closeCollectFile(int n);
  CWuError closeTempCollectFile(int n);

  // Closes every held file and the manager's table.
  void Cleanup();
  // Closes and removes the manager's table, unlinks "hardLinks.dat",
  // "hardLinks.idx" and "hardLinks" in the directory and creates an empty
  // "hardLinks". Failures are only logged.
  void DeleteCtreeFiles();

  // The feature switch: false in the product, whatever Enable and Disable
  // did.
  static bool HardLinkFeatureSupported();
  // Sets bSupported. Always succeeds.
  static CWuError EnableHardLinkFeature();
  // Clears bSupported when the switch reports true.
  static void DisableHardLinkFeature();

  // The process-wide table opened on `dir` in `mode` (false: create and
  // fill, true: read an existing table). The held table is returned when it
  // was opened on the same directory and mode; otherwise it is closed and a
  // new one opened. Empty when `dir` is null or empty. A table whose
  // directory could not be set is returned all the same (its searches
  // fail) and is reopened by the next call.
  static HardLinksTablePtr getHLTableClass(const char* dir, bool mode);
  // Closes and drops the process-wide table, if any.
  static void closeHLTableClass();
  // Diagnostic: logs the rows of a few fixed keys of the table in `dir`.
  static void QueryCtreeTable(const std::string& dir);

  // "/__QXHardLink@-@-Files__/<inode>_<device>_<ctime>": inode and device
  // unsigned decimal, the status-change time (seconds) signed decimal.
  static std::string GeneratePhonyFileNameUsingStat(const statBuffer_t& st);
  // The same name as GeneratePhonyFileNameUsingStat.
  static std::string GeneratePhonyFileName(const statBuffer_t& st);

  // "<dir>/HCollect_split_config", "<dir>/split_config" and
  // "<dir>/Merged_split_config".
  static std::string GenerateHCollectSplitConfigFileName(const std::string& dir);
  static std::string GenerateCollectSplitConfigFileName(const std::string& dir);
  static std::string GenerateMergedSplitConfigFileName(const std::string& dir);

  // Set by EnableHardLinkFeature, cleared by DisableHardLinkFeature; the
  // switch does not read it.
  static bool bSupported;
  // The process-wide table, empty when none is held; the directory it was
  // opened on (empty when none, or when opening failed) and its mode (true
  // after a close).
  static HardLinksTablePtr m_ptrHardLinksTable;
  static std::string m_sHardLinksTableDirectory;
  static bool m_bHardLinksTableMode;

 private:
  typedef std::map<int, HCollectFilePtr> FileMap;
  // Split: collect number to the split files that took its groups.
  typedef std::map<unsigned, std::set<unsigned>> SplitMap;
  // Merge: key text (in text order) to its members, "H<n>" for a split file.
  typedef std::map<std::string, std::vector<std::string>> GroupMap;
  struct MergeState {
    uint64_t next = 1;               // the next new collect number
    int missing = 0;                 // numbers given out without a file
    std::vector<std::string> moved;  // working files made, in order
  };

  HCollectFilePtr heldFile(FileMap& files, int n, HCOLLECTFILEMODE mode, const char* extension);
  void openTableForFilling();
  // Renames a hard-link or collect file; throws HardLinkManagerBaseException
  // ("Could not rename the file.") when the rename fails or leaves no target.
  static void renameHardLinkFile(const std::string& from, const std::string& to);

  void readGroups(unsigned n, HLGroupsMap_t& groups);
  void startSplitFile(int splitFile);
  uint64_t writeGroup(const std::vector<HLinkGroupElement>& group, int splitFile);
  void moveSplitFile(int splitFile);
  void splitBySize(uint64_t limit, SplitMap& splitMap);
  void splitInPlace(SplitMap& splitMap);
  void appendSplitConfig(const SplitMap& splitMap);

  std::string collectPath(uint64_t n, const char* extension) const;
  void readHardLinkSplitConfig(GroupMap& groups);
  void readRegularSplitConfig(GroupMap& groups);
  std::string moveToNext(const std::string& from, const char* logPrefix, MergeState& state);
  void renumberGroup(const std::string& key, std::vector<std::string>& members, MergeState& state);
  void finishMoves(const std::vector<std::string>& moved);
  void writeConfig(const std::string& path, const std::string& text, const char* failure);
  void writeMergedSplitConfig(const GroupMap& groups);
  void writeRegularSplitConfig(const GroupMap& groups);

  std::set<unsigned> m_hlCollectNumbers;
  uint64_t m_totalSize;
  HardLinksTablePtr m_table;
  bool m_bTableOpen;
  bool m_bAllRecords;
  int m_initGuidHelper;
  std::string m_jobResultsDir;
  std::string m_collectName;
  FileMap m_collectFiles;
  FileMap m_tempFiles;
};

// Interactive look at the table in `dir`: prints its rows. Returns 0, or 1
// after printing "Open ctree directory in '<dir>' failed" when the table
// cannot be opened.
int hlDebug(const char* dir);

// Copies `from` to `to` byte for byte. The source is opened first and the
// target replaced only by a whole copy, so a failed copy leaves `to` as it
// was. Throws HardLinkManagerBaseException: "Output file already exists"
// (`to` exists and `overwrite` is false), "Unable to open input file",
// "Unable to open output file" (the copy could not be written).
void copy_file(const std::string& from, const std::string& to, bool overwrite);
