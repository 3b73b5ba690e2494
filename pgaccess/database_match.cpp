// Naming one database in SQL text.

#include "pgaccess/database_match.h"

#include "qx/postgres.h"

std::string datnameEquals(const std::string& name) { return "datname = " + PGCommon::QuoteLiteral(name); }
