// libpqInterface: one connection to a PostgreSQL server through the client
// library, and the result of its last successful statement.

#include <libpq-fe.h>

#include <stdexcept>
#include <vector>

#include "qx/postgres.h"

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

}  // namespace

libpqInterface::libpqInterface(const std::string& binaryDir, const std::string& libraryDir,
                               const std::string& database, const std::string& user,
                               const std::string& password, const std::string& port, const std::string&,
                               const std::string&, const std::string& host, const std::string&, bool)
    : m_binaryDir(binaryDir), m_libraryDir(libraryDir) {
  // Values travel as separate parameters, never as one connection string,
  // so quotes or blanks in a database name or password need no escaping.
  std::vector<const char*> keys;
  std::vector<const char*> values;
  auto add = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    keys.push_back(key);
    values.push_back(value.c_str());
  };
  add("host", host);
  add("port", port);
  add("dbname", database);
  add("user", user);
  add("password", password);
  keys.push_back("connect_timeout");
  values.push_back("30");
  keys.push_back("fallback_application_name");
  values.push_back("merrow");
  keys.push_back(nullptr);
  values.push_back(nullptr);

  m_conn = PQconnectdbParams(keys.data(), values.data(), 0);
  if (m_conn == nullptr) throw std::runtime_error("out of memory while connecting to PostgreSQL");
  if (PQstatus(m_conn) != CONNECTION_OK) {
    std::string message = trimmed(PQerrorMessage(m_conn));
    PQfinish(m_conn);
    m_conn = nullptr;
    throw std::runtime_error(message.empty() ? "cannot connect to PostgreSQL" : message);
  }
  PQsetNoticeProcessor(m_conn, ignoreNotice, nullptr);
}

libpqInterface::~libpqInterface() {
  if (m_result) PQclear(m_result);
  if (m_conn) PQfinish(m_conn);
}

bool libpqInterface::ExecQuery(const std::string& sql) {
  PGresult* result = PQexec(m_conn, sql.c_str());
  ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    m_lastError = trimmed(result ? PQresultErrorMessage(result) : PQerrorMessage(m_conn));
    if (m_lastError.empty()) m_lastError = trimmed(PQerrorMessage(m_conn));
    if (m_lastError.empty()) m_lastError = PQresStatus(status);
    if (result) PQclear(result);
    return false;
  }
  if (m_result) PQclear(m_result);
  m_result = result;
  m_lastError.clear();
  return true;
}

int libpqInterface::GetNumberOfTuples() const { return m_result ? PQntuples(m_result) : 0; }

int libpqInterface::GetNumberOfFields() const { return m_result ? PQnfields(m_result) : 0; }

std::string libpqInterface::GetValue(int row, int column) const {
  if (!m_result || row < 0 || column < 0 || row >= PQntuples(m_result) || column >= PQnfields(m_result))
    return std::string();
  const char* value = PQgetvalue(m_result, row, column);
  return std::string(value, static_cast<size_t>(PQgetlength(m_result, row, column)));
}

bool libpqInterface::GetServerParameter(const std::string& name, std::string* value) {
  // pg_settings answers every version and simply has no row for a name it
  // does not know or does not show to this user.
  const char* params[1] = {name.c_str()};
  PGresult* result =
      PQexecParams(m_conn, "SELECT setting FROM pg_catalog.pg_settings WHERE name = lower($1)", 1, nullptr, params,
                   nullptr, nullptr, 0);
  bool found = false;
  if (result && PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1 && !PQgetisnull(result, 0, 0)) {
    if (value) *value = PQgetvalue(result, 0, 0);
    found = true;
  } else if (result && PQresultStatus(result) != PGRES_TUPLES_OK) {
    m_lastError = trimmed(PQresultErrorMessage(result));
  }
  if (result) PQclear(result);
  return found;
}
