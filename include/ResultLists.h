#pragma once
// The process-wide backup results file: one line per item the backup could
// not handle as it should ("<print name> <error text>", the name escaped
// with EscapeListName as in the failures file, so that no name splits a
// line), read with the job's results. The backup run opens it (and reopens it for each run); item
// senders write to it while it is open; job end closes it.

#include <cerrno>
#include <cstdio>
#include <string>

class StoreResults;

// The open results file of the process, or null (defined with the job
// driver, MerrowBase.h).
extern FILE* fResults;

// Writes `line` and a line feed to the results file when the object has a
// results store and the file is open; the line is written whole and flushed
// at once. Returns true when written.
bool WriteResultsLine(StoreResults* store, const std::string& line);

// A file that changed while it was read, or may have (its time stamps
// cannot show a change during its read), keeps its copy (its end of file
// says backed up) and is named where failed items are: in the failures
// file with this error number ("path:11"; the next incremental backup takes
// it again) and in the results with its reason ("<print name> changed while
// it was read", "<print name> may have changed while it was read":
// qx::kChangedWhileReadReason, qx::kMayHaveChangedWhileReadReason).
constexpr int kChangedWhileReadError = EAGAIN;
// A file that ended before the size it was opened with fails (its failures
// line keeps the read's error number, ENODATA) and its results line gives
// this reason ("<print name> was cut short while it was read").
constexpr const char kCutShortWhileReadReason[] = "was cut short while it was read";
