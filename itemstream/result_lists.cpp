// The process-wide backup results file, and the list of items gone before
// their read.

#include "ResultLists.h"

#include "ItemPath.h"
#include "qx/files.h"
#include "qx/jobmgr.h"

namespace {

// This process's list of items gone before their read (null until the
// first one).
FILE* m_ptrGoneItems = nullptr;

}  // namespace

bool WriteResultsLine(StoreResults* store, const std::string& line) {
  if (store == nullptr || fResults == nullptr) return false;
  const std::string text = line + "\n";
  return std::fwrite(text.data(), 1, text.size(), fResults) == text.size() && std::fflush(fResults) == 0;
}

bool WriteGoneItemLine(StoreResults* store, const std::string& name) {
  if (store == nullptr) return false;
  if (m_ptrGoneItems == nullptr) {
    std::string path;
    if (store->openRaw(qx::kGoneBeforeReadResults, path) != 0) return false;
    m_ptrGoneItems = fopen_utf(path.c_str(), "w");
    if (m_ptrGoneItems == nullptr) return false;
  }
  const std::string text = EscapeListName(name) + "\n";
  return std::fwrite(text.data(), 1, text.size(), m_ptrGoneItems) == text.size() && std::fflush(m_ptrGoneItems) == 0;
}
