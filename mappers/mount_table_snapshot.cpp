// The mount-table snapshot: the table as the reader returned it, and which
// mount point holds a path.

#include "mappers/KXHSMMntTab.h"

#include <cstdlib>

#include "qx/error.h"
#include "qx/fsread.h"

namespace {

// Takes a copy of the mount table at construction and answers lookups from that copy. The
// constructor moves the reader's linked records into m_entries one at a time, freeing each as it
// goes. Both find methods search that list and hand out references or pointers into it, so a
// result must not be used after its KXHSMMntTab object is gone.
const char kSource[] = "KXHSMMntTab";

// Frees the records of the reader from `record` on.
void freeRecords(QxMntEntry* record) {
  while (record != nullptr) {
    QxMntEntry* next = record->next;
    ::free(record);
    record = next;
  }
}

// The reader's records, freed with the object (also when a copy throws).
struct RecordChain {
  QxMntEntry* first;
  ~RecordChain() { freeRecords(first); }
};

}  // namespace

KXHSMMntTab::KXHSMMntTab() {
  // Starts as an empty string so that the exception below has valid text even if the reader writes
  // none.
  char error[1024] = "";
  RecordChain chain{qxReadMntTab(error, sizeof error)};
  if (chain.first == nullptr) throw QxException("KXHSMMntTab", error, kSource, __LINE__, -1);
  while (chain.first != nullptr) {
    const QxMntEntry& record = *chain.first;
    Entry entry;
    entry.device = record.device;
    entry.mountPoint = record.mountPoint;
    entry.flag = record.flags != 0;
    entry.text3 = record.fsType;
    entry.text4 = record.options;
    m_entries.push_back(std::move(entry));
    // The link is read before the record is freed, and chain.first always names the first record
    // still owned. If a copy above throws, RecordChain frees that record and those behind it.
    QxMntEntry* next = chain.first->next;
    ::free(chain.first);
    chain.first = next;
  }
}

const KXHSMMntTab::Entry* KXHSMMntTab::holderOf(const std::list<Entry>& entries, const std::string& path) {
  const Entry* best = nullptr;
  size_t bestLength = 0;
  for (const Entry& entry : entries) {
    const size_t length = QxMntTab::holdLength(entry.mountPoint, path);
    // Starting from 0 with a strict comparison, an entry of length 0 is never chosen, and among
    // equal lengths the earlier one stays.
    if (length > bestLength) {
      best = &entry;
      bestLength = length;
    }
  }
  return best;
}

const KXHSMMntTab::Entry& KXHSMMntTab::find(const char* path) const {
  if (path == nullptr || *path == '\0')
    throw QxException("KXHSMMntTab::find", "Internal error: fname==NULL", kSource, __LINE__, -1);
  const Entry* entry = holderOf(m_entries, path);
  if (entry == nullptr)
    throw QxException("KXHSMMntTab::find",
                      (std::string("Failed to find mount point containing file ") + path).c_str(), kSource,
                      __LINE__, -1);
  return *entry;
}

// Unlike the lookup by path, this returns null instead of throwing. The key must equal the entry's
// whole options text, not just one option in it.
const KXHSMMntTab::Entry* KXHSMMntTab::find(const char* mountPoint, const char* key) const {
  if (mountPoint == nullptr || key == nullptr) return nullptr;
  for (const Entry& entry : m_entries)
    if (entry.mountPoint == mountPoint && entry.text4 == key) return &entry;
  return nullptr;
}
