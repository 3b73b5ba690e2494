// What crosses between a parent and its workers besides the argument block
// and the assignments: the snapshot mount mapping (both sides) and the
// argument vector a worker is started with.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "MerrowBase.h"
#include "OZUNameMapper.h"
#include "qx/files.h"
#include "qx/installation.h"
#include "qx/log.h"

namespace {

// The vector a worker is started with holds at most this many entries,
// its terminating null entry included.
constexpr size_t kMaxWorkerArguments = 64;

// Copies `text` into a record field, NUL-terminated with the rest zero.
// False (field untouched) when it does not fit.
bool setField(char (&field)[1024], const std::string& text) {
  if (text.size() >= sizeof field) return false;
  memset(field, 0, sizeof field);
  memcpy(field, text.data(), text.size());
  return true;
}

// The mapping records of the job's snapshot content list, in list order.
// `count` and `snapcount` say how many entries and records the list holds;
// a walk never goes past what the vectors hold.
std::vector<SnapMntMapRecord_t> buildMappingRecords(MerrowBase& job) {
  const int64_t jobId = job.bkArgs.jobId;
  const qx_subclient_contentlist& list = job.snapContentList;
  std::vector<SnapMntMapRecord_t> records;
  const size_t entries = std::min(static_cast<size_t>(std::max(list.count, 0)), list.filelist.size());
  for (size_t i = 0; i < entries; ++i) {
    const qx_contenttosnapmnt& entry = list.filelist[i];
    QX_LOG(1, jobId, "snapInfo.filelist[%d].snapcount=%d", static_cast<int>(i), entry.snapcount);
    const size_t snaps = std::min(static_cast<size_t>(std::max(entry.snapcount, 0)), entry.vSnapdevmntpath.size());
    for (size_t j = 0; j < snaps; ++j) {
      const qx_snapdevmntpath& snap = entry.vSnapdevmntpath[j];
      SnapMntMapRecord_t record;
      memset(&record, 0, sizeof record);
      if (!setField(record.origMountPath, snap.sOrigMntpath) || !setField(record.snapMountPath, snap.sSnapMntpath)) {
        // A cut path would map items to another place: the pair is left out
        // and those items are read where they live.
        QX_LOG(-1, jobId, "Snapshot mount mapping [%s] -> [%s] is too long for the workers; it is not sent",
               snap.sOrigMntpath.c_str(), snap.sSnapMntpath.c_str());
        continue;
      }
      records.push_back(record);
    }
  }
  return records;
}

bool sendsMapping(const MerrowBase& job) {
  return job.ddbBackup || job.snapLibLoaded || job.bkArgs.bCatalogBkp || job.bkArgs.bSnap2TapeBkp;
}

}  // namespace

int readChildBytes(int fd, void* buffer, size_t length, int waitMs) {
  char* bytes = static_cast<char*>(buffer);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = recv(fd, bytes + done, length - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return -1;  // the worker closed its end in mid-payload
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || waitForInput({fd}, static_cast<int>(left)) < 0) return -1;
  }
  return 0;
}

int readChildText(int fd, int32_t length, std::string& text, int waitMs) {
  text.clear();
  if (length < 0 || length > kMaxChildTextLength) return -1;
  std::vector<char> bytes(static_cast<size_t>(length));
  if (readChildBytes(fd, bytes.data(), bytes.size(), waitMs) != 0) return -1;
  text.assign(bytes.data(), strnlen(bytes.data(), bytes.size()));
  return 0;
}

void MerrowBase::sendMappingInfo(ChildInfo_t& child) {
  int32_t count = 0;
  if (sendsMapping(*this)) {
    if (snapMapBuffer == nullptr) {
      // Built once per process; later workers receive the same records.
      const std::vector<SnapMntMapRecord_t> records = buildMappingRecords(*this);
      snapMapBufferCount = static_cast<int32_t>(records.size());
      snapMapBuffer = new char[records.size() * sizeof(SnapMntMapRecord_t) + 1];
      if (!records.empty()) memcpy(snapMapBuffer, records.data(), records.size() * sizeof(SnapMntMapRecord_t));
    }
    count = snapMapBufferCount;
  }
  QX_LOG(1, bkArgs.jobId, "Will sent %d items in snapMap table.", count);
  // A worker that went away is found by the parent's liveness check.
  writeAll(child.fdWrite, &count, sizeof count, QX_TRANSFER_WAIT);
  if (count > 0)
    writeAll(child.fdWrite, snapMapBuffer, static_cast<size_t>(count) * sizeof(SnapMntMapRecord_t), QX_TRANSFER_WAIT);
}

int MerrowBase::receiveMappingInfo(OZUNameMapper* mapper) {
  int32_t count = 0;
  if (readAll(childInfo.fdRead, &count, sizeof count, QX_TRANSFER_WAIT) != static_cast<int>(sizeof count)) count = 0;
  if (count < 1) return 0;
  if (count > kMaxSnapMntMapRecords) {
    // Nothing is read into memory for a count no parent sends: the stream
    // cannot go on without the mappings, nor find the data after them.
    QX_LOG(-1, bkArgs.jobId, "Parent=<%d> announced %d snapshot mount mappings, more than the %d a worker takes",
           isChild, count, kMaxSnapMntMapRecords);
    return -1;
  }
  std::vector<SnapMntMapRecord_t> records(static_cast<size_t>(count));
  const size_t length = records.size() * sizeof(SnapMntMapRecord_t);
  if (readAll(childInfo.fdRead, records.data(), length, QX_TRANSFER_WAIT) != static_cast<int>(length)) {
    // Items read without their snapshot mapping would come from the live
    // file system: the stream fails instead.
    QX_LOG(-1, bkArgs.jobId, "Failed to receive %d snapshot mount mappings from the Parent=<%d>", count, isChild);
    return -1;
  }
  for (SnapMntMapRecord_t& record : records) {
    // A record is read as it came: its texts end within their fields.
    record.origMountPath[sizeof record.origMountPath - 1] = '\0';
    record.snapMountPath[sizeof record.snapMountPath - 1] = '\0';
    QX_LOG(1, bkArgs.jobId, "snapMap: orig:%s   ->   new:%s", record.origMountPath, record.snapMountPath);
    if (mapper != nullptr) mapper->add(record.origMountPath, record.snapMountPath);
  }
  return 0;
}

std::vector<std::string> MerrowBase::workerArguments(pid_t parent, int fdRead, int fdWrite, int streamsLeft) {
  const MerrowUNIX& companion = *unixCompanion;
  std::vector<std::string> args = {currProg,
                                   "-child",   std::to_string(parent),
                                   "-j",       std::to_string(static_cast<long long>(bkArgs.jobId)),
                                   "-fdRead",  std::to_string(fdRead),
                                   "-fdWrite", std::to_string(fdWrite),
                                   "-a",       appIdString};
  if (bkArgs.jobToken[0] != '\0') args.insert(args.end(), {"-jt", bkArgs.jobToken});
  args.insert(args.end(), {"-numstreams", std::to_string(streamsLeft)});
  args.insert(args.end(), {"-cn", m_ClientNamePassedToParent.empty() ? QXPI_Focus::getFocusClientName(true)
                                                                      : m_ClientNamePassedToParent});
  auto flag = [&args](bool set, const char* name) {
    if (set) args.push_back(name);
  };
  flag(bkArgs.bPopulateMountDetails == 1, "-MntDetails");
  flag(hardLinkOff, "-hloff");
  flag(hardLinkEnable, "-hlon");
  flag(ddbBackup, "-ddbBackup");
  flag(dbArchive, "-dbArchive");
  flag(bkArgs.m_bEarlyStubBackup != 0, "-earlyStubBackup");
  flag(companion.GetCopyPrevIdxOnFull(), "-CopyPrevIndexItems");
  flag(companion.IsIndexV2Enabled(), "-idx2");
  if (companion.IsTolvSync()) {
    QX_LOG(1, bkArgs.jobId, "Setting Tolv mode merrow Child");
    args.push_back("-tolv");
  }
  flag(companion.noSyncLib, "-noSYNCLIB");
  flag(companion.getUseNativeSnap(), "-nsnap");
  if (companion.IsImpersonatedJob()) {
    QX_LOG(4, bkArgs.jobId, "storing uid [%d] for impersonation [%d]", companion.GetImpersonatedUid(), 1);
    args.insert(args.end(), {"-impersonateUID", std::to_string(static_cast<unsigned>(companion.GetImpersonatedUid()))});
  }
  if (companion.hadoopBackup) {
    args.insert(args.end(), {"-hadoopURI", companion.hadoopURI});
    if (!companion.hadoopUser.empty()) args.insert(args.end(), {"-hadoopUser", companion.hadoopUser});
  }
  if (companion.hbaseBackup) args.insert(args.end(), {"-hbase", "-hbaseBkpRoot", companion.hbaseBkpRoot});
  flag(companion.hbaseSnapBackup, "-hbaseSnap");
  flag(companion.distributedAgent, "-doZU");
  flag(companion.multiNodeFS, "-doZUFS");
  flag(companion.emgBackup, "-emg");
  flag(companion.glBackup, "-gl");
  flag(companion.lustreBackup, "-lustre");
  if (companion.distributedClusterType != 0)
    args.insert(args.end(), {"-dct", std::to_string(companion.distributedClusterType)});
  flag(companion.IsCacheDBBackup(), "-cachedb");
  flag(companion.autoMountRequired, "-amr");
  args.insert(args.end(), workerSwitches.begin(), workerSwitches.end());

  if (args.size() > kMaxWorkerArguments - 1) args.resize(kMaxWorkerArguments - 1);
  std::string line;
  for (const std::string& arg : args) line += arg + " ";
  QX_LOG(0, bkArgs.jobId, "Child Args - '%s'", line.c_str());
  return args;
}
