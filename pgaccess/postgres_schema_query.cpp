// The schema-list statement.

#include "pgaccess/postgres_schema_query.h"

#include "qx/postgres.h"

namespace {

// The "pg_" prefix is matched literally: an unescaped "_" would be a
// wildcard and leave out user schemas such as "pgdata".
const char* const kNewForm =
    "SELECT CASE WHEN nspname LIKE E'pg\\_temp\\_%' THEN 1 WHEN (nspname LIKE E'pg\\_%') THEN 0 ELSE 3 END AS "
    "nsptyp, nsp.nspname, nsp.oid, pg_get_userbyid(nspowner) AS namespaceowner, nspacl, description, "
    "has_schema_privilege(nsp.oid, 'CREATE') as cancreate FROM pg_namespace nsp LEFT OUTER JOIN pg_description des "
    "ON des.objoid=nsp.oid WHERE NOT ((nspname = 'pg_catalog' and (SELECT count(*) FROM pg_class WHERE relname = "
    "'pg_class' AND relnamespace = nsp.oid) > 0) OR (nspname = 'pgagent' and (SELECT count(*) FROM pg_class WHERE "
    "relname = 'pga_job' AND relnamespace = nsp.oid) > 0) OR (nspname = 'information_schema' and (SELECT count(*) "
    "FROM pg_class WHERE relname = 'tables' AND relnamespace = nsp.oid) > 0) OR (nspname = 'dbo' and (SELECT "
    "count(*) FROM pg_class WHERE relname = 'systables' AND relnamespace = nsp.oid) > 0) OR (nspname = 'sys' and "
    "(SELECT count(*) FROM pg_class WHERE relname = 'all_tables' AND relnamespace = nsp.oid) > 0)) and nspname not "
    "LIKE E'pg\\\\_%' ORDER BY 1, nspname;";

// Servers without E'' strings read backslashes in plain strings.
const char* const kOldForm =
    "SELECT CASE WHEN nspname LIKE 'pg\\_temp\\_%' THEN 1 WHEN (nspname LIKE 'pg\\_%') THEN 0 ELSE 3 END AS "
    "nsptyp, nsp.nspname, nsp.oid, pg_get_userbyid(nspowner) AS namespaceowner, nspacl, description, "
    "has_schema_privilege(nsp.oid, 'CREATE') as cancreate FROM pg_namespace nsp LEFT OUTER JOIN pg_description des "
    "ON des.objoid=nsp.oid WHERE NOT ((nspname = 'pg_catalog' and (SELECT count(*) FROM pg_class WHERE relname = "
    "'pg_class' AND relnamespace = nsp.oid) > 0) OR (nspname = 'pgagent' and (SELECT count(*) FROM pg_class WHERE "
    "relname = 'pga_job' AND relnamespace = nsp.oid) > 0) OR (nspname = 'information_schema' and (SELECT count(*) "
    "FROM pg_class WHERE relname = 'tables' AND relnamespace = nsp.oid) > 0) OR (nspname = 'dbo' and (SELECT "
    "count(*) FROM pg_class WHERE relname = 'systables' AND relnamespace = nsp.oid) > 0) OR (nspname = 'sys' and "
    "(SELECT count(*) FROM pg_class WHERE relname = 'all_tables' AND relnamespace = nsp.oid) > 0)) and nspname not "
    "LIKE 'pg\\\\_%' ORDER BY 1, nspname;";

}  // namespace

// Both forms must keep the same columns in the same order, because schemaPresent reads the name
// with getCol(1) and the oid with getCol(2) whichever was chosen; nsptyp is column 0. They differ
// only in the E before the three LIKE patterns, so a change to one belongs in the other too. The
// final filter drops "pg_toast" but keeps "pgdata", so schemaPresent reports a "pg_" schema as
// absent even when it exists.
std::string PostgresSchemaQuery(const std::string& serverVersion) {
  // The forms are not interchangeable. A server that does not know E'' rejects the new form, and
  // schemaPresent then returns -1. With standard_conforming_strings on, the old form's doubled
  // backslash stays doubled, so its last pattern looks for a real backslash and "pg_" schemas are
  // no longer left out.
  return PGCommon::IsOldPGVersion(serverVersion) ? kOldForm : kNewForm;
}
