// The catalogue walk behind the table-level browse index, against the test
// server: the records of a database with one object of each kind, the
// statement variants of older servers, and how failures leave the walk.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pgaccess/postgres_objects.h"
#include "pgcatalog.h"
#include "pgserver.h"

namespace {

const char* const kCatalogDb = "qxcat";

int connect(Postgres_objects& walker, const std::string& version) {
  const qxtest::PgServer& s = *qxtest::pgServer();
  return walker.init("", s.binDir, s.user, s.password, s.database, s.host, s.port, version);
}

void makeFixtureOnce() {
  static std::string made;
  if (made.empty()) {
    ASSERT_EQ("", qxtest::makeCatalogFixture(kCatalogDb));
    ASSERT_EQ("", qxtest::pgExec("DROP DATABASE IF EXISTS qxempty"));
    ASSERT_EQ("", qxtest::pgExec("CREATE DATABASE qxempty"));
    ASSERT_EQ("", qxtest::pgExec("DROP SCHEMA public", nullptr, "qxempty"));
    made = "yes";
  }
}

// "<type> <name> <table> <metaname>" of each record.
std::vector<std::string> describe(const std::vector<object_prop>& records) {
  std::vector<std::string> out;
  for (const object_prop& r : records) out.push_back(r.type + " " + r.name + " " + r.table + " " + r.metaname);
  return out;
}

TEST(PostgresObjects, WalkListsEveryKindInOrderLeavingOutAggregatesAndConstraintIndexes) {
  QX_REQUIRE_PGSERVER();
  makeFixtureOnce();
  Postgres_objects walker;
  ASSERT_EQ(0, connect(walker, qxtest::pgServer()->version));
  ASSERT_EQ(0, walker.set(kCatalogDb));
  ASSERT_EQ(0, walker.fillSchemas());

  const std::string s = "/TblView/qxcat/pgdata/";
  const std::vector<std::string> expected = {
      "Database qxcat  ",
      "Schema pgdata  " + s + "#?#?#schm",
      "Domain posint  " + s + "posint/#?#?#domn",
      "Table item  " + s + "item/#?#?#tabl",
      // The primary key and the unique constraint, named after their indexes.
      "Constraint item_code_key item " + s + "item/item_code_key/#?#?#cons",
      "Constraint item_pk item " + s + "item/item_pk/#?#?#cons",
      "Constraint item_parent_fk item " + s + "item/item_parent_fk/#?#?#cons",
      "Index item_qty_idx  " + s + "item/item_qty_idx/#?#?#indx",
      "Rules item_no_delete  " + s + "item/item_no_delete/#?#?#rule",
      "Trigger item_touch  " + s + "item/item_touch/#?#?#trig",
      "Table parent  " + s + "parent/#?#?#tabl",
      "Constraint parent_pkey parent " + s + "parent/parent_pkey/#?#?#cons",
      "TriggFunction touch  " + s + "touch/#?#?#trfn",
      "View item_view  " + s + "item_view/#?#?#view",
      "Function double_it  " + s + "double_it/#?#?#func",
      "Seqeunce ticket_seq  " + s + "ticket_seq/#?#?#seqc",
      "Type pgdata.mood  " + s + "pgdata.mood/#?#?#type",
      "Schema public  /TblView/qxcat/public/#?#?#schm",
  };
  EXPECT_EQ(expected, describe(walker.objects));
  for (const object_prop& r : walker.objects) {
    if (r.type == "Database") continue;
    EXPECT_EQ(kCatalogDb, r.database) << r.name;
    EXPECT_FALSE(r.oid.empty()) << r.name;
  }

  // A second database adds its records after the first one's; the metaname
  // form of getObjects follows the same order.
  ASSERT_EQ(0, walker.set("qxempty"));
  ASSERT_EQ(0, walker.fillSchemas());
  std::vector<object_prop> all;
  std::vector<std::string> paths;
  walker.getObjects(all);
  walker.getObjects(paths);
  ASSERT_EQ(expected.size() + 1, all.size());
  EXPECT_EQ("Database qxempty  ", describe(all).back());
  ASSERT_EQ(all.size(), paths.size());
  EXPECT_EQ(all[3].metaname, paths[3]);
}

TEST(PostgresObjects, VersionPicksTheStatementsAndAFailureKeepsWhatWasWalked) {
  QX_REQUIRE_PGSERVER();
  makeFixtureOnce();
  // 8.4 lists triggers with a column the server no longer has: the walk
  // stops at the first table's triggers, keeping the records before them.
  Postgres_objects walker;
  ASSERT_EQ(0, connect(walker, "8.4"));
  ASSERT_EQ(0, walker.set(kCatalogDb));
  EXPECT_EQ(-1, walker.fillSchemas());
  ASSERT_EQ(9u, walker.objects.size());
  EXPECT_EQ("Rules", walker.objects.back().type);
  EXPECT_NE(std::string::npos, walker.query.find("WHERE NOT tgisconstraint"));

  // The function and trigger statements by version, as the server's answer
  // shows them.
  const struct {
    const char* version;
    int (Postgres_objects::*fill)(std::string);
    const char* text;
    int result;
  } cases[] = {
      {"10.9", &Postgres_objects::fillFunctionObjects, "proisagg = FALSE", -1},
      {"11.0", &Postgres_objects::fillFunctionObjects, "prokind != 'a'", 0},
      {"12.3", &Postgres_objects::fillTriggerObjects, "prokind != 'a'", 0},
      {"9.0", &Postgres_objects::fillTriggersNames, "NOT tgisinternal", 0},
      {"10.5", &Postgres_objects::fillTriggersNames, "NOT tgisinternal", 0},
      {"8.4", &Postgres_objects::fillTriggersNames, "NOT tgisconstraint", -1},
  };
  for (const auto& c : cases) {
    Postgres_objects w;
    ASSERT_EQ(0, connect(w, c.version));
    EXPECT_EQ(c.result, (w.*c.fill)("0")) << c.version << " " << c.text;
    EXPECT_NE(std::string::npos, w.query.find(c.text)) << c.version << ": " << w.query;
    EXPECT_TRUE(w.objects.empty());
  }
}

TEST(PostgresObjects, ConnectionFailuresKeepTheEarlierState) {
  QX_REQUIRE_PGSERVER();
  makeFixtureOnce();
  const qxtest::PgServer& s = *qxtest::pgServer();
  Postgres_objects walker;
  EXPECT_EQ(-1, walker.init("", s.binDir, s.user, "wrong", s.database, s.host, s.port, s.version));
  EXPECT_EQ("", walker.pguser) << "nothing is kept from a failed init";

  ASSERT_EQ(0, connect(walker, s.version));
  ASSERT_EQ(0, walker.set("qxempty"));
  EXPECT_EQ(-1, walker.set("qx_no_such_db"));
  EXPECT_EQ("qxempty", walker.database);
  EXPECT_EQ(-1, walker.fillSchemas()) << "no connection after a failed set";
  EXPECT_TRUE(walker.objects.empty());

  // A database without user schemas has its database record only.
  ASSERT_EQ(0, walker.set("qxempty"));
  ASSERT_EQ(0, walker.fillSchemas());
  EXPECT_EQ(std::vector<std::string>{"Database qxempty  "}, describe(walker.objects));
}

TEST(PostgresObjects, KindTextsMapToTheirCodes) {
  const struct {
    const char* type;
    int code;
    bool main;
  } cases[] = {
      {"Database", 0, false},   {"Schema", 1, false},    {"Domain", 2, true},      {"Table", 3, true},
      {"Function", 4, true},    {"Seqeunce", 5, true},   {"TriggFunction", 6, true}, {"View", 7, true},
      {"Constraint", 8, false}, {"Index", 9, false},     {"Rules", 10, false},     {"Trigger", 11, false},
      {"Type", 12, true},       {"TriggerFunction", 0, false}, {"Sequence", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.code, pgobj::kindCode(c.type)) << c.type;
    EXPECT_EQ(c.main, pgobj::isMainKind(c.type)) << c.type;
  }
}

}  // namespace
