#pragma once
// Helpers the item senders share: performance probe points, failure
// reasons, and the calls into item opening whose bodies live with it.

#include <cstdio>
#include <string>

#include "qx/error.h"

class MerrowFile;

// Marks probe point `point` on the object's performance probe when one is
// attached.
void StreamProbe(MerrowFile& file, int point, const char* text);

// Stores the item's failure code and text (setFailureReason) and the same
// text as the reason the phase fails (getFailureReason, at most 1023
// characters).
void SetStreamFailure(MerrowFile& file, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));


struct KXFileHeader;

// Stores `name` as the header's item name with its length; false (header
// unchanged) when it does not fit the 1028-byte field with its NUL.
bool SetHeaderName(KXFileHeader& header, const std::string& name);

// Reporting an item that failed (the failures file, the failed-file count
// and the results file):
// The failures-file line of the current item: its escaped actual path
// (mapped to the host path when `mapToHost`), ':' and the errno.
void WriteFailureLine(MerrowFile& file, FILE* failures, int err, bool mapToHost);
// True when the error filter reports `err` for the current item, both by
// path and by number.
bool ShouldReportItemError(MerrowFile& file, int err);
// The results-file line "<name> <reason>" (written only with a results
// store and an open results file).
void WriteResultsReasonLine(MerrowFile& file, const std::string& name, const std::string& reason);
// The same with the error's text as the reason: "<name> <error text>".
void WriteResultsErrorLine(MerrowFile& file, const std::string& name, int err);
