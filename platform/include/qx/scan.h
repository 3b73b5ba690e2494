#pragma once
// What the scan phase of a file-system backup leaves for the backup job:
// the entries of the subclient's tree written as collect files, and the
// directory-change list. The scan phase itself lies outside the engine; the
// local platform plays it for a directory tree, for people (the qxscan tool)
// and for tests.

#include <cstdint>
#include <string>
#include <vector>

namespace qx {

// Every path of the tree at `source` (an absolute path): `source` first,
// then the tree depth first, names in byte order, directories before their
// contents (qx/tree_walk.h). Symbolic links below `source` are not followed;
// directories that cannot be read contribute their own entry only; an entry
// gone before it could be looked at is not listed.
std::vector<std::string> treeEntries(const std::string& source);

// Writes the entries of the tree at `source` (as treeEntries lists them)
// into the collect files `paths`, one collect line each (qx/strings.h
// encodeEscapeChars), entry after entry spread over the files in turn, in
// one pass over the tree. Each file is replaced whole. True when every file
// was written.
bool writeCollectFiles(const std::string& source, const std::vector<std::string>& paths);

// What a scan wrote.
struct ScanSummary {
  int collectFiles = 0;   // numbered from 1
  uint64_t entries = 0;   // collect lines written
  uint64_t folders = 0;   // directories among them
  std::string collectDirectory;
};

// Scans the tree at `source` for a backup of application `hivemarkId`:`appId`
// at `backupType` (1 full): its entries go into `collectFiles` collect files
// named after the subclient's collect file (qx/subclient.h; "CollectTot.qxf"
// gives CollectTot1.qxf ...), and its directories, one per line, into the
// subclient's temporary directory-change list. The tree is walked once
// (qx/tree_walk.h: no directory is entered through a link, even one swapped
// in during the scan, and memory does not grow with the number of entries),
// and `summary` counts the lines written, also when the tree changes during
// the scan. The platform root, when it lies inside the tree, is left out
// with everything below it; a tree that is the platform root itself is
// refused. A scan starts a new job: the create-index step's marker of the
// last job ("CIdxDone.qxf" beside the collect file) is removed, so the new
// job runs that step, and so are the last job's failures and scan failures
// (qx::removeLastJobFailures), so the new job counts only its own, and the
// collect files an earlier scan numbered beyond this scan's, so the folder
// holds this scan's alone; a job run again without a new scan keeps them. Each
// file is replaced whole once the walk is done; a failed walk replaces
// none and leaves the marker. Returns "" and fills `summary`, or what went
// wrong (for an application that is not configured: what is missing and how
// to configure it), each path it quotes escaped for a terminal
// (escapeForTerminal, qx/strings.h) so that it stays on its line.
std::string scanTree(const std::string& source, unsigned long hivemarkId, unsigned long appId, int backupType,
                     int collectFiles, ScanSummary& summary);

// The shell's single-quoted form of `text`, for lines a person may run.
std::string shellQuoted(const std::string& text);

// Makes at `dir` (created; it must not exist yet, or be an empty folder of
// this user's that no other account may write; everything is made beneath
// the folder held, never by its path) a small tree with every kind of entry a file-system backup meets: directories
// (one empty, one nested), regular files (plain, empty, 6 MiB of varied
// bytes, 16 MiB sparse with data at its start, middle and end), two names
// of one file (hard links), symbolic links (to a file, to a directory,
// dangling), a FIFO, and names with blanks, '%', '|', a line feed, a
// carriage return and bytes that are not UTF-8. Returns "" or what went
// wrong, on one line (`dir` escaped for a terminal).
std::string makeSampleTree(const std::string& dir);

}  // namespace qx
