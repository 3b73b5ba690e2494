#pragma once
// Naming one database in SQL text.

#include <string>

// The SQL condition that holds for exactly the pg_database row of database
// `name`: "datname = " followed by the name as a string literal
// (PGCommon::QuoteLiteral). No character of the name acts as a pattern ('_'
// and '%' match only themselves, as they would not in LIKE), and quotes or
// backslashes in the name cannot end the literal. Use it wherever a
// statement selects or updates a database by name.
std::string datnameEquals(const std::string& name);
