// The table-level browse index of a dump job, built by the parent against
// the test server and read back from the index records: the plain and the
// dependency form, the database entries alone, the connection flags of the
// databases it walks, and failures that send nothing.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PostGresMerrowBase.h"
#include "QuellonDb.h"
#include "dump_fixture.h"
#include "index_reader.h"
#include "pg_job_fixture.h"
#include "pgcatalog.h"
#include "pgscan.h"
#include "pgserver.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/postgres.h"

namespace {

using pgbackuptest::allowConnections;
using pgbackuptest::setAllowConnections;

const char* const kCatalogDb = "qxcat";
const char* const kEmptyDb = "qxti_empty";
const char* const kWithMetadata = "CollectMetadata = true\n";

void makeDatabasesOnce() {
  static bool made = false;
  if (made) return;
  ASSERT_EQ("", qxtest::makeCatalogFixture(kCatalogDb));
  ASSERT_EQ("", qxtest::pgExec("DROP DATABASE IF EXISTS " + std::string(kEmptyDb)));
  ASSERT_EQ("", qxtest::pgExec("CREATE DATABASE " + std::string(kEmptyDb)));
  ASSERT_EQ("", qxtest::pgExec("DROP SCHEMA public", nullptr, kEmptyDb));
  made = true;
}

// The row version of a database's pg_database row: it changes with every
// update of the row, so an unchanged one shows the flag was never switched.
std::string rowVersion(const std::string& database) {
  std::vector<std::string> rows;
  qxtest::pgExec("SELECT xmin FROM pg_database WHERE datname = " + PGCommon::QuoteLiteral(database), &rows);
  return rows.size() == 1 ? rows[0] : std::string();
}

struct SentIndex {
  std::vector<qxtest::IndexRecord> creates;
  std::vector<qxtest::IndexRecord> sends;
  std::vector<qxtest::BrowseEntry> entries;  // of the last send
};

SentIndex sentIndex() {
  SentIndex sent;
  std::vector<qxtest::IndexRecord> records;
  qxtest::readIndexRecords(records);
  for (const auto& r : records) {
    if (r.type == qx::QX_IDX_CREATE_INDEX) sent.creates.push_back(r);
    if (r.type == qx::QX_IDX_BROWSE_PATHS) sent.sends.push_back(r);
  }
  if (!sent.sends.empty()) sent.entries = qxtest::browseEntries(sent.sends.back());
  return sent;
}

qxtest::KitMessage meta(const qxtest::BrowseEntry& e) {
  qxtest::KitMessage m;
  std::string error;
  EXPECT_TRUE(qxtest::parseMessageXml(e.metadata, m, &error)) << e.path << ": " << error;
  return m;
}

// The object list the dump stream leaves for a database.
void writeObjectList(const std::string& database, const std::string& text) {
  FILE* file = fopen(QuellonDb::objectListPath(qxtest::pgJobResultsDir(), database).c_str(), "w");
  ASSERT_NE(nullptr, file);
  fputs(text.c_str(), file);
  fclose(file);
}

// The kind code a tagged browse path carries.
int codeOfTag(const std::string& path) {
  static const std::map<std::string, int> codes = {
      {"dbnm", 0}, {"schm", 1}, {"domn", 2}, {"tabl", 3}, {"func", 4},  {"seqc", 5},  {"trfn", 6},
      {"view", 7}, {"cons", 8}, {"indx", 9}, {"rule", 10}, {"trig", 11}, {"type", 12}};
  const auto it = codes.find(path.substr(path.size() - 4));
  return it == codes.end() ? -1 : it->second;
}

// One parent of job `jobId` set up on a fresh root, with the databases'
// collect file written and the object list of each named database.
class TableIndex : public ::testing::Test {
 protected:
  void SetUpJob(uint64_t jobId, const std::vector<std::string>& databases,
                const std::vector<std::string>& withObjectList, const std::string& subclientExtra = kWithMetadata,
                const std::string& instanceExtra = "", int logLevel = 3) {
    makeDatabasesOnce();
    m_root.reset(new pgbackuptest::PgJobRoot(instanceExtra, subclientExtra, logLevel));
    pgbackuptest::parseParent(m_job, jobId);
    ASSERT_EQ(0, pgbackuptest::initializeParent(m_job));
    qxtest::PgScanSpec scan;
    scan.jobId = jobId;
    scan.streams = {databases};
    ASSERT_EQ("", qxtest::writePgScanFiles(scan));
    for (const std::string& name : withObjectList)
      writeObjectList(name, "; list of " + name + "\n3; 2615 16390 SCHEMA - pgdata postgres");  // no final line feed
  }
  void registry(const std::string& values) { m_root->config.root.write("registry.ini", "[PostGres]\n" + values); }

  std::unique_ptr<pgbackuptest::PgJobRoot> m_root;
  PostGresMerrowBase m_job;
};

TEST_F(TableIndex, PlainFormListsDatabasesSchemasTwiceAndEveryObject) {
  QX_REQUIRE_PGSERVER();
  ASSERT_NO_FATAL_FAILURE(SetUpJob(2501, {kCatalogDb, "qxti_failed", kEmptyDb}, {kCatalogDb, kEmptyDb}, kWithMetadata, "", 2));
  setAllowConnections(kCatalogDb, false);
  m_job.m_failedDbList = {"qxti_failed"};
  StoreResults(static_cast<int>(qxtest::kPgHivemarkId), 2501).getDirectory();

  ASSERT_EQ(0, m_job.createMetadataIndex());

  const SentIndex sent = sentIndex();
  ASSERT_EQ(1u, sent.creates.size());
  EXPECT_EQ("ward_1", sent.creates[0].value("spoolWard"));
  EXPECT_EQ("125", sent.creates[0].value("appType"));
  EXPECT_EQ("647199067", sent.creates[0].value("encodeType"));
  ASSERT_EQ(1u, sent.sends.size());
  EXPECT_EQ("1", sent.sends[0].value("level"));
  EXPECT_EQ("2501:0:0:0", sent.sends[0].value("jobToken"));

  const std::string s = "/TblView/qxcat/pgdata/";
  const std::vector<std::string> expected = {
      // The databases that did not fail, in collect-file order.
      "/TblView/qxcat/#?#?#dbnm", "/TblView/qxti_empty/#?#?#dbnm",
      // The schema entries, then every record's path.
      s + "#?#?#schm", "/TblView/qxcat/public/#?#?#schm", s + "#?#?#schm", s + "posint/#?#?#domn",
      s + "item/#?#?#tabl", s + "item/item_code_key/#?#?#cons", s + "item/item_pk/#?#?#cons",
      s + "item/item_parent_fk/#?#?#cons", s + "item/item_qty_idx/#?#?#indx", s + "item/item_no_delete/#?#?#rule",
      s + "item/item_touch/#?#?#trig", s + "parent/#?#?#tabl", s + "parent/parent_pkey/#?#?#cons",
      s + "touch/#?#?#trfn", s + "item_view/#?#?#view", s + "double_it/#?#?#func", s + "ticket_seq/#?#?#seqc",
      s + "pgdata.mood/#?#?#type", "/TblView/qxcat/public/#?#?#schm"};
  std::vector<std::string> paths;
  for (const auto& e : sent.entries) paths.push_back(e.path);
  ASSERT_EQ(expected, paths);

  const std::string user = qxtest::pgServer()->user;
  for (size_t i = 0; i < sent.entries.size(); ++i) {
    const qxtest::BrowseEntry& e = sent.entries[i];
    const qxtest::KitMessage m = meta(e);
    EXPECT_EQ("0 0 0 2 0 1", e.attrs) << e.path;
    EXPECT_EQ(101, m.family);
    EXPECT_EQ(31, m.type);
    EXPECT_EQ(codeOfTag(e.path), m.number(1)) << e.path;
    if (i < 2) {
      EXPECT_EQ(qxtest::pgServer()->version, m.text(2)) << e.path;
      EXPECT_EQ("; list of " + std::string(i == 0 ? kCatalogDb : kEmptyDb) + "\n3; 2615 16390 SCHEMA - pgdata postgres\n",
                m.text(3))
          << "the object list, every line ended";
    } else if (i < 4) {
      EXPECT_EQ(user, m.text(2)) << "a schema entry carries the user";
    } else {
      EXPECT_FALSE(m.has(2)) << "an object entry carries its kind only: " << e.path;
    }
  }
  EXPECT_EQ("f", allowConnections(kCatalogDb));
  // Debug level 2 lists the entries in the job's results.
  const std::string listing =
      qxtest::readText(qx::jobResultsDirectory(qxtest::kPgHivemarkId, 2501) + "/TableListIndex.out");
  EXPECT_EQ(0u, listing.find("Table : /TblView/qxcat/#?#?#dbnm \n Dependency : <msg"));
}

TEST_F(TableIndex, DependencyFormGivesMainObjectsWithTheirDependents) {
  QX_REQUIRE_PGSERVER();
  ASSERT_NO_FATAL_FAILURE(SetUpJob(2502, {kCatalogDb}, {kCatalogDb}));
  registry("nComputeDependencies = 1\n");

  ASSERT_EQ(0, m_job.createMetadataIndex());

  const SentIndex sent = sentIndex();
  const std::string s = "/TblView/qxcat/pgdata/";
  // Constraints, indexes, rules and triggers have no entry of their own.
  const std::vector<std::string> expected = {
      "/TblView/qxcat/#?#?#dbnm", s + "#?#?#schm",  "/TblView/qxcat/public/#?#?#schm",
      s + "posint",               s + "item",       s + "parent",
      s + "touch",                s + "item_view",  s + "double_it",
      s + "ticket_seq",           s + "pgdata.mood"};
  std::vector<std::string> paths;
  for (const auto& e : sent.entries) paths.push_back(e.path);
  ASSERT_EQ(expected, paths);

  const struct {
    const char* name;
    int kind;
    std::vector<std::string> dependents;  // "<code> <path>"
  } cases[] = {
      {"item", 3,
       {"8 " + s + "item/item_code_key/#?#?#cons", "8 " + s + "item/item_pk/#?#?#cons",
        "8 " + s + "item/item_parent_fk/#?#?#cons", "9 " + s + "item/item_qty_idx/#?#?#indx",
        "10 " + s + "item/item_no_delete/#?#?#rule", "11 " + s + "item/item_touch/#?#?#trig"}},
      {"parent", 3, {"8 " + s + "parent/parent_pkey/#?#?#cons"}},
      {"item_view", 7, {}},
      {"pgdata.mood", 12, {}},
  };
  for (const auto& c : cases) {
    const qxtest::BrowseEntry* found = nullptr;
    for (const auto& e : sent.entries)
      if (e.path == s + c.name) found = &e;
    ASSERT_NE(nullptr, found) << c.name;
    const qxtest::KitMessage m = meta(*found);
    EXPECT_EQ(c.kind, m.number(1)) << c.name;
    EXPECT_EQ(qxtest::pgServer()->user, m.text(2)) << c.name;
    const qxtest::KitMessage* list = m.sub(4);
    ASSERT_NE(nullptr, list) << c.name;
    EXPECT_EQ(30, list->type);
    const qxtest::KitField* deps = list->field(1);
    ASSERT_NE(nullptr, deps) << c.name << ": the list is there, empty or not";
    std::vector<std::string> got;
    for (const auto& d : deps->messages) {
      EXPECT_EQ(0, d.number(2));
      got.push_back(std::to_string(d.number(1)) + " " + d.text(3));
    }
    EXPECT_EQ(c.dependents, got) << c.name;
  }
}

// The object lines of the table index's own forms: each main object listed
// after the schema entries and again as its entry is made, both at level 2;
// each path of the plain form at level 5, without its record's index.
TEST_F(TableIndex, ObjectLinesAreLoggedInTheTableIndexForms) {
  QX_REQUIRE_PGSERVER();
  const struct {
    const char* name;
    bool dependencies;
    const char* prefix;  // of the lines looked at
    int level;           // of every such line
    size_t perEntry;     // such lines per object entry sent
  } cases[] = {
      {"main objects listed", true, "ListItem = ", 2, 2},
      {"paths of the plain form", false, "browsePath To send: ", 5, 1},
  };
  uint64_t jobId = 2520;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PostGresMerrowBase job;
    m_root.reset();
    makeDatabasesOnce();
    pgbackuptest::PgJobRoot root("", kWithMetadata, 9);
    root.config.root.write("registry.ini", c.dependencies ? "[PostGres]\nnComputeDependencies = 1\n" : "");
    pgbackuptest::parseParent(job, ++jobId);
    ASSERT_EQ(0, pgbackuptest::initializeParent(job));
    qxtest::PgScanSpec scan;
    scan.jobId = jobId;
    scan.streams = {{kCatalogDb}};
    ASSERT_EQ("", qxtest::writePgScanFiles(scan));
    writeObjectList(kCatalogDb, "x\n");

    ASSERT_EQ(0, job.createMetadataIndex());

    // Objects: every entry after the database and the schema entries.
    std::map<std::string, size_t> expected;
    for (const auto& e : sentIndex().entries) {
      if (codeOfTag(e.path) == 0 || codeOfTag(e.path) == 1) continue;
      expected[c.dependencies ? e.path + "/" : e.path] += c.perEntry;
    }
    ASSERT_FALSE(expected.empty());
    std::vector<qx::LogRecord> log;
    ASSERT_TRUE(qx::readLog(log));
    std::map<std::string, size_t> lines;
    for (const qx::LogRecord& r : log) {
      EXPECT_NE(0u, r.message.compare(0, 2, "I=")) << r.message;
      if (r.message.compare(0, strlen(c.prefix), c.prefix) != 0) continue;
      EXPECT_EQ(c.level, r.level) << r.message;
      ++lines[r.message.substr(strlen(c.prefix))];
    }
    // The plain form also sends each schema record's path.
    for (auto it = lines.begin(); it != lines.end();)
      it = codeOfTag(it->first) == 0 || codeOfTag(it->first) == 1 ? lines.erase(it) : ++it;
    EXPECT_EQ(expected, lines);
  }
}

TEST_F(TableIndex, SkippingTableMetadataSendsDatabaseEntriesAndSwitchesNoFlag) {
  QX_REQUIRE_PGSERVER();
  // The subclient collects no table-level metadata: a database without an
  // object list is indexed with "NOOBJLIST".
  ASSERT_NO_FATAL_FAILURE(SetUpJob(2503, {kCatalogDb, kEmptyDb}, {kCatalogDb}, ""));
  registry("nSkipPgTblMetadata = 1\n");
  setAllowConnections(kCatalogDb, false);
  // The last name keeps its last character without its line feed.
  FILE* list = fopen((qxtest::pgCollectFile(0) + "PostgreSql").c_str(), "w");
  ASSERT_NE(nullptr, list);
  fputs("/\nqxcat\nqxti_empty", list);
  fclose(list);
  const std::string before = rowVersion(kCatalogDb);

  ASSERT_EQ(0, m_job.createMetadataIndex());

  const SentIndex sent = sentIndex();
  ASSERT_EQ(2u, sent.entries.size());
  EXPECT_EQ("/TblView/qxcat/#?#?#dbnm", sent.entries[0].path);
  EXPECT_EQ("/TblView/qxti_empty/#?#?#dbnm", sent.entries[1].path);
  EXPECT_EQ("NOOBJLIST", meta(sent.entries[1]).text(3));
  EXPECT_EQ(before, rowVersion(kCatalogDb));
  EXPECT_EQ("f", allowConnections(kCatalogDb));
}

TEST_F(TableIndex, FailuresSendNothingAndLeaveEveryFlagAsItWas) {
  QX_REQUIRE_PGSERVER();
  const struct {
    const char* name;
    std::vector<std::string> withList;
    const char* instance;
    const char* knobs;
  } cases[] = {
      // Version 8.4 lists triggers with a column this server lacks: the walk
      // of the second database fails after the first was walked.
      {"walk fails", {kEmptyDb, kCatalogDb}, "PostgreSQLVersion = 8.4", ""},
      {"object list missing", {kEmptyDb}, "", ""},
      {"index refuses the entries", {kEmptyDb, kCatalogDb}, "", "IdxUtil::addBrowseAblePath = refuse\n"},
      {"index cannot be created", {kEmptyDb, kCatalogDb}, "", "IdxUtil::CreateIndex = refuse\n"},
  };
  uint64_t jobId = 2510;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PostGresMerrowBase job;
    m_root.reset();
    makeDatabasesOnce();
    pgbackuptest::PgJobRoot root(c.instance, kWithMetadata);
    root.config.root.setKnobs(std::string(pgbackuptest::kShortWaits) + c.knobs);
    pgbackuptest::parseParent(job, ++jobId);
    ASSERT_EQ(0, pgbackuptest::initializeParent(job));
    qxtest::PgScanSpec scan;
    scan.jobId = jobId;
    scan.streams = {{kEmptyDb, kCatalogDb}};
    ASSERT_EQ("", qxtest::writePgScanFiles(scan));
    for (const std::string& name : c.withList) writeObjectList(name, "x\n");
    setAllowConnections(kEmptyDb, false);
    setAllowConnections(kCatalogDb, false);

    EXPECT_EQ(-1, job.createMetadataIndex());

    EXPECT_TRUE(sentIndex().sends.empty());
    EXPECT_EQ("f", allowConnections(kEmptyDb));
    EXPECT_EQ("f", allowConnections(kCatalogDb));
  }
}

}  // namespace
