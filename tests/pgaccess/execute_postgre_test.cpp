/*
 * Runs statements on a live PostgreSQL server through ExecutePostgre and checks the return codes,
 * the stored result and the error text. A test connects with init, runs a statement, then reads
 * the result from the same object. After postgre_Query the values come from getCol and getRow,
 * with a filler at index 0. After postgre_exe, which goes through psql, they come from getcol and
 * getrow, which have no filler and swap the sense of rows and columns. The tests share one server
 * and one oddly named database.
 */
#include <gtest/gtest.h>

#include "kit.h"
#include "pgaccess/execute_postgre.h"
#include "pgserver.h"
#include "qx/postgres.h"

namespace {

using Texts = std::vector<std::string>;

// A database whose name holds a quote and a blank; made once.
const char* const kOddDatabase = "we'ird db";

// Connects to the shared server and returns what init returns, 0 on success. An empty database
// name selects the server's own. The server pointer is dereferenced unchecked, so
// QX_REQUIRE_PGSERVER has to come first in the calling test.
int connect(ExecutePostgre& exepg, const std::string& database = std::string()) {
  const qxtest::PgServer& s = *qxtest::pgServer();
  return exepg.init("", s.binDir, s.user, s.password, database.empty() ? s.database : database, s.host, s.port);
}

// PostgreSQL has no CREATE DATABASE IF NOT EXISTS, so the catalog is asked first. A failed
// assertion leaves only this helper and not the calling test; the flag then stays false and the
// next caller tries again.
void makeOddDatabase() {
  static bool made = false;
  if (made) return;
  std::vector<std::string> rows;
  // The name is a string value here and so quoted as a literal; in CREATE DATABASE below it is an
  // identifier and needs the other quoting.
  ASSERT_EQ("", qxtest::pgExec("SELECT 1 FROM pg_database WHERE datname = " + PGCommon::QuoteLiteral(kOddDatabase),
                               &rows));
  if (rows.empty()) {
    ASSERT_EQ("", qxtest::pgExec("CREATE DATABASE " + PGCommon::QuoteIdentifier(kOddDatabase)));
  }
  made = true;
}

// Index 0 of a filled column or row is the text Dummy, and the values follow. The column and row
// numbers passed in still count from 0: for the generate_series case, column 1 is x * 10 and row 2
// is the third row, 3 and 30. Null and the empty string both come back as empty text.
TEST(ExecutePostgre, ResultsComeBackFromIndexOne) {
  QX_REQUIRE_PGSERVER();
  struct Case {
    const char* sql;
    int rows;
    int columns;
    int col;
    Texts column;
    int row;
    Texts rowValues;
  } cases[] = {
      {"SELECT 'v'", 1, 1, 0, {"Dummy", "v"}, 0, {"Dummy", "v"}},
      {"SELECT x, x * 10 FROM generate_series(1, 3) x", 3, 2, 1, {"Dummy", "10", "20", "30"}, 2, {"Dummy", "3", "30"}},
      {"SELECT NULL::text, ''", 1, 2, 0, {"Dummy", ""}, 0, {"Dummy", "", ""}},
      {"SELECT 1 WHERE false", 0, 1, 0, {"Dummy"}, 0, {}},
      {"SET search_path TO public", 0, 0, 0, {}, 0, {}},
      // Outside the result: nothing, never a crash.
      {"SELECT 1, 2", 1, 2, 5, {}, 3, {}},
  };
  ExecutePostgre exepg;
  ASSERT_EQ(0, connect(exepg));
  for (const auto& c : cases) {
    ASSERT_EQ(0, exepg.postgre_Query(c.sql)) << c.sql;
    EXPECT_EQ(c.rows, exepg.rows) << c.sql;
    EXPECT_EQ(c.columns, exepg.columns) << c.sql;
    // The stale entry shows that the getters replace the vector's content, even when they have
    // nothing to give.
    Texts out = {"stale"};
    exepg.getCol(c.col, out);
    EXPECT_EQ(c.column, out) << c.sql;
    out = {"stale"};
    exepg.getRow(c.row, out);
    EXPECT_EQ(c.rowValues, out) << c.sql;
  }
}

TEST(ExecutePostgre, BadStatementFailsWithTheServersTextAndKeepsThePreviousResult) {
  QX_REQUIRE_PGSERVER();
  ExecutePostgre exepg;
  ASSERT_EQ(0, connect(exepg));
  ASSERT_EQ(0, exepg.postgre_Query("SELECT 'a', 'b'"));
  for (const char* bad : {"SELEC 1", "SELECT * FROM no_such_table"}) {
    EXPECT_EQ(-1, exepg.postgre_Query(bad)) << bad;
    EXPECT_EQ(1, exepg.rows);
    EXPECT_EQ(2, exepg.columns);
    Texts out;
    exepg.getRow(0, out);
    EXPECT_EQ((Texts{"Dummy", "a", "b"}), out);
  }
  // The message belongs to the last statement of the loop, so the order of the two bad statements
  // matters here.
  EXPECT_NE(std::string::npos, exepg.lastError().find("relation \"no_such_table\" does not exist"))
      << exepg.lastError();
  ASSERT_EQ(-1, exepg.postgre_Query("SELEC 1"));
  EXPECT_NE(std::string::npos, exepg.lastError().find("syntax error")) << exepg.lastError();
  // The connection survives a failed statement.
  EXPECT_EQ(0, exepg.postgre_Query("SELECT 1"));
  // A successful statement clears the error text of the failed one.
  EXPECT_EQ("", exepg.lastError());
}

TEST(ExecutePostgre, ReconnectSwitchesDatabaseAndAFailedConnectLeavesNone) {
  QX_REQUIRE_PGSERVER();
  makeOddDatabase();
  ExecutePostgre exepg;
  ASSERT_EQ(0, connect(exepg));
  ASSERT_EQ(0, connect(exepg, kOddDatabase));
  ASSERT_EQ(0, exepg.postgre_Query("SELECT current_database()"));
  Texts out;
  exepg.getCol(0, out);
  EXPECT_EQ((Texts{"Dummy", kOddDatabase}), out);

  const qxtest::PgServer& s = *qxtest::pgServer();
  // Calling init again gives up the working connection before the new one is known to succeed, so
  // after this failure the pointer is null, queries fail and the earlier result can't be read
  // either.
  EXPECT_EQ(-1, exepg.init("", s.binDir, s.user, "wrong password", s.database, s.host, s.port));
  EXPECT_EQ(nullptr, exepg.libpq);
  EXPECT_NE(std::string::npos, exepg.lastError().find("password authentication failed")) << exepg.lastError();
  EXPECT_EQ(-1, exepg.postgre_Query("SELECT 1"));
  out = {"stale"};
  exepg.getCol(0, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(-1, exepg.init("", s.binDir, s.user, s.password, "no such database", s.host, s.port));
}

TEST(ExecutePostgre, PsqlPathSplitsOutputPerColumnWithoutAShell) {
  QX_REQUIRE_PGSERVER();
  makeOddDatabase();
  const qxtest::PgServer& s = *qxtest::pgServer();
  ExecutePostgre exepg;
  // psql reaches the server through its socket directory.
  ASSERT_EQ(0, exepg.init("", s.binDir, s.user, s.password, kOddDatabase, s.host, s.port));
  // The destructor removes PGHOST even when an assertion leaves the test early, so later tests
  // don't inherit it.
  struct HostGuard {
    explicit HostGuard(const std::string& dir) { setenv("PGHOST", dir.c_str(), 1); }
    ~HostGuard() { unsetenv("PGHOST"); }
  } host(s.socketDir);
  // The value holds a quote, a semicolon, a variable and backquotes; a shell on the way would
  // expand or split them.
  ASSERT_EQ(0, exepg.postgre_exe("SELECT current_database() AS db, 'it''s $HOME; `id`' AS t "
                                 "UNION ALL SELECT 'x', 'y'"));
  EXPECT_EQ(2, exepg.rows);     // result columns
  EXPECT_EQ(3, exepg.columns);  // lines, header included
  Texts out;
  // getrow(0) walks down the first result column, header included, while getcol(1) walks across
  // the second output line. Neither adds a filler entry.
  exepg.getrow(0, out);
  EXPECT_EQ((Texts{"db", kOddDatabase, "x"}), out);
  out.clear();
  exepg.getcol(1, out);
  EXPECT_EQ((Texts{kOddDatabase, "it's $HOME; `id`"}), out);
  exepg.getcol(0, out);  // appends
  EXPECT_EQ((Texts{kOddDatabase, "it's $HOME; `id`", "db", "t"}), out);
  out.clear();
  // Index 7 lies beyond both the two result columns and the three lines, and nothing is appended.
  exepg.getcol(7, out);
  exepg.getrow(7, out);
  EXPECT_TRUE(out.empty());

  EXPECT_EQ(-1, exepg.postgre_exe("SELEC 1"));
  EXPECT_NE(std::string::npos, exepg.lastError().find("syntax error")) << exepg.lastError();
}

}  // namespace
