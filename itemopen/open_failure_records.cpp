// The records of items the openers cannot open.

#include "open_failure_records.h"

#include "ErrorController.h"
#include "ItemPath.h"
#include "MerrowBase.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "ResultLists.h"
#include "qx/registry.h"

namespace openfailure {

std::string headerName(const MerrowFile& file) { return file.fileHeader.h_filename; }

bool reported(int error, bool pathFilter) { return ErrorController::shouldReportError(error) && pathFilter; }

// The item is judged by the name in its header, so the header must hold this item's name before
// the call.
bool recorded(const MerrowFile& file) {
  const bool ownFile = file.mBackupSCFiles || isvorlanFile(file.fileHeader.h_filename) != 0;
  return !file.errorsTolerated() || !ownFile;
}

// Works on a copy because ConvertToHosPath rewrites its argument. Where neither conversion nor
// escaping alters the path, /a/b with error 13 gives the line /a/b:13.
void failuresFileLine(MerrowFile& file, FILE* failures, const std::string& path, int error) {
  if (failures == nullptr) return;
  std::string hostPath = path;
  file.ConvertToHosPath(hostPath);
  const std::string line = EscapeListName(hostPath) + ":" + std::to_string(error);
  file.write_to_file(line.c_str(), failures);
}

// Names the item by _print_name, not by its header name or host path, so callers must set that
// field first.
void resultsLine(const MerrowFile& file, const std::string& reason, int error, bool pathFilter) {
  if (!reported(error, pathFilter)) return;
  WriteResultsLine(file.mStoreResults, EscapeListName(file._print_name) + " " + reason);
}

}  // namespace openfailure
