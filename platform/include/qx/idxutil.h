#pragma once
// The index utility of the database agents: prepares a job's index on the
// index server and hands it the job's browse entries (the table-level
// browse paths of a database backup, each with its index metadata).
//
// Each call is one record of index/records (qx/index.h), connection 0, text
// lines "key=value" as the other text records:
//   QX_IDX_CREATE_INDEX   client, spoolWard, hivemarkId, appId, appType,
//                         jobToken, flag1, flag2, flag3, extra, encodeType
//   QX_IDX_BROWSE_PATHS   client, level, spoolWard, hivemarkId, appId,
//                         appType, jobId, flag, value, jobToken, count, then
//                         for each entry i (from 0): path.i, metadata.i,
//                         attrs.i ("attr1 statPath itemSize attr2 attr3
//                         attr4", decimal)
//
// Knobs (counted: ".nth = N" and ".from = N"): "IdxUtil::CreateIndex" and
// "IdxUtil::addBrowseAblePath" refused make the call return -1 and record
// nothing.

#include <cstdint>
#include <string>
#include <vector>

class EvDebug;
class QXJobCtrlClient;

// One browse entry as the index utility takes it.
struct IdxBrowseEntry {
  std::string path;
  uint32_t attr1 = 0;
  std::string metadata;
  uint32_t statPath = 0;
  uint64_t itemSize = 0;
  uint32_t attr2 = 0;
  uint32_t attr3 = 0;
  uint32_t attr4 = 0;
};

class IdxUtil {
 public:
  // Keeps the client name; the log, the listing flag and the job-control
  // client (may be null) are the utility's own parameters.
  IdxUtil(EvDebug* log, bool listing, QXJobCtrlClient* jobControl, const std::string& clientName);
  IdxUtil(const IdxUtil&) = delete;
  IdxUtil& operator=(const IdxUtil&) = delete;

  // The encoding of the entries' metadata, recorded with CreateIndex.
  void InitEncodeType(uint32_t type) { m_encodeType = type; }

  // Prepares the index of the job of `jobToken` in `spoolWard`. 0 with
  // `out` naming the index ("<spoolWard>:<jobToken>"); -1 (nothing
  // recorded, `out` unchanged) when refused or the record cannot be written.
  int CreateIndex(std::string& out, const std::string& spoolWard, int hivemarkId, int appId, int appType,
                  const std::string& jobToken, bool flag1, bool flag2, bool flag3, const std::string& extra);

  // Hands the entries to the index at backup `level`. Entry is any record
  // with the fields of IdxBrowseEntry. 0, or -1 (nothing recorded) when
  // refused or the record cannot be written.
  template <class Entry>
  int addBrowseAblePath(const std::vector<Entry>& entries, int level, const std::string& spoolWard, int hivemarkId,
                        int appId, int appType, long long jobId, EvDebug* log, bool flag, int value,
                        const std::string& jobToken) {
    std::vector<IdxBrowseEntry> copies;
    copies.reserve(entries.size());
    for (const Entry& e : entries) {
      IdxBrowseEntry c;
      c.path = e.path;
      c.attr1 = e.attr1;
      c.metadata = e.metadata;
      c.statPath = e.statPath;
      c.itemSize = e.itemSize;
      c.attr2 = e.attr2;
      c.attr3 = e.attr3;
      c.attr4 = e.attr4;
      copies.push_back(std::move(c));
    }
    return addBrowseEntries(copies, level, spoolWard, hivemarkId, appId, appType, jobId, log, flag, value, jobToken);
  }
  int addBrowseEntries(const std::vector<IdxBrowseEntry>& entries, int level, const std::string& spoolWard,
                       int hivemarkId, int appId, int appType, long long jobId, EvDebug* log, bool flag, int value,
                       const std::string& jobToken);

 private:
  std::string m_clientName;
  uint32_t m_encodeType = 0;
};
