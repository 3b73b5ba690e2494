#pragma once
// Splits one collect file for the host program: first into one collect file
// per mount point of the items it lists, then each of those into at most a
// given number of pieces of about equal total size, with a map from each
// per-mount collect file to the numbers of the files made from it. Nothing
// in the engine reads the files it writes.
//
// Files, all in the directory given to splitBasedOnMountPoints: each file
// made is named "<prefix>_<n>" and, with an extension, ".<extension>"; n
// counts every file made, from 1, in creation order (the per-mount files in
// the order their mount points are first met, then the further pieces,
// mount point by mount point).
//   per-mount file, after the first pass:   "<path> <size>" lines
//   every piece, after the second pass:     "<path>" lines
//   "<per-mount file>.b4split":             the per-mount file of the first pass
//   "diskColMap.txt":                       "<per-mount file> <n>,<n>,..." lines,
//                                           its own number first
// Every line ends with a line feed. A path may hold blanks: a "<path>
// <size>" line is read back as the text up to its last blank and the number
// after it.
//
// Failures end the running pass at once with a CWuError; files already
// written, renamed or made stay as they are.

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "qx/error.h"
#include "qx/event.h"
#include "qx/fsread.h"

// One mount point met in the input.
struct MntDetail_t {
  std::string mountPoint;  // mount point of the entry holding the items
  std::string device;      // its device
  int64_t totalSize;       // bytes of its items (0 counted for block and character devices)
  std::string collectFile; // path of its per-mount collect file
  int32_t collectNum;      // that file's number
};

class CCollectFileSplitter {
 public:
  // Reads the mount table once (an unreadable table counts as empty).
  explicit CCollectFileSplitter(EvEvent& event);
  CCollectFileSplitter(const CCollectFileSplitter&) = delete;
  CCollectFileSplitter& operator=(const CCollectFileSplitter&) = delete;

  // Writes one "<path> <size>" line per line of `collectFile` (an item path)
  // to the per-mount collect file of the mount point that holds the item
  // (following links for the size). An empty extension means names without
  // one. Errors: errno 2 for a missing collect file, the open's errno, code
  // 774 for an input with no line or an empty line, a line that is not an
  // existing path, or whose item lies on no mount point or cannot be
  // stat'ed, and a per-mount file that cannot be written.
  CWuError splitBasedOnMountPoints(char* collectFile, char* dir, char* prefix, char* extension);
  // Keeps every per-mount file as "<file>.b4split" and rewrites it as the
  // first of at most `pieces` pieces of paths alone: a piece is closed
  // before the line that would bring it to its share (total / pieces) or
  // more, unless it holds no size yet; the last piece takes what is left.
  // Then writes "diskColMap.txt". Code 774 for a piece count below 1, an
  // empty or unreadable line, a path that no longer exists, a file that
  // cannot be renamed, made or written; the open's errno for a
  // ".b4split" file that cannot be opened.
  CWuError splitEachMountCollectFile(int pieces);

  // The mount points met, in order.
  const std::list<MntDetail_t>& mountDetails() const { return mntDetails; }

 private:
  // "<collectDir>/<prefix>_<n>[.<extension>]".
  std::string fileName(int32_t n, const std::string& ext) const;
  // Splits one per-mount file into pieces; its numbers go to `numbers`.
  CWuError splitOne(const MntDetail_t& detail, int pieces, std::list<int32_t>& numbers);
  CWuError writeMap();

  EvEvent event;
  QxMntTab::EntryList mountList;
  int32_t fileCount;
  std::string collectDir;
  std::string prefix;
  std::string extension;
  std::map<std::string, std::list<int32_t>> collectMap;
  std::list<MntDetail_t> mntDetails;
};
