// libqxpq.so: the platform's calls of the PostgreSQL client library, loaded
// when a process first connects (postgres/pq_module.h).

#include <libpq-fe.h>

#include "postgres/pq_module.h"

namespace {

// The client library's message without its trailing line feed.
std::string trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Keeps server notices out of the process's standard error; the engine
// logs what it needs itself.
void ignoreNotice(void*, const char*) {}

pg_conn* connect(const char* const* keys, const char* const* values, std::string& error) {
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (conn == nullptr) {
    error = "out of memory while connecting to PostgreSQL";
    return nullptr;
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    error = trimmed(PQerrorMessage(conn));
    if (error.empty()) error = "cannot connect to PostgreSQL";
    PQfinish(conn);
    return nullptr;
  }
  PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  return conn;
}

void finish(pg_conn* conn) { PQfinish(conn); }

pg_result* exec(pg_conn* conn, const std::string& sql, std::string& error) {
  PGresult* result = PQexec(conn, sql.c_str());
  ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return result;
  error = trimmed(result ? PQresultErrorMessage(result) : PQerrorMessage(conn));
  if (error.empty()) error = trimmed(PQerrorMessage(conn));
  if (error.empty()) error = PQresStatus(status);
  if (result) PQclear(result);
  return nullptr;
}

void clear(pg_result* result) { PQclear(result); }

int tuples(const pg_result* result) { return PQntuples(result); }

int fields(const pg_result* result) { return PQnfields(result); }

std::string value(const pg_result* result, int row, int column) {
  return std::string(PQgetvalue(result, row, column), static_cast<size_t>(PQgetlength(result, row, column)));
}

int setting(pg_conn* conn, const std::string& name, std::string& value, std::string& error) {
  // pg_settings answers every version and simply has no row for a name it
  // does not know or does not show to this user.
  const char* params[1] = {name.c_str()};
  PGresult* result = PQexecParams(conn, "SELECT setting FROM pg_catalog.pg_settings WHERE name = lower($1)", 1,
                                  nullptr, params, nullptr, nullptr, 0);
  int found = 0;
  if (result && PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1 && !PQgetisnull(result, 0, 0)) {
    value = PQgetvalue(result, 0, 0);
    found = 1;
  } else if (result && PQresultStatus(result) != PGRES_TUPLES_OK) {
    error = trimmed(PQresultErrorMessage(result));
    found = -1;
  }
  if (result) PQclear(result);
  return found;
}

const qx::PqModule kModule = {qx::kPqModuleVersion, connect, finish, exec, clear, tuples, fields, value, setting};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* qx_pq_module() { return &kModule; }
