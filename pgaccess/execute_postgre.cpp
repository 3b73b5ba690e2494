// ExecutePostgre: SQL through the client library, results as vectors whose
// first value sits at index 1.

#include "pgaccess/execute_postgre.h"

#include <exception>

#include "qx/error.h"
#include "qx/log.h"
#include "qx/postgres.h"

namespace {
// Runs SQL over one owned libpq connection and hands results out as string vectors. init opens the
// connection, postgre_Query runs a statement and records the size of its result, and getCol and
// getRow then copy values out of the result still held by the connection. They must therefore be
// called before the next statement. Both vectors start with this placeholder, so the first real
// value is at index 1 and loops over them start there.
const char* const kPlaceholder = "Dummy";
}

ExecutePostgre::ExecutePostgre() : libpq(nullptr), rows(0), columns(0) {}

// Only stores the settings and does not connect: postgre_Query fails with "no connection" until
// init is called.
ExecutePostgre::ExecutePostgre(std::string libpath_, std::string binpath_, std::string user, std::string password_,
                               std::string database_, std::string /*host*/, std::string port_)
    : libpq(nullptr),
      libpath(std::move(libpath_)),
      binpath(std::move(binpath_)),
      pguser(std::move(user)),
      password(std::move(password_)),
      port(std::move(port_)),
      rows(0),
      columns(0),
      database(std::move(database_)) {}

ExecutePostgre::~ExecutePostgre() { delete libpq; }

// The host is used for this connection only and is not stored. On failure the new settings stay in
// place, libpq is null and lastError tells the cause.
int ExecutePostgre::init(std::string libpath_, std::string binpath_, std::string user, std::string password_,
                         std::string database_, std::string host, std::string port_) {
  static const char* const tag = "ExecutePostgre::init";
  EvDebug log;
  libpath = std::move(libpath_);
  binpath = std::move(binpath_);
  pguser = std::move(user);
  password = std::move(password_);
  database = std::move(database_);
  port = std::move(port_);
  log.DebugLvl(tag, 3, "this->libpath = %s this->binpath = %s this->pguser =%s this->database = %s this->port = %s",
               libpath.c_str(), binpath.c_str(), pguser.c_str(), database.c_str(), port.c_str());
  if (libpq) {
    log.DebugLvl(tag, 1, "connecting to DataBase = %s ", database.c_str());
    delete libpq;
    // The constructor below may throw, and a stale pointer would then be deleted a second time by
    // the destructor.
    libpq = nullptr;
  }
  // A new connection has no result yet.
  rows = 0;
  columns = 0;
  try {
    libpq = new libpqInterface(binpath, libpath, database, pguser, password, port, "", "", host, "", false);
    m_lastError.clear();
    return 0;
  } catch (const QxException& e) {
    m_lastError = e.getMessage();
    log.Error(tag, "eRRoR -- QxException: %s", e.getMessage());
  } catch (const std::exception& e) {
    m_lastError = e.what();
    log.Error(tag, "eRRoR -- %s", e.what());
  } catch (...) {
    m_lastError = "UnHandled exception";
    log.Error(tag, "eRRoR -- UnHandled exception");
  }
  return -1;
}

int ExecutePostgre::postgre_Query(std::string sql) {
  static const char* const tag = "ExecutePostgre::postgre_Query";
  EvDebug log;
  log.DebugLvl(tag, 4, "query = %s", sql.c_str());
  if (!libpq) {
    m_lastError = "no connection";
    log.Error(tag, "eRRoR -- failed to execute query[%s]", sql.c_str());
    log.Error(tag, "eRRoR -- %s", m_lastError.c_str());
    return -1;
  }
  if (!libpq->ExecQuery(sql)) {
    m_lastError = libpq->GetLastErrorMessage();
    log.Error(tag, "eRRoR -- failed to execute query[%s]", sql.c_str());
    log.Error(tag, "eRRoR -- %s", m_lastError.c_str());
    return -1;
  }
  m_lastError.clear();
  // The sizes are kept as the bounds for getCol and getRow; a statement that returns no columns
  // sets `columns` to 0.
  rows = libpq->GetNumberOfTuples();
  columns = libpq->GetNumberOfFields();
  log.DebugLvl(tag, 4, "Result_rows = %d Result_columns = %d", rows, columns);
  // The level is checked up front so that a large result is not read cell by cell for nothing.
  if (EvDebug::getDebugLevel() >= 6) {
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) log.DebugLvl(tag, 6, "%d %d = %s", r, c, libpq->GetValue(r, c).c_str());
  }
  return 0;
}

// Returns 0 in every case, so callers judge by the size of `out`. Rows "a" and "b" give {"Dummy",
// "a", "b"}; a result with columns but no rows gives just the placeholder; a column out of range
// gives an empty vector.
int ExecutePostgre::getCol(int col, std::vector<std::string>& out) {
  static const char* const tag = "ExecutePostgre::getCol";
  EvDebug log;
  out.clear();
  if (columns == 0 || !libpq) return 0;
  if (col < 0 || col >= columns) {
    log.Error(tag, "column %d outside the result's %d columns", col, columns);
    return 0;
  }
  out.push_back(kPlaceholder);
  log.DebugLvl(tag, 4, "Colunm = %d", col);
  for (int r = 0; r < rows; ++r) {
    out.push_back(libpq->GetValue(r, col));
    log.DebugLvl(tag, 4, "Matrix[%d][%d][ %s ]", r, col, out.back().c_str());
  }
  return 0;
}

int ExecutePostgre::getRow(int row, std::vector<std::string>& out) {
  static const char* const tag = "ExecutePostgre::getRow";
  EvDebug log;
  out.clear();
  log.DebugLvl(tag, 4, "Row = %d", row);
  // Unlike getCol, a result without rows gives an empty vector here, without the placeholder.
  if (rows == 0 || !libpq) return 0;
  if (row < 0 || row >= rows) {
    log.Error(tag, "row %d outside the result's %d rows", row, rows);
    return 0;
  }
  out.push_back(kPlaceholder);
  for (int c = 0; c < columns; ++c) {
    out.push_back(libpq->GetValue(row, c));
    log.DebugLvl(tag, 4, "Matrix[%d][%d][ %s ]", row, c, out.back().c_str());
  }
  return 0;
}

// Empty after a successful init or query, otherwise the text of the latest failure.
std::string ExecutePostgre::lastError() const { return m_lastError; }
