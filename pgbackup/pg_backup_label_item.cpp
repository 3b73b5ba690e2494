// PostGresMerrowBase: the backup label of a data job in the archive.
//
// A server 15 or later hands the backup label (and the tablespace map) to
// the end of backup mode instead of writing them into the data directory.
// A restore needs them where that mode would have put them, so once the
// interface's shutdown has written them to the job-results directory they
// become the items "<data directory>/backup_label" and
// "<data directory>/tablespace_map" of the job's archive: one more collect
// file naming them, run by one more file-system worker whose name mapping
// reads the data directory's names from the job-results directory.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ChildMsg.h"
#include "PostGresMerrowBase.h"
#include "RestartInfo.h"
#include "qx/files.h"
#include "qx/platform.h"
#include "qx/postgres.h"
#include "qx/program_start.h"
#include "qx/strings.h"

namespace {

const char* const kTag = "PostGresMerrowBase::backUpBackupLabel";
const char* const kLabelFailed = "The backup label could not be backed up; the data backup cannot be restored";

// The label and the map lie in the subclient's folder of the store: looked
// at through its door.
bool exists(const std::string& path) { return access_utf(path.c_str(), F_OK) == 0; }

// What a worker's messages say of its stream so far (skipping the payloads
// the others carry).
enum class StreamEnd { kNotYet, kCompleted, kFailed };

StreamEnd streamEnd(const std::string& bytes) {
  size_t at = 0;
  while (at + sizeof(ChildMsg_t) <= bytes.size()) {
    ChildMsg_t message;
    memcpy(&message, bytes.data() + at, sizeof message);
    at += sizeof message;
    switch (message.msgType) {
      case MSG_STREAM_COMPLETED:
        return StreamEnd::kCompleted;
      case MSG_STREAM_FAILED:
        return StreamEnd::kFailed;
      case MSG_TEXT:
        at += message.msgValue > 0 ? static_cast<size_t>(message.msgValue) : 0;
        break;
      case MSG_FILE_COUNT:
        at += 2 * sizeof(uint64_t);
        break;
      default:
        break;
    }
  }
  return StreamEnd::kNotYet;
}

}  // namespace

int PostGresMerrowBase::backUpBackupLabel() {
  const std::string resultsDir = m_pgFiles.subclientDir;
  const std::string label = resultsDir + "/backup_label";
  if (!exists(label)) {
    // Older servers write the label into the data directory, whose copy
    // holds it already.
    if (PGCommon::PGMajorCompareVersion(m_pgInfo.postgresVersion, "15", ".") < 0) return 0;
    m_event.Error(kTag, "The end of backup mode left no backup label in %s", resultsDir.c_str());
    PGLastError(kLabelFailed);
    return -1;
  }
  if (m_fsMetaList.empty()) {
    m_event.Error(kTag, "The data directory of the backup is not known");
    PGLastError(kLabelFailed);
    return -1;
  }
  const std::string dataDir = m_fsMetaList.front();
  std::string lines = encodeEscapeChars(dataDir + "/backup_label") + "\n";
  if (exists(resultsDir + "/tablespace_map")) lines += encodeEscapeChars(dataDir + "/tablespace_map") + "\n";

  // A job that ends inside its set-up has not split its collect-file name
  // yet. The label comes after every collect file of the interface, also
  // when the job ends before it published their count.
  if (collectFileDir[0] == '\0' && getCollectFileAttrib() < 0) {
    PGLastError(kLabelFailed);
    return -1;
  }
  const int32_t collectNum =
      std::max<int32_t>(bkArgs.maxCol, static_cast<int32_t>(m_interfaceCollectFiles)) + 1;
  const std::string collect = getCollectFileName(collectFileDir, collectFileName, collectNum, collectFileExtn);
  const int written = qx::replaceFile(collect, lines);
  if (written != 0) {
    m_event.Error(kTag, "Cannot write collect file %s: %s", collect.c_str(), strerror(-written));
    PGLastError(kLabelFailed);
    return -1;
  }

  // The worker: the argument block, the mapping of the data directory to
  // the job-results directory, this collect file and then no more.
  int command[2] = {-1, -1}, status[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, command) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, status) != 0) {
    m_event.Error(kTag, "Unable to create the socket pair err=%d", errno);
    for (int fd : {command[0], command[1], status[0], status[1]})
      if (fd >= 0) close(fd);
    PGLastError(kLabelFailed);
    return -1;
  }
  // The worker is started through the platform's door: a host program
  // that another account could have put where its path leads is not run.
  qx::ProgramStart start;
  start.argv = workerArguments(getpid(), command[0], status[1], 0);
  // The worker's own ends stay open across the exec.
  start.keep = {command[0], status[1]};
  pid_t pid = -1;
  std::string why;
  const int started = qx::startProgram(start, pid, why);
  close(command[0]);
  close(status[1]);
  if (started != 0) {
    m_event.Error(kTag, "Unable to start the worker %s: %s", start.argv[0].c_str(), why.c_str());
    close(command[1]);
    close(status[0]);
    PGLastError(kLabelFailed);
    return -1;
  }
  m_event.Debug(kTag, "Child Process=<%d> backs up the backup label from collect file %d", static_cast<int>(pid),
                collectNum);

  plfsBackupArgs block = bkArgs;
  block.numStreamsReserved = 0;
  const int32_t mappings = 1;
  SnapMntMapRecord_t mapping;
  memset(&mapping, 0, sizeof mapping);
  snprintf(mapping.origMountPath, sizeof mapping.origMountPath, "%s", dataDir.c_str());
  snprintf(mapping.snapMountPath, sizeof mapping.snapMountPath, "%s", resultsDir.c_str());
  RestartInfo_t assignment;
  memset(&assignment, 0, sizeof assignment);
  assignment.collectNum = collectNum;
  RestartInfo_t noMore;
  memset(&noMore, 0, sizeof noMore);
  // A worker that went away is found by its status below.
  writeAll(command[1], &block, sizeof block, QX_TRANSFER_WAIT);
  writeAll(command[1], &mappings, sizeof mappings, QX_TRANSFER_WAIT);
  writeAll(command[1], &mapping, sizeof mapping, QX_TRANSFER_WAIT);
  writeAll(command[1], &assignment, sizeof assignment, QX_TRANSFER_WAIT);
  writeAll(command[1], &noMore, sizeof noMore, QX_TRANSFER_WAIT);
  close(command[1]);

  // Read until the worker's final status (or its end), then wait for the
  // worker to end.
  std::string messages;
  char buffer[4096];
  StreamEnd end = StreamEnd::kNotYet;
  while (end == StreamEnd::kNotYet) {
    const ssize_t n = read(status[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    messages.append(buffer, static_cast<size_t>(n));
    end = streamEnd(messages);
  }
  close(status[0]);
  int exitStatus = 0;
  while (waitpid(pid, &exitStatus, 0) < 0 && errno == EINTR) {
  }
  if (end != StreamEnd::kCompleted) {
    m_event.Error(kTag, "Child Process=<%d> did not back up the backup label", static_cast<int>(pid));
    PGLastError(kLabelFailed);
    return -1;
  }
  m_event.Debug(kTag, "Backup label of %s backed up", dataDir.c_str());
  return 0;
}
