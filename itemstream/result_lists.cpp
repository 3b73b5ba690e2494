// The process-wide backup results file.

#include "ResultLists.h"

// Flushes after each line, so a failed flush also answers false; the store is only checked for
// null.
bool WriteResultsLine(StoreResults* store, const std::string& line) {
  if (store == nullptr || fResults == nullptr) return false;
  const std::string text = line + "\n";
  return std::fwrite(text.data(), 1, text.size(), fResults) == text.size() && std::fflush(fResults) == 0;
}
