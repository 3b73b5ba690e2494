// PostGresMerrowBase: handing the table-level browse entries to the index.

#include <cstdio>
#include <string>
#include <vector>

#include "PostGresMerrowBase.h"
#include "qx/appconfig.h"
#include "qx/files.h"
#include "qx/idxutil.h"
#include "qx/installation.h"
#include "qx/log.h"

namespace {

// Creates an index for the job's client and application, then adds the caller's browse entries to
// it. Both steps go through one IdxUtil object, which is built with the mangled client name and
// given its encoding before the index is created. The entries can be added only after CreateIndex
// succeeds, and a negative result from either call ends the method with -1. At the listing debug
// level the entries are first written to a text file under the job results directory.
const char* const kTag = "PostGresMerrowBase::sendMetadataIndex";
// Encoding of the entries' metadata (the messages' text form).
constexpr uint32_t kMetadataEncodeType = 647199067;
constexpr int kPostgresAppType = 125;
// At this debug level the entries are also listed in the job's results.
constexpr int kListingLevel = 2;

}  // namespace

// The vector is taken by value, so the caller's own list is untouched by the indexing calls. The
// caller's string is emptied and then handed to CreateIndex to fill.
int PostGresMerrowBase::sendMetadataIndex(std::vector<browseablePath_t> entries, std::string& out) {
  EvDebug log;
  const bool listing = EvDebug::getDebugLevel() == kListingLevel;
  const int hivemarkId = static_cast<int>(bkArgs.hiveMarkId);
  const int appId = static_cast<int>(bkArgs.appId);
  if (listing) {
    QXPI_HiveClient installation;
    char path[1024];
    snprintf(path, sizeof path, "%s/QX_JobResults/%d/0/%lld/%s",
             installation.getJobResultsDirectory(QXPI_Focus::getFocusClientName(true)).c_str(), hivemarkId,
             static_cast<long long>(bkArgs.jobId), "TableListIndex.out");
    // The listing is a debugging aid: if the file cannot be opened, that is logged and the
    // indexing still goes on.
    if (FILE* file = fopen_utf(path, "w+")) {
      for (const browseablePath_t& e : entries)
        fprintf(file, "Table : %s \n Dependency : %s", e.path.c_str(), e.metadata.c_str());
      fclose(file);
    } else {
      log.Error(kTag, "failed to create TableListIndex.out file at %s ", path);
    }
  }

  std::string clientName;
  QXClient(QXPI_Focus::getFocusClientName(true), false, 0).getNetworkHostnameMangled(clientName, nullptr);
  log.Debug(kTag, "mangled client name %s", clientName.c_str());
  IdxUtil index(&log, listing, jobControl, clientName);
  index.InitEncodeType(kMetadataEncodeType);
  log.Debug(kTag, "mangled spool ward name = %s", bkArgs.clientHostName);

  out.clear();
  if (index.CreateIndex(out, bkArgs.clientHostName, hivemarkId, appId, kPostgresAppType, bkArgs.jobToken, false, true,
                        false, std::string()) < 0) {
    log.Error(kTag, "CreateIndex failed ");
    return -1;
  }
  if (listing) log.Debug(kTag, "Before calling m_idxUtil.addBrowseAblePath for extended metadata indexing");

  // The level stays 1 unless a log backup of a file-system subclient runs with another backup
  // type. With both flags set and backupType 2, for instance, the entries are added at level 2.
  int level = 1;
  if (m_bLogBackup && m_bFSSubclient && bkArgs.backupType != 1) {
    level = bkArgs.backupType;
    QX_LOG(0, bkArgs.jobId, "Log backup not part of FULL. use INCR as backup level when querying for Archive Files");
  }
  log.Debug(kTag, "Before calling m_idxUtil.addBrowseAblePath for extended metadata indexing");
  const int rc = index.addBrowseAblePath(entries, level, bkArgs.clientHostName, hivemarkId, appId, kPostgresAppType,
                                         bkArgs.jobId, &log, true, 0, bkArgs.jobToken);
  if (rc < 0) {
    log.Error(kTag, "addBrowseAblePath Failed to send metadata index. Error:  %d ", rc);
    return -1;
  }
  return 0;
}
