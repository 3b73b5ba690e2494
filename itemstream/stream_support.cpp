// Helpers shared by the item senders.

#include "itemstream/stream_support.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ErrorController.h"
#include "ItemPath.h"
#include "KXFileHeader.h"
#include "MerrowFile.h"
#include "ResultLists.h"
#include "qx/perf.h"

// Gives item senders common ways to mark probe points, record a failure and report a failed item.
// The line writers escape the name before adding separator and error, and the error form of the
// results line goes through the reason form.
void StreamProbe(MerrowFile& file, int point, const char* text) {
  if (file.mPerfEnabled && file.mPerf != nullptr) file.mPerf->enter(point, text);
}

void SetStreamFailure(MerrowFile& file, int code, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  // The finished text is passed as an argument, so a percent sign in it is not read as a
  // conversion.
  file.setFailureReason(code, "%s", text);
  const size_t length = std::min(std::strlen(text), sizeof(file.mFailureReason) - 1);
  std::memcpy(file.mFailureReason, text, length);
  file.mFailureReason[length] = '\0';
}

bool SetHeaderName(KXFileHeader& header, const std::string& name) {
  // The comparison keeps a byte for the NUL: 1027 characters fit the 1028-byte field and give
  // h_namelen 1028, while 1028 characters are refused.
  if (name.size() >= sizeof(header.h_filename)) return false;
  std::memcpy(header.h_filename, name.c_str(), name.size() + 1);
  header.h_namelen = static_cast<uint32_t>(name.size() + 1);
  return true;
}

void WriteFailureLine(MerrowFile& file, FILE* failures, int err, bool mapToHost) {
  std::string path = file.GetActualPath();
  if (mapToHost) file.ConvertToHosPath(path);
  std::string line = EscapeListName(path);
  line += ":" + std::to_string(err);
  file.write_to_file(line.c_str(), failures);
}

bool ShouldReportItemError(MerrowFile& file, int err) {
  const int error = err;
  return ErrorController::shouldReportError(file.GetMappedName(), error) && ErrorController::shouldReportError(err);
}

void WriteResultsReasonLine(MerrowFile& file, const std::string& name, const std::string& reason) {
  WriteResultsLine(file.mStoreResults, EscapeListName(name) + " " + reason);
}

void WriteResultsErrorLine(MerrowFile& file, const std::string& name, int err) {
  WriteResultsReasonLine(file, name, myStrError(err));
}
