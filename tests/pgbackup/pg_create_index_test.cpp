// The create-index step of a PostgreSQL dump job's parent, and the
// detection of databases added since the subclient's last full backup.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "PostGresMerrowBase.h"
#include "index_reader.h"
#include "kit.h"
#include "pg_job_fixture.h"
#include "pgscan.h"
#include "pgserver.h"
#include "qx/jobmgr.h"

namespace {

using Names = std::vector<std::string>;

// Any stat failure counts as absent, not just a missing file. A directory or a link to an existing
// target counts as present.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The fatal assertion leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
// end the test as well. Mode "w" replaces whatever the file held.
void writeFile(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, file) << path;
  fputs(text.c_str(), file);
  fclose(file);
}

TEST(LookForNewDbs, ComparesWithTheMetadataFileAndAppendsOnlyWhenAsked) {
  const struct {
    const char* name;
    const char* before;  // null: no metadata file yet
    Names databases;
    // Matters only once the file exists: with false, "sales" beside a stored "Sales" is reported
    // as new but not written, while a first job writes its names even with false.
    bool addNew;
    bool result;
    const char* after;
  } cases[] = {
      {"first job writes every name", nullptr, {"sales", "hr"}, false, true, "sales\nhr\n"},
      {"first job without databases", nullptr, {}, false, false, ""},
      {"known names are not new", "sales\nhr\n", {"hr", "sales"}, true, false, "sales\nhr\n"},
      {"a name differing in case is new", "Sales\n", {"sales", "Sales"}, false, true, "Sales\n"},
      {"new names appended when asked", "Sales\n", {"sales", "Sales", "hr"}, true, true, "Sales\nsales\nhr\n"},
      // The last name keeps its last character and is not appended again;
      // the next name starts a line of its own.
      {"last line without its line feed", "sales\nhr", {"hr", "ops"}, true, true, "sales\nhr\nops\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so that a null `before` really means no metadata file.
    qxtest::TempDir dir;
    const std::string file = dir.file(".MetaDataFile");
    if (c.before != nullptr) {
      ASSERT_NO_FATAL_FAILURE(writeFile(file, c.before));
    }
    PostGresMerrowBase job;
    // Starts at a value no case expects, so the check for 0 proves that the call set it.
    int error = 99;
    EXPECT_EQ(c.result, job.LookForNewDbs(c.databases, file, error, c.addNew));
    EXPECT_EQ(0, error);
    EXPECT_EQ(c.after, qxtest::readText(file));
  }
}

TEST(LookForNewDbs, UnopenableFileFailsAndTheRegistryCanTurnDetectionOff) {
  qxtest::TempRoot root;
  qxtest::TempDir dir;
  PostGresMerrowBase job;
  int error = 0;
  // A directory cannot be opened for appending.
  EXPECT_TRUE(job.LookForNewDbs({"sales"}, dir.path(), error, false));
  // The call returned true here too, so the result alone does not tell new databases from a
  // failure; the error code does.
  EXPECT_EQ(-1, error);

  const std::string file = dir.file(".MetaDataFile");
  ASSERT_NO_FATAL_FAILURE(writeFile(file, "sales\n"));
  root.write("registry.ini", "[PostGres]\nsIgnoreNewDb = y\n");
  error = 7;
  // The fourth argument is left to its default, which appends: the same call adds "hr" below once
  // detection is on.
  EXPECT_FALSE(job.LookForNewDbs({"sales", "hr"}, file, error));
  EXPECT_EQ(7, error) << "untouched when detection is off";
  EXPECT_EQ("sales\n", qxtest::readText(file));

  root.write("registry.ini", "[PostGres]\nsIgnoreNewDb = N\n");
  EXPECT_TRUE(job.LookForNewDbs({"sales", "hr"}, file, error));
  EXPECT_EQ(0, error);
  EXPECT_EQ("sales\nhr\n", qxtest::readText(file));
}

// The create-index requests of the job in index/dirchange (those with "/"
// as the delimiter; the job end's finalize uses "\").
std::vector<qxtest::DirChangeSend> createIndexRequests() {
  std::vector<qxtest::DirChangeSend> sends, requests;
  qxtest::readDirChangeSends(sends);
  for (const auto& s : sends)
    if (s.arg("delimiter") == "/") requests.push_back(s);
  return requests;
}

// Each call builds a new parent object, so a second call with the same id acts as a restart that
// knows only what the first left on disk. A failed initialization gives 99, which matches neither
// the 0 nor the -1 the tests expect from the step itself.
int createIndex(uint64_t jobId) {
  PostGresMerrowBase job;
  pgbackuptest::parseParent(job, jobId);
  if (pgbackuptest::initializeParent(job) != 0) return 99;
  const int rc = job.doCreateIndex();
  EXPECT_EQ(0, job.m_nFSSubclient);
  return rc;
}

TEST(PgCreateIndex, RequestIsSentOncePerJob) {
  QX_REQUIRE_PGSERVER();
  pgbackuptest::PgJobRoot root;
  const std::string flag = qxtest::pgJobResultsDir() + "/CIdxDone.qxf";

  ASSERT_EQ(0, createIndex(2601));
  auto requests = createIndexRequests();
  // Fatal, because the checks below index the first request.
  ASSERT_EQ(1u, requests.size());
  const std::pair<const char*, const char*> args[] = {
      {"hivemarkId", "2"},  {"appId", "9"},        {"level", "1"},        {"jobToken", "2601:0:0:0"},
      {"indexServer", "ward_1"}, {"incrImage", "1"}, {"blockLevel", "0"},  {"ioZeroOrMore", "0"},
      {"ioAboveZero", "1"}, {"value20", "240"},    {"sendListCount", "0"}, {"quitPoller", "0"},
  };
  for (const auto& a : args) EXPECT_EQ(a.second, requests[0].arg(a.first)) << a.first;
  EXPECT_TRUE(requests[0].files.empty()) << "the request hands no file";
  EXPECT_TRUE(exists(flag));

  // A restart of the job finds the flag and sends nothing more.
  ASSERT_EQ(0, createIndex(2601));
  // The count covers both runs, so one means the second run added nothing.
  EXPECT_EQ(1u, createIndexRequests().size());
  EXPECT_TRUE(exists(flag));
}

// A failed request leaves no flag, whereas a quit is noticed with the request already sent and the
// flag in place, and the step still returns -1.
TEST(PgCreateIndex, FailedRequestOrQuitFailsTheStep) {
  QX_REQUIRE_PGSERVER();
  const struct {
    const char* name;
    const char* knobs;
    bool quit;
    size_t requests;
    bool flag;
  } cases[] = {
      {"request refused", "SendDirChange = refuse\n", false, 0, false},
      {"request fails the job", "SendDirChange.result = -3\n", false, 0, false},
      {"job asked to quit", "", true, 1, true},
  };
  uint64_t jobId = 2610;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pgbackuptest::PgJobRoot root;
    root.config.root.setKnobs(c.knobs);
    // The quit state must be stored before the step runs, so this case advances the id here and
    // the call below reuses it: the cases run as jobs 2611, 2612 and 2613.
    if (c.quit) qx::writeJobState(++jobId, "quit", "1");
    EXPECT_EQ(-1, createIndex(c.quit ? jobId : ++jobId));
    EXPECT_EQ(c.requests, createIndexRequests().size());
    EXPECT_EQ(c.flag, exists(qxtest::pgJobResultsDir() + "/CIdxDone.qxf"));
  }
}

}  // namespace
