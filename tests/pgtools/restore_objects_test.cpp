// Object-level restore: selected browse paths, the target's schemas and
// existing objects, the filtered table of contents and the restore itself.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "kit.h"
#include "pgaccess/parse_selected_items.h"
#include "pgaccess/postgres_restore_objects.h"
#include "pgserver.h"
#include "qx/platform.h"
#include "qx/postgres.h"

namespace {

using Texts = std::vector<std::string>;

// Sample listing in the form "<id>; <oid> <oid> <type> <schema> <name> <owner>", with "-" where an
// entry has no schema. It holds the awkward cases: f beside f2, a table named COMMENT like an
// entry type, a name with a blank, entries that hang on t1, and a last line that is no entry at
// all.
const char* const kTableOfContents =
    ";\n"
    "; Archive created at 2024-01-01 10:00:00 UTC\n"
    ";     dbname: src\n"
    ";     Dumped from database version: 12.4\n"
    ";\n"
    "215; 2615 16400 SCHEMA - s1 qxadmin\n"
    "216; 2615 2200 SCHEMA - public qxadmin\n"
    "217; 1255 16390 FUNCTION public f(integer) qxadmin\n"
    "218; 1255 16391 FUNCTION public f2(integer) qxadmin\n"
    "219; 1259 16385 TABLE public t1 qxadmin\n"
    "220; 1259 16386 TABLE public t2 qxadmin\n"
    "221; 1259 16387 TABLE public COMMENT qxadmin\n"
    "222; 1259 16388 TABLE public my table qxadmin\n"
    "3340; 0 16385 TABLE DATA public t1 qxadmin\n"
    "3190; 2606 16392 CONSTRAINT public t1 t1_pkey qxadmin\n"
    "3185; 2604 16389 DEFAULT public t1 id qxadmin\n"
    "3191; 2606 16393 FK CONSTRAINT public t2 t2_fk qxadmin\n"
    "\n"
    "not an entry\n";

// The entry lines of a list file (comment lines left out).
Texts entries(const std::string& path) {
  // A line that is neither blank nor a comment is returned even if it is no real entry, so a
  // filter that let "not an entry" through would show up in the comparisons.
  Texts out;
  for (const auto& line : qxtest::lines(qxtest::readText(path)))
    if (!line.empty() && line[0] != ';') out.push_back(line);
  return out;
}

// Good and bad paths go into one parser together: parse() must still return 0, and the bad ones
// must leave no trace in ObjectsVec.
TEST(ParseSelectedItems, PathsBecomeItemsOfTheirTag) {
  struct Case {
    const char* path;
    // False for a path that must yield no item: no leading slash, no parts, an unknown tag, or too
    // few parts for its tag.
    bool added;
    Item_prop item;  // databasename, schema, table, -, -, name, type
  };
  // The text after the last '#' picks the type and how the parts are read. With "cons",
  // /s/t/t_pkey gives schema s, table t and name t_pkey, while /public/t1 lacks a part and is
  // refused. The databases of the added rows run db1, db2, then db1 four times, which dblist
  // shortens to db1, db2, db1.
  const Case cases[] = {
      {"/TblView/db1/public/t1/#?#?#tabl", true, {"db1", "public", "t1", "", "", "t1", "TABLE", ""}},
      {"/TblView/db2/s/t/t_pkey/#?#?#cons", true, {"db2", "s", "t", "", "", "t_pkey", "CONSTRAINT", ""}},
      {"/TblView/db1/s1/#?#?#schm", true, {"db1", "s1", "", "", "", "s1", "SCHEMA", ""}},
      {"/TblView/db1/#?#?#dbnm", true, {"db1", "", "", "", "", "db1", "DATABASE", ""}},
      {"/TblView/db1/public/trg_fn/#?#?#trfn", true, {"db1", "public", "trg_fn", "", "", "trg_fn", "FUNCTION", ""}},
      {"/TblView/db1/public/my table/#?#?#seqc", true, {"db1", "public", "my table", "", "", "my table", "SEQUENCE", ""}},
      {"TblView/db1/public/t1/#?#?#tabl", false, {}},
      {"/", false, {}},
      {"/TblView/db1/public/t1/#?#?#what", false, {}},
      {"/TblView/db1/public/t1/#?#?#cons", false, {}},
  };
  Parse_selectedItems parser;
  for (const auto& c : cases) parser.addGUIitems(c.path);
  EXPECT_EQ(0, parser.parse());
  // Index into ObjectsVec, which moves on only for added cases; this also checks that items keep
  // the order in which their paths were given.
  size_t next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (!c.added) continue;
    ASSERT_LT(next, parser.ObjectsVec.size());
    const Item_prop& got = parser.ObjectsVec[next++];
    EXPECT_EQ(c.item.databasename, got.databasename);
    EXPECT_EQ(c.item.schema, got.schema);
    EXPECT_EQ(c.item.table, got.table);
    EXPECT_EQ(c.item.name, got.name);
    EXPECT_EQ(c.item.type, got.type);
    EXPECT_EQ(c.path, got.path);
  }
  // Catches surplus items, which the loop above would not notice.
  EXPECT_EQ(next, parser.ObjectsVec.size());
  // Only consecutive repeats go.
  EXPECT_EQ((std::list<std::string>{"db1", "db2", "db1"}), parser.dblist);
}

// Runs the filter alone, without a server or a real dump: the list file is named, the wanted
// objects are added, then setObjectsList() writes the edited list.
TEST(RestoreObjectsFilter, KeepsTheEntriesOfTheWantedObjects) {
  qxtest::TempRoot root;
  qxtest::TempDir tmp;
  postgresRestoreObjects restore;
  // No server at the port: the target's schemas count as absent.
  restore.init("", "", "/none", "qxadmin", "127.0.0.1", qxtest::pgFreePort(), "tgt", tmp.file("dump"), tmp.path(),
               "12.4");
  EXPECT_EQ(-1, restore.setObjectsList());  // no table of contents yet
  // The call fails while the file does not exist, yet the path is remembered, as the next check
  // shows.
  EXPECT_EQ(-1, restore.setObjectsListfile(tmp.file("ObjectsList")));
  EXPECT_EQ(tmp.file("ObjectsList"), restore.ObjectListFile);
  qx::replaceFile(tmp.file("ObjectsList"), kTableOfContents);
  EXPECT_EQ(0, restore.setObjectsListfile(tmp.file("ObjectsList")));

  // s1 is asked for twice on purpose, and its entry then appears twice in the edited list. The
  // names are added in another order than the listing's, which the output does not follow.
  for (const object_type& o : std::vector<object_type>{{"t1", "TABLE", "public"},
                                                       {"f", "FUNCTION", "public"},
                                                       {"s1", "SCHEMA", "s1"},
                                                       {"s1", "SCHEMA", "s1"},
                                                       {"public", "SCHEMA", "public"},
                                                       {"COMMENT", "TABLE", "public"},
                                                       {"my table", "TABLE", "public"}})
    restore.addObjects(o);
  // The flag is shared by the tests and affects which language entries are kept, so it is set
  // before each filtering here.
  LangInstallFlag = 0;
  ASSERT_EQ(0, restore.setObjectsList());
  std::string edited;
  restore.getEditObjectListfile(edited);
  EXPECT_EQ(tmp.file("ObjectsListEdit"), edited);
  const Texts comments = {";", "; Archive created at 2024-01-01 10:00:00 UTC", ";     dbname: src",
                          ";     Dumped from database version: 12.4", ";"};
  Texts lines = qxtest::lines(qxtest::readText(edited));
  // Must be fatal: the range built next would run past the end of a shorter file.
  ASSERT_GE(lines.size(), comments.size());
  EXPECT_EQ(comments, Texts(lines.begin(), lines.begin() + comments.size()));
  // Wanting table t1 also keeps its TABLE DATA, CONSTRAINT and DEFAULT entries. Left out are f2,
  // although its name begins with f, t2 with its foreign key, and the entry of schema public,
  // although that was asked for.
  EXPECT_EQ((Texts{"215; 2615 16400 SCHEMA - s1 qxadmin", "215; 2615 16400 SCHEMA - s1 qxadmin",
                   "217; 1255 16390 FUNCTION public f(integer) qxadmin", "219; 1259 16385 TABLE public t1 qxadmin",
                   "221; 1259 16387 TABLE public COMMENT qxadmin", "222; 1259 16388 TABLE public my table qxadmin",
                   "3340; 0 16385 TABLE DATA public t1 qxadmin", "3190; 2606 16392 CONSTRAINT public t1 t1_pkey qxadmin",
                   "3185; 2604 16389 DEFAULT public t1 id qxadmin"}),
            entries(edited));
  // A successful run uses up the wanted objects and the parsed entries, so the runs below start
  // with nothing selected.
  EXPECT_TRUE(restore.ObjectsToRestore.empty());
  EXPECT_TRUE(restore.tocEntries.empty());

  // A listing without a version counts as an old server: with the target
  // database missing, its language entries are kept.
  qx::replaceFile(tmp.file("ObjectsList"), ";\n5; 2612 16384 PROCEDURAL LANGUAGE - plpgsql postgres\n");
  // Nothing is selected here, so the flag alone decides: 0 gives an empty list, 1 keeps the
  // language entry.
  for (int flag : {0, 1}) {
    SCOPED_TRACE(flag);
    LangInstallFlag = flag;
    ASSERT_EQ(0, restore.setObjectsList());
    EXPECT_EQ(flag ? Texts{"5; 2612 16384 PROCEDURAL LANGUAGE - plpgsql postgres"} : Texts{}, entries(edited));
  }
  LangInstallFlag = 0;
}

class RestoreObjectsOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    QX_REQUIRE_PGSERVER();
    const qxtest::PgServer& s = *qxtest::pgServer();
    // libpq takes its host from PGHOST when none is given, and the pg_dump call below passes only
    // a port and a user.
    setenv("PGHOST", s.socketDir.c_str(), 1);
  }
  void TearDown() override { unsetenv("PGHOST"); }

  static Texts rows(const std::string& sql, const std::string& db) {
    Texts out;
    std::string err = qxtest::pgExec(sql, &out, db);
    // An error becomes a row of its own, so a failed query shows the server's message in the
    // comparison instead of looking like an empty result.
    if (!err.empty()) out = {"error: " + err};
    return out;
  }

  // Drops any leftover of the same name first. A failed ASSERT returns from this helper only, so
  // callers must check HasFatalFailure() before they go on.
  static void makeDatabase(const std::string& name, const std::string& sql) {
    ASSERT_EQ("", qxtest::pgExec("DROP DATABASE IF EXISTS " + PGCommon::QuoteIdentifier(name)));
    ASSERT_EQ("", qxtest::pgExec("CREATE DATABASE " + PGCommon::QuoteIdentifier(name)));
    if (!sql.empty()) {
      ASSERT_EQ("", qxtest::pgExec(sql, nullptr, name));
    }
  }

  // Selects objects of `db` and checks which existing ones are dropped.
  void dropExactNames(const std::string& db);

  qxtest::TempRoot root;
  qxtest::TempDir tmp;
};

const char* const kPublicTables =
    "SELECT relname FROM pg_class WHERE relkind = 'r' AND relnamespace = 'public'::regnamespace ORDER BY 1";

// MixedCase and mixedcase differ only in case: an unquoted name would be folded to lower case and
// the wrong table dropped. The database name carries blanks and double quotes to test quoting
// there too.
TEST_F(RestoreObjectsOnServer, ExistingObjectsAreDroppedByTheirExactNames) {
  const std::string db = "qx drop \"target\"";
  makeDatabase(db, "CREATE TABLE \"MixedCase\"(a int); CREATE TABLE mixedcase(a int); CREATE TABLE plain(a int)");
  if (HasFatalFailure()) return;
  // The selection's connections end with it, so the database can go.
  dropExactNames(db);
  EXPECT_EQ("", qxtest::pgExec("DROP DATABASE " + PGCommon::QuoteIdentifier(db)));
}

// Runs one selection twice, first with getobjects() told to leave existing objects in place, then
// with it dropping them, and ends with two failing targets.
void RestoreObjectsOnServer::dropExactNames(const std::string& db) {
  const qxtest::PgServer& s = *qxtest::pgServer();
  Parse_selectedItems parser;
  parser.addGUIitems("/TblView/src/public/MixedCase/#?#?#tabl");
  parser.addGUIitems("/TblView/src/public/f/#?#?#func");
  // Belongs to another source database, so asking for "src" must neither return it nor drop the
  // target's table plain.
  parser.addGUIitems("/TblView/other/public/plain/#?#?#tabl");
  // The target has no such schema, so a SCHEMA object is expected right after the table, for the
  // restore to create it first.
  parser.addGUIitems("/TblView/src/qx_absent/t/#?#?#tabl");
  parser.setDb("", s.binDir, s.user, s.password, db, s.host, s.port, s.version);
  EXPECT_EQ(0, parser.missing);
  EXPECT_EQ(0, LangInstallFlag);
  parser.parse();

  std::vector<object_type> out;
  ASSERT_EQ(0, parser.getobjects("src", out, true));  // left in place
  EXPECT_EQ((Texts{"MixedCase", "mixedcase", "plain"}), rows(kPublicTables, db));
  parser.setDb("", s.binDir, s.user, s.password, db, s.host, s.port, s.version);
  out.clear();
  ASSERT_EQ(0, parser.getobjects("src", out, false));
  Texts got;
  for (const auto& o : out) got.push_back(o.name + "|" + o.type + "|" + o.schema);
  EXPECT_EQ((Texts{"MixedCase|TABLE|public", "f|FUNCTION|public", "t|TABLE|qx_absent", "qx_absent|SCHEMA|qx_absent"}),
            got);
  // Only the selected MixedCase is gone; function f, which the target never had, did not make the
  // walk fail.
  EXPECT_EQ((Texts{"mixedcase", "plain"}), rows(kPublicTables, db));

  // A drop the server refuses ends the walk with the reason recorded.
  ResetPGLastErrorForTests();
  Parse_selectedItems wrongKind;
  // plain is a table but is selected as a view, and PostgreSQL refuses DROP VIEW on a table.
  wrongKind.addGUIitems("/TblView/src/public/plain/#?#?#view");
  wrongKind.setDb("", s.binDir, s.user, s.password, db, s.host, s.port, s.version);
  wrongKind.parse();
  EXPECT_EQ(-1, wrongKind.getobjects("src", out, false));
  // Fatal, since the comparison below would otherwise read a null pointer as text.
  ASSERT_NE(nullptr, PGLastError(nullptr));
  EXPECT_EQ(std::string("Failed to drop VIEW - public.plain. Please make sure all dependent objects associated with "
                        "this VIEW is selected for restore."),
            PGLastError(nullptr));
  ResetPGLastErrorForTests();

  // A target that cannot be connected to: every schema counts as absent.
  Parse_selectedItems noTarget;
  noTarget.addGUIitems("/TblView/src/public/MixedCase/#?#?#tabl");
  noTarget.setDb("", s.binDir, s.user, s.password, "qx no such database", s.host, s.port, s.version);
  EXPECT_EQ(1, noTarget.missing);
  EXPECT_EQ(1, LangInstallFlag);
  noTarget.parse();
  out.clear();
  ASSERT_EQ(0, noTarget.getobjects("src", out, false));
  // The selected table and its schema public, which counts as absent here.
  EXPECT_EQ(2u, out.size());
  LangInstallFlag = 0;
}

// Takes the whole path: dump, selection, table of contents, filter and restore. t2 and f2 are in
// the source only to prove that unselected objects stay out.
TEST_F(RestoreObjectsOnServer, RestoresTheSelectedObjectsOfADump) {
  const qxtest::PgServer& s = *qxtest::pgServer();
  const std::string source = "qx src";
  // Blanks and both kinds of quotes test the name wherever it is passed on, in SQL as in program
  // arguments.
  const std::string target = "qx tgt 'q' \"x\"";
  makeDatabase(source,
               "CREATE TABLE t1(id serial PRIMARY KEY, v text); INSERT INTO t1(v) VALUES ('a'), ('b'), ('c');"
               "CREATE TABLE t2(x int); CREATE SCHEMA s1;"
               "CREATE FUNCTION f(integer) RETURNS integer AS 'SELECT $1 + 1' LANGUAGE sql;"
               "CREATE FUNCTION f2(integer) RETURNS integer AS 'SELECT $1 + 2' LANGUAGE sql;");
  makeDatabase(target, "CREATE TABLE before_restore(a int)");
  if (HasFatalFailure()) return;
  const std::string dumpDir = tmp.file("dump dir");
  mkdir(dumpDir.c_str(), 0700);
  const std::string dump = dumpDir + "/src 'dump'.custom";
  std::string out, err;
  // The custom format (-Fc) is one that pg_restore can list and restore from selectively.
  ASSERT_EQ(0, PGCommon::RunProgram({s.binDir + "/pg_dump", "-Fc", "-f", dump, "-p", s.port, "-U", s.user, source},
                                    {}, &out, &err))
      << err;

  std::vector<object_type> wanted;
  {
    // The parser lives in this block only, so its connections to the target are closed before the
    // restore replaces that database; PostgreSQL will not drop one that is in use.
    Parse_selectedItems parser;
    for (const char* path : {"/TblView/qx src/public/t1/#?#?#tabl", "/TblView/qx src/public/t1_id_seq/#?#?#seqc",
                             "/TblView/qx src/public/f/#?#?#func", "/TblView/qx src/s1/#?#?#schm"})
      parser.addGUIitems(path);
    parser.setDb("", s.binDir, s.user, s.password, target, s.host, s.port, s.version);
    parser.parse();
    ASSERT_EQ(0, parser.getobjects(source, wanted, false));
  }

  postgresRestoreObjects restore;
  restore.init("", s.password, s.binDir, s.user, s.host, s.port, target, dump, dumpDir, s.version);
  for (const auto& o : wanted) restore.addObjects(o);
  // The order matters: getObjectsList() supplies the listing that setObjectsList() then filters by
  // the objects added above.
  ASSERT_EQ(0, restore.getObjectsList());
  ASSERT_EQ(0, restore.setObjectsList());
  Texts kept;
  // Each entry without its "<id>; <oid> <oid> " head.
  for (const auto& line : entries(dumpDir + "/ObjectsListEdit")) {
    // Ids and oids differ from run to run, so they are cut off. In "219; 1259 16385 TABLE public
    // t1 qxadmin", at moves to 5, 10 and 16, where TABLE begins.
    size_t at = 0;
    for (int blank = 0; blank < 3; ++blank) at = line.find(' ', at) + 1;
    kept.push_back(line.substr(at));
  }
  std::sort(kept.begin(), kept.end());
  const std::string owner = " " + s.user;
  Texts expected = {"CONSTRAINT public t1 t1_pkey", "DEFAULT public t1 id", "FUNCTION public f(integer)",
                    "SCHEMA - s1", "SCHEMA - s1", "SEQUENCE OWNED BY public t1_id_seq", "SEQUENCE SET public t1_id_seq",
                    "SEQUENCE public t1_id_seq", "TABLE DATA public t1", "TABLE public t1"};
  for (auto& e : expected) e += owner;
  // Sorted again after the owner is appended, so that both lists are ordered by their full text.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, kept);

  ASSERT_EQ(0, restore.RestoreObjects());
  EXPECT_EQ(Texts{"3"}, rows("SELECT count(*) FROM t1", target));
  // The three copied rows used ids 1 to 3. Getting 4 proves the sequence's value was restored;
  // starting over at 1 would break the primary key.
  EXPECT_EQ(Texts{"4"}, rows("INSERT INTO t1(v) VALUES ('d') RETURNING id", target));
  EXPECT_EQ(Texts{"2"}, rows("SELECT f(1)", target));
  EXPECT_EQ(Texts{"s1"}, rows("SELECT nspname FROM pg_namespace WHERE nspname = 's1'", target));
  // to_regclass gives NULL for a missing table, which arrives here as an empty text.
  EXPECT_EQ(Texts{""}, rows("SELECT to_regclass('t2')", target));
  // The target was made anew.
  EXPECT_EQ(Texts{""}, rows("SELECT to_regclass('before_restore')", target));
  EXPECT_EQ(Texts{"0"}, rows("SELECT count(*) FROM pg_proc WHERE proname = 'f2'", target));
  EXPECT_EQ("", qxtest::pgExec("DROP DATABASE " + PGCommon::QuoteIdentifier(target)));
  EXPECT_EQ("", qxtest::pgExec("DROP DATABASE " + PGCommon::QuoteIdentifier(source)));
}

}  // namespace
