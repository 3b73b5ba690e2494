#pragma once
// The backup mode of a PostgreSQL server around a file-level copy of its
// data directory (a snapshot, or a backup of its files), and the WAL file
// of a location.
//
// Servers 15 and later have only the non-exclusive mode, which belongs to
// the session that started it: start and stop must run on one connection
// that stays open from the one to the other (closing it ends the mode and
// voids the backup). The stop hands back the backup label and, with
// tablespaces, the tablespace map; the copy must hold them as
// "backup_label" and "tablespace_map" in its data directory, where the
// server of an older version would have written its label itself, or
// recovery from the copy cannot find its starting checkpoint.
// Servers before 15 run the exclusive mode: the server writes
// "backup_label" into its live data directory, and the copy takes it along.
//
// Every statement names its argument as a string literal
// (PGCommon::QuoteLiteral): a label or location is never SQL.

#include <string>

#include "qx/error.h"

class ExecutePostgre;

// What ending the backup mode hands back.
struct PgBackupStop {
  std::string location;       // WAL location of the end of the backup
  std::string labelFile;      // the backup label ("" before 15)
  std::string tablespaceMap;  // the tablespace map ("" before 15 or without tablespaces)
};

namespace pgbackupmode {

// True for servers whose backup mode belongs to its session (15 and later).
bool belongsToSession(const std::string& version);

// The statement that starts the backup mode under `label`; its first row
// holds the start location in column 0. From 15 it asks for an immediate
// checkpoint, so the server is not held in backup mode for a paced one.
std::string startStatement(const std::string& label, const std::string& version);
// The statement that ends the backup mode; its first row holds the stop
// location in column 0 and, from 15, the label and the tablespace map in
// columns 1 and 2.
std::string stopStatement(const std::string& version);

// Runs the start on `exepg`. 0 with `location`; -1 when the statement fails
// (exepg.lastError() says why) or gives no row (lastError() is then "").
// `location` is unchanged on failure.
int start(ExecutePostgre& exepg, const std::string& label, const std::string& version, std::string& location);
// Runs the end on `exepg` (from 15 the connection that ran the start). 0
// with `out` filled; -1 as for start (`out` unchanged).
int stop(ExecutePostgre& exepg, const std::string& version, PgBackupStop& out);
// The WAL file name of a location (PGCommon::GetQueryForXLogFileName). 0
// with `name`; -1 as for start (`name` unchanged).
int walFileName(ExecutePostgre& exepg, const std::string& location, const std::string& version, std::string& name);

// Writes the label of `stop` into `dataDir` as "backup_label" and, when not
// empty, its tablespace map as "tablespace_map": each replaced whole
// beneath the folder held (qx::HeldFolder::replaceFile: never through a
// link), mode 0600, owner and group those of `dataDir`. Nothing is written
// for an empty label. Success, or the errno error of the first file that
// could not be written.
CWuError writeLabelFiles(const std::string& dataDir, const PgBackupStop& stop);

}  // namespace pgbackupmode
