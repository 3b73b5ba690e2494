#pragma once
// BaseBackupPostGres: the collect file of a file-level backup of a data
// directory, written while the server is in backup mode.
//
// Use: init, CreatePostGresCollectFile (which starts the backup mode),
// copy what the collect file names, stopBackup.
//
// Servers 15 and later keep the backup mode in one session: startBackup
// opens it and runs pg_backup_start, stopBackup runs pg_backup_stop in it
// and writes the backup label it returns as "backup_label" (and a
// tablespace map, when the server returns one, as "tablespace_map") in the
// collect file's directory; the live data directory never gets a label.
// Older servers are put into backup mode and out of it by the psql client
// tool. The server is reached by its port (and whatever the environment
// says about host and password).

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class libpqInterface;

class BaseBackupPostGres {
 public:
  BaseBackupPostGres();
  // Closes the backup session, which ends a backup mode still open in it.
  ~BaseBackupPostGres();
  BaseBackupPostGres(const BaseBackupPostGres&) = delete;
  BaseBackupPostGres& operator=(const BaseBackupPostGres&) = delete;

  // Stores the texts; one trailing "/" of the data directory is removed.
  // The fourth text is kept and not used. Returns 0.
  int init(std::string binaryDir, std::string user, std::string port, std::string fourth, std::string dataDir,
           std::string collectFile);
  // Puts the server into backup mode under the label "label<job id>".
  // 0, or -1 when the server cannot be reached or refuses.
  int startBackup();
  // Ends the backup mode. 0, or -1 when the server refuses or the label
  // cannot be written.
  int stopBackup();
  // Writes the collect file: the ancestors of the data directory ("/",
  // "/a/", ... each ending in "/"), then the data directory and every
  // directory and regular file below it, depth first (links, devices, pipes
  // and sockets are left out). Starts the backup mode first. 0; -1 when the
  // collect file cannot be opened or written; the failing step's code
  // otherwise.
  int CreatePostGresCollectFile();
  // Writes `path` when it is a directory or a regular file, and the content
  // of a directory. 0, or -1 when the path's status cannot be read.
  int getDirContent(const std::string& path, FILE* out);
  // Writes the content of a directory. 1 when it was listed and closed; 0
  // when it cannot be opened or closed.
  int dirwalk(const std::string& dir, FILE* out);

  // The psql commands that start and end the backup mode of servers older
  // than 15.
  std::vector<std::string> startBackupCommand() const;
  std::vector<std::string> stopBackupCommand() const;
  // "label" followed by the job id.
  static std::string backupLabel();

 private:
  int runPsql(const std::vector<std::string>& argv);
  bool writeBesideCollectFile(const char* name, const std::string& contents);

  std::string m_binaryDir;
  std::string m_user;
  std::string m_fourth;
  std::string m_port;
  std::string m_collectFile;
  std::string m_dataDir;
  // The session holding the backup mode of a server 15 or later.
  std::unique_ptr<libpqInterface> m_session;
};
