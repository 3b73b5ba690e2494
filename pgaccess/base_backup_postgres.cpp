// BaseBackupPostGres: backup mode around the collect file of a data
// directory.

#include "pgaccess/base_backup_postgres.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "pgaccess/tool_command.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/held_folder.h"
#include "qx/postgres.h"

namespace {

// Builds the list of paths a file-level backup has to copy, with the server in backup mode while
// the list is made. CreatePostGresCollectFile empties the target file, calls startBackup, gathers
// the lines in memory through getDirContent and dirwalk, which call each other down the tree, and
// then replaces the file. The backup mode stays on afterwards, and stopBackup ends it once the
// copying is done. The two ends are tied together by m_session: when it is set, the mode lives in
// that connection, and when it is null, stopBackup goes through psql.
const char* const kTag = "BaseBackupPostGres";
// server_version_num from which the backup mode lives in one session.
const long kSessionBackupVersion = 150000;

// Replaces the file `path` with `text` beneath its folder held (the folder
// is not made). 0 or -errno.
int writeWhole(const std::string& path, const std::string& text) {
  qx::HeldFolder folder;
  std::string name;
  const int rc = folder.holdParentOf(path, name);
  // replaceFile runs only when the parent folder could be held, so the first failure is the one
  // returned.
  return rc != 0 ? rc : folder.replaceFile(name, text);
}

bool writeLine(FILE* out, const std::string& line) {
  return fwrite(line.data(), 1, line.size(), out) == line.size() && fputc('\n', out) != EOF;
}

}  // namespace

BaseBackupPostGres::BaseBackupPostGres() {}

// Defined here and not in the header, because the header only forward-declares libpqInterface and
// unique_ptr needs the full type to delete it.
BaseBackupPostGres::~BaseBackupPostGres() {}

int BaseBackupPostGres::init(std::string binaryDir, std::string user, std::string port, std::string fourth,
                             std::string dataDir, std::string collectFile) {
  m_binaryDir = std::move(binaryDir);
  m_user = std::move(user);
  m_port = std::move(port);
  m_fourth = std::move(fourth);
  m_dataDir = std::move(dataDir);
  m_collectFile = std::move(collectFile);
  // Without this "/a/b/" would list "/a/b/" among the ancestors and name its entries "/a/b//x",
  // since dirwalk joins with its own "/".
  if (!m_dataDir.empty() && m_dataDir.back() == '/') m_dataDir.pop_back();
  return 0;
}

std::string BaseBackupPostGres::backupLabel() { return "label" + std::to_string(static_cast<long>(EvDebug::getJobId())); }

// The label is "label" and a number, so it can stand between the quotes without escaping.
// "postgres" is the database to connect to.
std::vector<std::string> BaseBackupPostGres::startBackupCommand() const {
  return {m_binaryDir + "/psql", "-U", m_user, "-p", m_port, "-A", "postgres", "-c",
          "SELECT pg_start_backup('" + backupLabel() + "')"};
}

std::vector<std::string> BaseBackupPostGres::stopBackupCommand() const {
  return {m_binaryDir + "/psql", "-U", m_user, "-p", m_port, "-A", "postgres", "-c", "SELECT pg_stop_backup();"};
}

int BaseBackupPostGres::runPsql(const std::vector<std::string>& argv) {
  EvDebug log;
  std::string output, error;
  const std::string command = pgtool::commandText(argv);
  if (PGCommon::RunProgram(argv, {}, &output, &error) != 0) {
    log.Error(kTag, "[%s] failed command %s", output.c_str(), error.c_str());
    log.Error(kTag, "command was %s", command.c_str());
    return -1;
  }
  log.Debug(kTag, "command [%s] [%s]", command.c_str(), output.c_str());
  return 0;
}

int BaseBackupPostGres::startBackup() {
  EvDebug log;
  // Closes a session left from an earlier start, which also ends a backup mode still open in it.
  m_session.reset();
  std::unique_ptr<libpqInterface> session;
  try {
    session.reset(new libpqInterface(m_binaryDir, "", "postgres", m_user, "", m_port, "", "", "", "", false));
  } catch (const std::exception& e) {
    log.Error(kTag, "Cannot connect to the server at port %s: %s", m_port.c_str(), e.what());
    return -1;
  }
  if (!session->ExecQuery("SHOW server_version_num") || session->GetNumberOfTuples() < 1) {
    log.Error(kTag, "Cannot read the server's version: %s", session->GetLastErrorMessage().c_str());
    return -1;
  }
  // A version of 140010 is below 150000 and takes the psql path, 150004 stays in this session. The
  // psql path works for older servers because their backup mode outlives the connection that
  // started it.
  if (atol(session->GetValue(0, 0).c_str()) < kSessionBackupVersion) {
    session.reset();
    return runPsql(startBackupCommand());
  }
  // No second argument is given, so the server may spread its checkpoint and this call can take a
  // while to return.
  const std::string sql = "SELECT pg_backup_start(" + PGCommon::QuoteLiteral(backupLabel()) + ")";
  if (!session->ExecQuery(sql)) {
    log.Error(kTag, "[%s] failed command %s", session->GetLastErrorMessage().c_str(), sql.c_str());
    return -1;
  }
  log.Debug(kTag, "command [%s] [%s]", sql.c_str(), session->GetValue(0, 0).c_str());
  // The session is kept only after the start succeeded; on the earlier returns it closes with the
  // local pointer and m_session stays null.
  m_session = std::move(session);
  return 0;
}

bool BaseBackupPostGres::writeBesideCollectFile(const char* name, const std::string& contents) {
  EvDebug log;
  std::string dir = CWuPath::GetParent(m_collectFile);
  // A collect file given without a folder has its label written to the current directory.
  if (dir.empty()) dir = ".";
  const std::string path = CWuPath::Append(dir, name);
  const int rc = writeWhole(path, contents);
  if (rc != 0) {
    log.Error(kTag, "Cannot write %s: %s", path.c_str(), strerror(-rc));
    return false;
  }
  log.Debug(kTag, "Wrote %s", path.c_str());
  return true;
}

int BaseBackupPostGres::stopBackup() {
  EvDebug log;
  if (!m_session) return runPsql(stopBackupCommand());
  // Taking the session out of the member closes the connection on every return below, the failing
  // ones included, and leaves m_session null.
  std::unique_ptr<libpqInterface> session = std::move(m_session);
  static const char* const sql = "SELECT labelfile, spcmapfile FROM pg_backup_stop()";
  if (!session->ExecQuery(sql) || session->GetNumberOfTuples() < 1) {
    log.Error(kTag, "[%s] failed command %s", session->GetLastErrorMessage().c_str(), sql);
    return -1;
  }
  // Both values are copied out before the session, which owns the result, is closed.
  const std::string label = session->GetValue(0, 0);
  const std::string tablespaceMap = session->GetValue(0, 1);
  session.reset();
  log.Debug(kTag, "command [%s] [%s]", sql, label.c_str());
  // The backup mode has already ended here, so a failed write cannot be repeated by a second stop:
  // the label text is gone with this call. A restore needs the label to find where recovery
  // starts.
  if (!writeBesideCollectFile("backup_label", label)) return -1;
  // The map is empty when the server has no extra tablespaces, and then no file is written.
  if (!tablespaceMap.empty() && !writeBesideCollectFile("tablespace_map", tablespaceMap)) return -1;
  return 0;
}

int BaseBackupPostGres::CreatePostGresCollectFile() {
  EvDebug log;
  // The lines are gathered in memory and the file replaced whole at the
  // end; it is emptied first, so a collect file that cannot be written
  // fails the call before the backup mode starts.
  int written = writeWhole(m_collectFile, "");
  if (written != 0) {
    log.Error(kTag, " Error opening collect file %s: %s", m_collectFile.c_str(), strerror(-written));
    return -1;
  }
  char* lines = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&lines, &length);
  if (!out) {
    log.Error(kTag, " Error opening collect file %s: %s", m_collectFile.c_str(), strerror(errno));
    return -1;
  }
  // From here on the server is in backup mode, and the error returns further down do not end it.
  int rc = startBackup();
  if (rc != 0) {
    log.Error(kTag, "startBackup failed");
    fclose(out);
    free(lines);
    return rc;
  }
  bool ok = true;
  // For "/var/lib/pg" this writes "/", "/var/" and "/var/lib/"; the data directory itself has no
  // trailing "/" and is written by getDirContent.
  for (size_t slash = m_dataDir.find('/'); slash != std::string::npos; slash = m_dataDir.find('/', slash + 1))
    ok = ok && writeLine(out, m_dataDir.substr(0, slash + 1));
  rc = getDirContent(m_dataDir, out);
  if (rc != 0) log.Error(kTag, "getDirContent failed with errno = %d", errno);
  // getDirContent does not report failed writes, but the stream's error flag stays set, so one
  // check after the walk catches them all.
  ok = !ferror(out) && ok;
  // The buffer and its length are only final after the stream is closed, so this has to come
  // before `lines` is read. The buffer belongs to the caller and is freed below.
  ok = fclose(out) == 0 && ok;
  written = ok ? writeWhole(m_collectFile, std::string(lines, length)) : -ENOMEM;
  free(lines);
  if (written != 0) {
    log.Error(kTag, "Cannot write collect file %s: %s", m_collectFile.c_str(), strerror(-written));
    return -1;
  }
  // Non-zero here means the data directory's own status could not be read; the collect file then
  // holds just the ancestors.
  return rc;
}

int BaseBackupPostGres::getDirContent(const std::string& path, FILE* out) {
  EvDebug log;
  struct stat st;
  // lstat does not follow links, so a link is seen as a link and left out, and the walk cannot
  // loop through one.
  if (lstat_utf(path.c_str(), &st) != 0) {
    log.Error(kTag, "lstat[%s] with errno %d", path.c_str(), errno);
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    // The directory's line goes out before its content, so a reader of the list meets each parent
    // before its children.
    writeLine(out, path);
    dirwalk(path, out);
  } else if (S_ISREG(st.st_mode)) {
    writeLine(out, path);
  }
  return 0;
}

int BaseBackupPostGres::dirwalk(const std::string& dir, FILE* out) {
  DIR* listing = opendir_utf(dir.c_str());
  if (!listing) return 0;
  while (struct dirent* entry = readdir(listing)) {
    // Following "." would recurse without end, and ".." would climb out of the data directory.
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    // An entry that vanishes between readdir and lstat on a live server is logged and passed over;
    // the walk goes on. Each level keeps its directory open, so the depth of the tree sets how
    // many descriptors are in use.
    getDirContent(dir + "/" + entry->d_name, out);
  }
  return closedir(listing) == 0 ? 1 : 0;
}
