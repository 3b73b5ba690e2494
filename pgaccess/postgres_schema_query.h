#pragma once
// The statement that lists the schemas of the connected database: column 1
// the schema name, column 2 its oid, rows by schema class and name. System
// schemas (those named "pg_..." and the catalog, information and
// compatibility schemas) are left out.

#include <string>

// The statement for a server of `serverVersion` (servers too old for E''
// strings get the plain form).
std::string PostgresSchemaQuery(const std::string& serverVersion);
