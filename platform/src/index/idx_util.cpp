// The index utility: its calls become records of index/records.

#include "qx/idxutil.h"

#include "index_records.h"
#include "qx/index.h"
#include "qx/platform.h"

// Of the constructor's arguments only the client name is kept; it goes into the records made by
// the calls below.
IdxUtil::IdxUtil(EvDebug*, bool, QXJobCtrlClient*, const std::string& clientName) : m_clientName(clientName) {}

// The answer in out is the ward and the job token joined by a colon, so ward "w1" with token
// "12:1:0:3" gives "w1:12:1:0:3". It is set only after the record is written, so a failure leaves
// out unchanged.
int IdxUtil::CreateIndex(std::string& out, const std::string& spoolWard, int hivemarkId, int appId, int appType,
                         const std::string& jobToken, bool flag1, bool flag2, bool flag3, const std::string& extra) {
  if (qx::knob::countedRefuses("IdxUtil::CreateIndex")) return -1;
  std::string t;
  qx::appendIndexLine(t, "client", m_clientName);
  qx::appendIndexLine(t, "spoolWard", spoolWard);
  qx::appendIndexLine(t, "hivemarkId", hivemarkId);
  qx::appendIndexLine(t, "appId", appId);
  qx::appendIndexLine(t, "appType", appType);
  qx::appendIndexLine(t, "jobToken", jobToken);
  qx::appendIndexLine(t, "flag1", flag1 ? 1 : 0);
  qx::appendIndexLine(t, "flag2", flag2 ? 1 : 0);
  qx::appendIndexLine(t, "flag3", flag3 ? 1 : 0);
  qx::appendIndexLine(t, "extra", extra);
  qx::appendIndexLine(t, "encodeType", m_encodeType);
  if (qx::index_detail::appendUnattachedRecord(qx::QX_IDX_CREATE_INDEX, t) != 0) return -1;
  out = spoolWard + ":" + jobToken;
  return 0;
}

int IdxUtil::addBrowseEntries(const std::vector<IdxBrowseEntry>& entries, int level, const std::string& spoolWard,
                              int hivemarkId, int appId, int appType, long long jobId, EvDebug*, bool flag, int value,
                              const std::string& jobToken) {
  // The knob goes by a different name from the method, so a refusal has to be set up under this
  // one.
  if (qx::knob::countedRefuses("IdxUtil::addBrowseAblePath")) return -1;
  std::string t;
  qx::appendIndexLine(t, "client", m_clientName);
  qx::appendIndexLine(t, "level", level);
  qx::appendIndexLine(t, "spoolWard", spoolWard);
  qx::appendIndexLine(t, "hivemarkId", hivemarkId);
  qx::appendIndexLine(t, "appId", appId);
  qx::appendIndexLine(t, "appType", appType);
  qx::appendIndexLine(t, "jobId", jobId);
  qx::appendIndexLine(t, "flag", flag ? 1 : 0);
  qx::appendIndexLine(t, "value", value);
  qx::appendIndexLine(t, "jobToken", jobToken);
  // Tells how many numbered groups follow. The numbering starts at 0, so two entries give path.0
  // and path.1, and an empty list is still recorded, with a count of 0.
  qx::appendIndexLine(t, "count", entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const IdxBrowseEntry& e = entries[i];
    const std::string n = std::to_string(i);
    qx::appendIndexLine(t, ("path." + n).c_str(), e.path);
    qx::appendIndexLine(t, ("metadata." + n).c_str(), e.metadata);
    // The six numbers have no names in the record, only positions, so their order is part of the
    // format: attr1, statPath, itemSize, attr2, attr3, attr4.
    qx::appendIndexLine(t, ("attrs." + n).c_str(),
                        std::to_string(e.attr1) + " " + std::to_string(e.statPath) + " " + std::to_string(e.itemSize) +
                            " " + std::to_string(e.attr2) + " " + std::to_string(e.attr3) + " " +
                            std::to_string(e.attr4));
  }
  return qx::index_detail::appendUnattachedRecord(qx::QX_IDX_BROWSE_PATHS, t) == 0 ? 0 : -1;
}
