/*
 * Drops and recreates a database on the test server, then fills it with a fixed set of catalogue
 * objects. The steps run in order, the first error ends the work and is returned, and only the
 * last batch names the new database as the one to connect to.
 */
#include "pgcatalog.h"

#include "pgserver.h"
#include "qx/postgres.h"

namespace qxtest {

std::string makeCatalogFixture(const std::string& name) {
  const std::string quoted = PGCommon::QuoteIdentifier(name);
  // PostgreSQL refuses DROP and CREATE DATABASE inside a transaction, so each goes in a pgExec
  // call of its own.
  std::string error = pgExec("DROP DATABASE IF EXISTS " + quoted);
  if (error.empty()) error = pgExec("CREATE DATABASE " + quoted);
  if (!error.empty()) return error;
  // A single psql -c string runs as one transaction, so a failing statement leaves the database
  // without any of these objects.
  return pgExec(
      "CREATE SCHEMA pgdata;"
      "CREATE DOMAIN pgdata.posint AS integer CHECK (VALUE > 0);"
      "CREATE TABLE pgdata.parent (id integer PRIMARY KEY);"
      "CREATE TABLE pgdata.item (id integer CONSTRAINT item_pk PRIMARY KEY,"
      " code text CONSTRAINT item_code_key UNIQUE,"
      " parent_id integer CONSTRAINT item_parent_fk REFERENCES pgdata.parent(id), qty pgdata.posint);"
      "CREATE INDEX item_qty_idx ON pgdata.item(qty);"
      "CREATE FUNCTION pgdata.touch() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$;"
      "CREATE TRIGGER item_touch BEFORE UPDATE ON pgdata.item FOR EACH ROW EXECUTE FUNCTION pgdata.touch();"
      "CREATE RULE item_no_delete AS ON DELETE TO pgdata.item DO INSTEAD NOTHING;"
      "CREATE VIEW pgdata.item_view AS SELECT id, code FROM pgdata.item;"
      "CREATE FUNCTION pgdata.double_it(integer) RETURNS integer LANGUAGE sql AS 'SELECT $1 * 2';"
      "CREATE AGGREGATE pgdata.total(integer) (SFUNC = int4pl, STYPE = integer);"
      "CREATE SEQUENCE pgdata.ticket_seq;"
      "CREATE TYPE pgdata.mood AS ENUM ('sad', 'happy');",
      nullptr, name);
}

}  // namespace qxtest
