#pragma once
// What the PostgreSQL client module (libqxpq.so,
// platform/modules/pq_module.cpp) hands the platform: the one table its
// entry returns, the calls libpqInterface (qx/postgres.h) makes of the
// client library.

#include <string>

struct pg_conn;
struct pg_result;

namespace qx {

// Changes whenever the table or the types it passes change, so that a
// module of another build is refused rather than called.
constexpr unsigned kPqModuleVersion = 1;

struct PqModule {
  unsigned version;
  // Opens a connection with the parameters `keys` and `values` (each ended
  // by a null), server notices kept out of standard error. Null with
  // `error` the client library's message when it cannot.
  pg_conn* (*connect)(const char* const* keys, const char* const* values, std::string& error);
  void (*finish)(pg_conn* connection);
  // Runs one SQL text: its result when it succeeded (with or without
  // rows), else null with `error` the server's or client library's text.
  pg_result* (*exec)(pg_conn* connection, const std::string& sql, std::string& error);
  void (*clear)(pg_result* result);
  int (*tuples)(const pg_result* result);
  int (*fields)(const pg_result* result);
  // One field's text; the row and column must lie in the result.
  std::string (*value)(const pg_result* result, int row, int column);
  // The server setting `name`: 1 and `value` when the server shows it, 0
  // when it does not, -1 with `error` when the query failed.
  int (*setting)(pg_conn* connection, const std::string& name, std::string& value, std::string& error);
};

}  // namespace qx

#define QX_PQ_MODULE_FILE "libqxpq.so"
#define QX_PQ_MODULE_ENTRY "qx_pq_module"
