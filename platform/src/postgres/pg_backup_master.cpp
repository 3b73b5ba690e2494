// The backup interfaces as a master's host runs them for its standby's
// backup: backup mode without collect files, and the end of the WAL.

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "postgres/pg_backup_internal.h"
#include "qx/files.h"
#include "qx/held_folder.h"
#include "qx/log.h"
#include "qx/pgbackup_master.h"
#include "qx/platform.h"
#include "qx/postgres.h"

namespace {

// A backup label is a few lines; one larger is refused, never read whole.
constexpr size_t kLabelMost = 16384;

using qx::pgbackup::ServerAccess;

// From this server version number on (PostgreSQL 15), a holder keeps the backup mode and hands
// back the label. Below it, plain statements begin and end the mode, and the label is a file in
// the data directory. Start and Shutdown must branch on the same value, or one would end a mode
// the other began in a different way.
const int kNonExclusiveVersion = 150000;

// The interfaces here answer 1 for success and 0 for failure, so an error path can be one return
// statement that also records its text.
int failedWith(const std::string& text) {
  qx::pgbackup::failed(text);
  return 0;
}

// Where the start text of the job's backup mode on the master is kept while
// its holder runs.
std::string startTextFile(uint64_t jobId) {
  // The job id keeps jobs apart. Start writes the file and reads it again when the job is
  // restarted; Shutdown removes it.
  return qx::rootPath("postgres/qxbackup_" + std::to_string(jobId) + ".start");
}

std::string labelText(uint64_t jobId) { return "qxbackup of job " + std::to_string(jobId) + " for its standby"; }

// The WAL file holding `location`, asked of the (primary) server.
bool walFileOf(libpqInterface& server, const std::string& location, std::string& file, std::string& error) {
  // The version decides between pg_walfile_name and the name that function had before version 10.
  std::string version;
  server.GetServerParameter("server_version", &version);
  std::vector<std::string> values;
  if (!qx::pgbackup::queryColumn(server, PGCommon::GetQueryForXLogFileName(location, version), values, error))
    return false;
  // A query can succeed and still give no row or an empty value. Both fail here, so a start text
  // never ends in an empty file name.
  if (values.empty() || values[0].empty()) {
    error = "the server names no WAL file for " + location;
    return false;
  }
  file = values[0];
  return true;
}

bool dataDirectory(libpqInterface& server, std::string& dir, std::string& error) {
  // PostgreSQL shows this setting only to superusers and members of pg_read_all_settings, so a
  // login that connects well can still fail here.
  if (server.GetServerParameter("data_directory", &dir) && !dir.empty()) return true;
  error = "the server does not show its data directory";
  return false;
}

}  // namespace

// On success startText is "location,file", for example "0/3000028,000000010000000000000003" on
// timeline 1 with 16 MB WAL files.
int PostGreFsBackupInterfaceStart(uint64_t jobId, const std::string& binaryPath, const std::string& libraryPath,
                                  const std::string& database, const std::string& hostAddr, const std::string& port,
                                  const std::string& user, const std::string& password, const std::string&,
                                  std::string& startText, PGBackupProgressCallback, void*, const std::string&,
                                  const std::string&, const std::string&, const std::string&) {
  // Asked before the connection is made, so a refusal leaves the server and the job's start text
  // as they were.
  if (qx::knob::countedRefuses("PostGreFsBackupInterfaceStart.master"))
    return failedWith("The file-system backup interface refused to start the backup mode");
  const ServerAccess access = {binaryPath, libraryPath, database, hostAddr, port, user, password};
  std::string error, location;
  std::unique_ptr<libpqInterface> server = qx::pgbackup::connect(access, error);
  if (!server) return failedWith(error);
  const int versionNum = qx::pgbackup::serverVersionNum(*server);
  if (versionNum >= kNonExclusiveVersion) {
    // A restarted job keeps the backup mode its first attempt began while
    // that still holds: what the standby copied then stays valid.
    std::string kept;
    // All three must hold. A live holder without its start text is of no use, because the standby
    // could not be told where its backup began.
    if (qx::pgbackup::holderAlive(jobId) && qx::readFile(startTextFile(jobId), kept) && !kept.empty()) {
      startText = kept;
      QX_LOG(1, static_cast<int64_t>(jobId), "Job %llu keeps its backup mode on the master, begun at %s",
             static_cast<unsigned long long>(jobId), startText.c_str());
      return 1;
    }
    // Reached on a first attempt and also when the holder or its text was not usable, so whatever
    // the job still holds is let go before a new mode begins.
    qx::pgbackup::releaseHolder(jobId);
    if (qx::pgbackup::startHolder(jobId, access, labelText(jobId), error, &location) != 0)
      return failedWith("Could not start the backup mode of the PostgreSQL server: " + error);
  } else {
    // This mode has to outlast the connection, which closes when the function returns; Shutdown
    // ends it over a new one.
    std::vector<std::string> values;
    if (!qx::pgbackup::queryColumn(*server, qx::pgBackupStartStatement(versionNum, labelText(jobId)), values, error) ||
        values.empty())
      return failedWith("Could not start the backup mode of the PostgreSQL server: " + error);
    location = values[0];
  }
  std::string file;
  // The file name can only be asked for once the location is known, so the mode is already on when
  // this fails and has to be undone.
  if (!walFileOf(*server, location, file, error)) {
    // No backup mode is left behind a start that fails.
    if (versionNum >= kNonExclusiveVersion) {
      qx::pgbackup::releaseHolder(jobId);
    } else {
      // The outcome of this stop is dropped on purpose: the caller gets the error of the file name
      // query, which came first.
      std::vector<std::string> ignored;
      std::string stopError;
      qx::pgbackup::queryColumn(*server, qx::pgBackupStopStatement(versionNum), ignored, stopError);
    }
    return failedWith(error);
  }
  startText = location + "," + file;
  // Written only once the whole text is known. Older servers need no such file, as only the holder
  // branch above reads it.
  if (versionNum >= kNonExclusiveVersion) qx::replaceFile(startTextFile(jobId), startText);
  QX_LOG(1, static_cast<int64_t>(jobId), "Backup mode of job %llu started on the master at %s",
         static_cast<unsigned long long>(jobId), startText.c_str());
  return 1;
}

// Ends what Start began. A status of 0 asks for the label and its start WAL file; with another
// status the mode is ended without them, and the call still returns 1.
int PostGreFsBackupInterfaceShutdown(uint64_t jobId, const std::string& binaryPath, const std::string& libraryPath,
                                     const std::string& database, const std::string& hostAddr,
                                     const std::string& port, const std::string& user, const std::string& password,
                                     const std::string&, int status, std::string& startLogNumber,
                                     PGBackupProgressCallback, void*, const std::string&, const std::string&,
                                     const std::string&, const std::string&, std::string* backupLabel) {
  // Cleared before anything can fail, so no early return leaves a value of an earlier call behind.
  startLogNumber.clear();
  if (backupLabel != nullptr) backupLabel->clear();
  if (qx::knob::countedRefuses("PostGreFsBackupInterfaceShutdown.master"))
    return failedWith("The file-system backup interface refused to end the backup mode");
  const ServerAccess access = {binaryPath, libraryPath, database, hostAddr, port, user, password};
  std::string error;
  // Needed for the holder branch too, since the server's version picks the branch.
  std::unique_ptr<libpqInterface> server = qx::pgbackup::connect(access, error);
  if (!server) return failedWith(error);
  const int versionNum = qx::pgbackup::serverVersionNum(*server);
  std::string label;
  if (versionNum >= kNonExclusiveVersion) {
    // Goes before the holder is ended, so that a later Start of this job cannot take up a mode
    // that is being closed.
    unlink_utf(startTextFile(jobId).c_str());
    if (status != 0) {
      qx::pgbackup::releaseHolder(jobId);
      return 1;
    }
    std::string map;
    if (qx::pgbackup::stopHolder(jobId, label, map, error) != 0)
      return failedWith("Could not end the backup mode of the PostgreSQL server: " + error);
    // Set in this branch alone; with older servers the caller's string stays empty.
    if (backupLabel != nullptr) *backupLabel = label;
  } else {
    // The label is read beneath the server's data directory held, and only
    // as a regular file.
    std::string dir;
    qx::HeldFolder data;
    // The label must be read before the stop statement below, because the server removes
    // backup_label when it ends this kind of backup mode. With a non-zero status the first test
    // skips the reading.
    if (status == 0 && (!dataDirectory(*server, dir, error) || data.hold(dir) != 0 ||
                        data.readFile("backup_label", label, kLabelMost) != 0))
      return failedWith("Cannot read the backup label of the PostgreSQL server: " + error);
    std::vector<std::string> values;
    // Runs for either status, so the status test comes after it: an abandoned backup must leave
    // the mode as well.
    if (!qx::pgbackup::queryColumn(*server, qx::pgBackupStopStatement(versionNum), values, error))
      return failedWith("Could not end the backup mode of the PostgreSQL server: " + error);
    if (status != 0) return 1;
  }
  // Both branches have filled the label by now. One that names no start file fails the call
  // although the backup mode has already ended.
  startLogNumber = qx::pgBackupLabelStartFile(label);
  if (startLogNumber.empty()) return failedWith("The backup label names no start WAL file");
  return 1;
}

// Finishes the current WAL file and waits for it in archiveLogDir. On success endText has the same
// "location,file" shape as the start text.
int PostGreLogBackupInterfaceStart(uint64_t jobId, bool, const std::string& binaryPath,
                                   const std::string& libraryPath, const std::string& database,
                                   const std::string& hostAddr, const std::string& port, const std::string& user,
                                   const std::string& password, const std::string& archiveLogDir, int,
                                   const std::string&, std::string& endText, PGBackupProgressCallback, void*,
                                   const std::string&, const std::string&, const std::string&) {
  if (qx::knob::countedRefuses("PostGreLogBackupInterfaceStart.master"))
    return failedWith("The log backup interface refused to start");
  const ServerAccess access = {binaryPath, libraryPath, database, hostAddr, port, user, password};
  std::string error, location, finished;
  std::unique_ptr<libpqInterface> server = qx::pgbackup::connect(access, error);
  if (!server) return failedWith(error);
  // An idle server sits at the start of an empty WAL file, where a switch
  // writes nothing that a standby could replay past: one small record
  // first makes the switch real.
  std::string version;
  server->GetServerParameter("server_version", &version);
  // The function exists from 9.6 on. Its first argument, false, makes the message
  // non-transactional, so it is written at once and not with a commit.
  if (PGCommon::PGMajorCompareVersion(version, "9.6", ".") >= 0)
    server->ExecQuery("SELECT pg_logical_emit_message(false, 'qxbackup', '')");
  long long segmentSize = 0;
  qx::pgbackup::ArchiveProof proof;
  // The order matters: the wait needs the segment size and the name of the file the switch
  // finished. The first step that fails skips the rest and leaves its text in error.
  if (!qx::pgbackup::walSegmentSize(*server, segmentSize, error) ||
      !qx::pgbackup::switchWal(*server, location, finished, error) ||
      !qx::pgbackup::waitForArchive(*server, archiveLogDir, finished, segmentSize, proof, error))
    return failedWith(error);
  endText = location + "," + finished;
  QX_LOG(1, static_cast<int64_t>(jobId), "WAL of job %llu ends at %s", static_cast<unsigned long long>(jobId),
         endText.c_str());
  return 1;
}
