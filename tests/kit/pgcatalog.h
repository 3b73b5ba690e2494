#pragma once
// Test kit: a database on the test server (pgserver.h) holding one object
// of every kind the table-level catalogue walk lists, in the user schema
// "pgdata" (a name that begins like the system schemas):
//   domain posint; tables item (primary key item_pk, unique item_code_key,
//   foreign key item_parent_fk to parent, index item_qty_idx, rule
//   item_no_delete, trigger item_touch) and parent (primary key
//   parent_pkey); trigger function touch; view item_view; function
//   double_it; aggregate total; sequence ticket_seq; enum type mood.
// The schema "public" stays empty.

#include <string>

namespace qxtest {

// (Re)creates the database `name` with those objects. "" on success, else
// the server's error.
std::string makeCatalogFixture(const std::string& name);

}  // namespace qxtest
