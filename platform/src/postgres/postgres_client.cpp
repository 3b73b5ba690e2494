// libpqInterface: one connection to a PostgreSQL server through the client
// library, and the result of its last successful statement. The client
// library is called by the PostgreSQL client module, loaded at the first
// connection.

#include <atomic>
#include <stdexcept>
#include <vector>

#include "core/module_loader.h"
#include "postgres/pq_module.h"
#include "qx/postgres.h"

namespace {

// The client module; throws std::runtime_error naming it and why when it
// cannot be used. Kept once loaded: a result's fields are read one by one.
const qx::PqModule& client() {
  static std::atomic<const qx::PqModule*> loaded{nullptr};
  if (const qx::PqModule* module = loaded.load(std::memory_order_acquire)) return *module;
  std::string why;
  const auto* module = static_cast<const qx::PqModule*>(qx::loadModule(QX_PQ_MODULE_FILE, QX_PQ_MODULE_ENTRY, why));
  if (module == nullptr) throw std::runtime_error(why);
  if (module->version != qx::kPqModuleVersion)
    throw std::runtime_error("cannot load the module " QX_PQ_MODULE_FILE ": it is of another build (version " +
                             std::to_string(module->version) + ", not " + std::to_string(qx::kPqModuleVersion) + ")");
  loaded.store(module, std::memory_order_release);
  return *module;
}

}  // namespace

libpqInterface::libpqInterface(const std::string& binaryDir, const std::string& libraryDir,
                               const std::string& database, const std::string& user,
                               const std::string& password, const std::string& port, const std::string&,
                               const std::string&, const std::string& host, const std::string&, bool)
    : m_binaryDir(binaryDir), m_libraryDir(libraryDir) {
  const qx::PqModule& pq = client();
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

  std::string error;
  m_conn = pq.connect(keys.data(), values.data(), error);
  if (m_conn == nullptr) throw std::runtime_error(error);
}

// A connection exists only once the module is loaded.
libpqInterface::~libpqInterface() {
  if (m_conn == nullptr) return;
  const qx::PqModule& pq = client();
  if (m_result) pq.clear(m_result);
  pq.finish(m_conn);
}

bool libpqInterface::ExecQuery(const std::string& sql) {
  const qx::PqModule& pq = client();
  std::string error;
  pg_result* result = pq.exec(m_conn, sql, error);
  if (result == nullptr) {
    m_lastError = error;
    return false;
  }
  if (m_result) pq.clear(m_result);
  m_result = result;
  m_lastError.clear();
  return true;
}

int libpqInterface::GetNumberOfTuples() const { return m_result ? client().tuples(m_result) : 0; }

int libpqInterface::GetNumberOfFields() const { return m_result ? client().fields(m_result) : 0; }

std::string libpqInterface::GetValue(int row, int column) const {
  if (!m_result || row < 0 || column < 0 || row >= GetNumberOfTuples() || column >= GetNumberOfFields())
    return std::string();
  return client().value(m_result, row, column);
}

bool libpqInterface::GetServerParameter(const std::string& name, std::string* value) {
  std::string found, error;
  const int rc = client().setting(m_conn, name, found, error);
  if (rc < 0) m_lastError = error;
  if (rc > 0 && value) *value = found;
  return rc > 0;
}
