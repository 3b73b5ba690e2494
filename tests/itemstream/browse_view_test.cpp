// Browse views of archived database tables: one header-only item per table
// of "Browsable.qxf", with its metadata and end record, once per subclient.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "KXFileHeader.h"
#include "MerrowVolume.h"
#include "ResultLists.h"
#include "archive_reader.h"
#include "archive_setup.h"
#include "dbArchiveHelper.h"
#include "index_reader.h"
#include "kit.h"
#include "qx/archive.h"
#include "qx/event.h"
#include "qx/frame.h"
#include "qx/jobmgr.h"
#include "qx/fsread.h"
#include "qx/message.h"

using qxtest::TempRoot;

namespace {

const int64_t kJob = 4242;
const uint64_t kHelmstead = 1700000000;
const char* const kSeed = "app-type-guid";
const std::string kSubclientDir = "JobResults/QX_JobResults/2/7";
const std::string kTableView = std::string("/") + kViewRoot + "/ARCHTABLE_VIEW";

// The metadata text of a table with `rows` rows.
std::string tableMetadata(int rows) {
  IdxMetadata::OracleArchiveData data;
  data.setint32(18, 18, rows);
  return data.serialize();
}

// An entry of Browsable.qxf: the name line, then the metadata.
std::string entry(const std::string& name, const std::string& metadata) {
  return name + " " + std::to_string(metadata.size()) + "\n" + metadata + "\n";
}

// A root whose local client has application 2:7 and whose management clock
// reads kHelmstead.
void prepare(const TempRoot& root, const std::string& browsable, bool withInput = true) {
  root.write("platform.ini", "[Platform]\nClientName = hostA\n");
  root.write("config/app_7.ini", "[Application]\nHivemarkId = 2\nAppType = 22\nClientName = hostA\n");
  root.setKnobs("armgr.helmsteadTime.value = " + std::to_string(kHelmstead) + "\n");
  if (withInput) root.write(kSubclientDir + "/Browsable.qxf", browsable);
  EvDebug::setJobId(kJob);
}

std::string markerPath(const TempRoot& root) { return root.file(kSubclientDir + "/SendBrowsePaths.done"); }
bool markerExists(const TempRoot& root) { return access(markerPath(root).c_str(), F_OK) == 0; }

struct Published {
  int rc = 0;
  std::vector<qx::ArchiveItem> items;
  std::vector<std::string> problems;  // items out of place (qx/archive_items.h)
};

// One publication through the job's archive object, under `knobs`, with
// the results lines going to `results` when given.
Published publish(const TempRoot& root, bool indexV2, const std::string& knobs = "",
                  StoreResults* results = nullptr) {
  QXArchive archive(nullptr, true, nullptr);
  const uint32_t archiveId = qxtest::openArchiveFile(archive, kJob);
  EXPECT_NE(0u, archiveId);
  EvEvent event;
  if (!knobs.empty()) root.setKnobs(knobs);
  Published out;
  {
    dbArchiveHelper helper(nullptr, &archive, &event, "hostA", 22, "4242:0:0:0", kSeed, indexV2);
    helper.setResultsStore(results);
    out.rc = helper.sendBrowseViewPaths(2, 7);
  }
  root.setKnobs("");
  std::vector<qx::QxFrame> frames;
  EXPECT_TRUE(qx::readFrames(qx::archiveFilePath(archiveId), frames));
  out.items = qx::readArchiveItems(frames, &out.problems);
  qxtest::expectNoViolations(root);
  return out;
}

// The results file of this process, a temporary file while the object
// lives, and a results store to hand the helper.
struct ResultsFile {
  ResultsFile() : store(2, kJob), saved(fResults) { fResults = std::tmpfile(); }
  ~ResultsFile() {
    std::fclose(fResults);
    fResults = saved;
  }
  std::string text() const {
    std::fflush(fResults);
    std::rewind(fResults);
    std::string out;
    char chunk[512];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, fResults)) > 0) out.append(chunk, n);
    return out;
  }
  StoreResults store;
  FILE* saved;
};

std::vector<std::string> namesOf(const std::vector<qx::ArchiveItem>& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item.name);
  return names;
}

// The message of an item's one metadata buffer.
qxtest::KitMessage metadataOf(const qx::ArchiveItem& item) {
  qxtest::KitMessage message;
  EXPECT_EQ(1u, item.extras.size());
  if (item.extras.empty()) return message;
  EXPECT_EQ(0x9Fu, item.extras[0].first);
  std::vector<qxtest::MetaEntry> entries;
  std::string error;
  EXPECT_TRUE(qxtest::decodeMetadata(item.extras[0].second, entries, &error)) << error;
  EXPECT_EQ(1u, entries.size());
  if (entries.size() != 1) return message;
  EXPECT_TRUE(entries[0].isMessage);
  EXPECT_TRUE(qxtest::parseMessageXml(entries[0].value, message, &error)) << error;
  return message;
}

uint32_t be32Field(const std::string& header, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, header.data() + offset, sizeof v);
  return be32toh(v);
}

}  // namespace

TEST(BrowseView, EachTableBecomesAHeaderWithItsMetadataAndEndOncePerSubclient) {
  const std::string meta1 = tableMetadata(4321);
  const std::string meta2 = tableMetadata(7);
  // An empty line and a line without a space between the entries are skipped.
  const std::string browsable = entry("MY TABLE", meta1) + "\nnospace\n" + entry("T2", meta2);
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "index V2" : "index V1");
    TempRoot root;
    prepare(root, browsable);
    Published first = publish(root, v2);
    EXPECT_EQ(0, first.rc);
    EXPECT_TRUE(first.problems.empty());
    const std::string prefix = v2 ? "" : kTableView;
    EXPECT_EQ((std::vector<std::string>{prefix + "/MY TABLE", prefix + "/T2"}), namesOf(first.items));
    ASSERT_EQ(2u, first.items.size());
    const qx::ArchiveItem& item = first.items[0];
    EXPECT_EQ(1160u, item.header.size());
    EXPECT_EQ(item.name.size(), be32Field(item.header, offsetof(KXFileHeader, h_namelen)));
    EXPECT_EQ(0x8000u, item.mode);
    EXPECT_EQ(1u, item.nlink);
    EXPECT_EQ(4321u, item.size);
    EXPECT_EQ(7u, first.items[1].size);
    EXPECT_EQ(kHelmstead, item.mtime);
    EXPECT_EQ(kHelmstead, item.ctime);
    EXPECT_EQ(qx::kItemEnd, item.endType);

    const qxtest::KitMessage message = metadataOf(item);
    EXPECT_EQ(101, message.family);
    EXPECT_EQ(93, message.type);
    ASSERT_NE(nullptr, message.sub(2));
    EXPECT_EQ(meta1, message.sub(2)->text(3));
    if (v2) {
      std::string objectGuid, rootGuid, versionGuid;
      ASSERT_EQ(0, GetObjectGuid(item.name, 0, '/', objectGuid));
      ASSERT_EQ(0, GetObjectGuid("/", 0, '/', rootGuid));
      ASSERT_EQ(0, GetVersionGuid(item.name, kSeed, kJob, 0, 0, 0, 0, '/', versionGuid, nullptr));
      const qxtest::KitMessage* indexing = message.sub(1);
      ASSERT_NE(nullptr, indexing);
      EXPECT_EQ(objectGuid, indexing->text(13));
      EXPECT_EQ(rootGuid, indexing->text(14));
      EXPECT_EQ(versionGuid, indexing->text(15));
      ASSERT_NE(nullptr, indexing->sub(12));
      EXPECT_EQ("ARCHTABLE_VIEW", indexing->sub(12)->text(2));
      ASSERT_NE(nullptr, message.sub(11));
      EXPECT_EQ(versionGuid, message.sub(11)->text(1));
    } else {
      EXPECT_FALSE(message.has(1));
      EXPECT_FALSE(message.has(11));
    }

    EXPECT_EQ("JobID:4242 sent browse path", qxtest::readText(markerPath(root)));
    Published again = publish(root, v2);
    EXPECT_EQ(0, again.rc);
    EXPECT_TRUE(again.items.empty()) << "the marker stops a second publication";
  }
}

TEST(BrowseView, WithoutTheManagementClockTheLocalTimeStampsTheItems) {
  TempRoot root;
  prepare(root, entry("T", tableMetadata(1)));
  const uint64_t before = static_cast<uint64_t>(time(nullptr));
  Published out = publish(root, false, "armgr.helmsteadTime = refuse");
  ASSERT_EQ(1u, out.items.size());
  EXPECT_LE(before, out.items[0].mtime);
  EXPECT_GE(static_cast<uint64_t>(time(nullptr)), out.items[0].mtime);
  EXPECT_EQ(out.items[0].mtime, out.items[0].ctime);
}

TEST(BrowseView, AnUnreadableInputFailsTheCallWithoutMarkerAndTheNextCallSendsAll) {
  const std::string a = entry("A", tableMetadata(1));
  const std::string b = entry("B", tableMetadata(2));
  const std::string c = entry("C", tableMetadata(3));
  struct Case {
    const char* what;
    std::string browsable;
  } cases[] = {
      {"size 0", a + "B 0\nxx\n" + c},
      {"negative size", a + "B -4\nxx\n" + c},
      {"size as text", a + "B many\nxx\n" + c},
      {"size too large to read", a + "B 99999999999\nxx\n" + c},
      {"metadata missing", a + "B 5\n\n" + c},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    TempRoot root;
    prepare(root, t.browsable);
    Published out = publish(root, false);
    EXPECT_EQ(-1, out.rc);
    EXPECT_FALSE(markerExists(root));
    // The tables before the bad entry went out whole.
    ASSERT_EQ(1u, out.items.size());
    EXPECT_EQ(kTableView + "/A", out.items[0].name);
    EXPECT_EQ(qx::kItemEnd, out.items[0].endType);
    EXPECT_TRUE(out.problems.empty());

    // The failure left no marker, so the next call sends the whole file.
    root.write(kSubclientDir + "/Browsable.qxf", a + b + c);
    Published next = publish(root, false);
    EXPECT_EQ(0, next.rc);
    EXPECT_EQ((std::vector<std::string>{kTableView + "/A", kTableView + "/B", kTableView + "/C"}),
              namesOf(next.items));
    EXPECT_TRUE(markerExists(root));
  }
}

// A table that cannot be sent is reported and the others still go out. A
// failure the table will always meet (its name) lets the marker be written,
// so it fails no later job; one a later job may not meet (the pipeline, the
// GUIDs) fails the call without the marker, so the next call sends every
// view again.
TEST(BrowseView, ATableThatCannotBeSentIsReportedAndOnlyAPassingFailureWithholdsTheMarker) {
  const std::string a = entry("A", tableMetadata(1));
  const std::string b = entry("B", tableMetadata(2));
  const std::string c = entry("C", tableMetadata(3));
  const std::string longName(1100, 'L');
  struct Case {
    const char* what;
    std::string browsable;
    std::string knobs;
    bool passing;                      // a later call may not meet the failure
    std::vector<std::string> sent;     // tables whose header went out
    std::vector<uint32_t> endTypes;    // their end records (0: none)
    std::vector<std::string> results;  // the results lines
  } cases[] = {
      {"name too long for a header", a + entry(longName, tableMetadata(9)) + c, "", false, {"A", "C"},
       {qx::kItemEnd, qx::kItemEnd}, {longName + " Table name too long for a browse item"}},
      // Writes: A's header, metadata and end, then B's header.
      {"header of B not written", a + b + c, "archive.write.nth = 4", true, {"A", "C"}, {qx::kItemEnd, qx::kItemEnd},
       {"B Browse item could not be sent"}},
      {"metadata of B not written", a + b + c, "archive.write.nth = 5", true, {"A", "B", "C"},
       {qx::kItemEnd, qx::kItemEndFailed, qx::kItemEnd}, {"B Metadata of the browse item could not be sent"}},
      {"metadata not encoded", a + b, "IndexMetaDataHelper::fillBuffer = refuse", true, {"A", "B"},
       {qx::kItemEndFailed, qx::kItemEndFailed},
       {"A Metadata of the browse item could not be sent", "B Metadata of the browse item could not be sent"}},
      {"end of B not written", a + b + c, "archive.write.nth = 6", true, {"A", "B", "C"},
       {qx::kItemEnd, 0, qx::kItemEnd}, {"B End of the browse item could not be sent"}},
      {"GUIDs of B not made", a + b + c, "GetObjectGuid.nth = 3", true, {"A", "C"}, {qx::kItemEnd, qx::kItemEnd},
       {"B Unable to make the GUIDs of the browse item"}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    TempRoot root;
    prepare(root, t.browsable);
    const bool v2 = t.knobs.compare(0, 13, "GetObjectGuid") == 0;
    const size_t prefix = v2 ? 1 : kTableView.size() + 1;
    ResultsFile results;
    Published out = publish(root, v2, t.knobs, &results.store);
    EXPECT_EQ(t.passing ? -1 : 0, out.rc);
    EXPECT_EQ(!t.passing, markerExists(root));
    std::vector<std::string> names;
    std::vector<uint32_t> ends;
    for (const auto& item : out.items) {
      names.push_back(item.name.substr(prefix));
      ends.push_back(item.endType);
    }
    EXPECT_EQ(t.sent, names);
    EXPECT_EQ(t.endTypes, ends);
    // Only an end record that could not be written leaves an item open.
    EXPECT_EQ(std::count(ends.begin(), ends.end(), 0u), static_cast<long>(out.problems.size()));
    EXPECT_EQ(t.results, qxtest::lines(results.text()));

    // With the marker the next call sends nothing: the table that cannot be
    // sent fails no later job. Without it the next call sends every view.
    Published next = publish(root, v2);
    EXPECT_EQ(0, next.rc);
    std::vector<std::string> resent;
    for (const auto& item : next.items) {
      resent.push_back(item.name.substr(prefix));
      EXPECT_EQ(qx::kItemEnd, item.endType) << item.name;
    }
    const std::vector<std::string> all = t.browsable == a + b ? std::vector<std::string>{"A", "B"}
                                                              : std::vector<std::string>{"A", "B", "C"};
    EXPECT_EQ(t.passing ? all : std::vector<std::string>{}, resent);
    EXPECT_TRUE(markerExists(root));
  }
}

TEST(BrowseView, NothingToPublishOrNoWayToPublish) {
  struct Case {
    const char* what;
    std::string knobs;
    bool input, config, lockBlocked;
    int rc;
  } cases[] = {
      {"no Browsable.qxf: done, marker written", "", false, true, false, 0},
      {"subclient directory unknown", "", true, false, false, -1},
      {"lock file cannot be opened", "", true, true, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    prepare(root, entry("T", tableMetadata(1)), c.input);
    if (!c.config) std::remove(root.file("config/app_7.ini").c_str());
    if (c.lockBlocked) root.write("locks", "a file where the lock directory belongs");
    Published out = publish(root, false, c.knobs);
    EXPECT_EQ(c.rc, out.rc);
    EXPECT_TRUE(out.items.empty());
    EXPECT_EQ(c.rc == 0 && c.config, markerExists(root));
  }
}

TEST(BrowseView, TwoProcessesPublishingTogetherSendEachTableOnce) {
  TempRoot root;
  std::string browsable;
  for (int i = 0; i < 200; ++i) browsable += entry("table " + std::to_string(i), tableMetadata(i));
  prepare(root, browsable);
  const std::string path = root.file("views.qxa");
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_LE(0, pid);
    if (pid == 0) {
      int rc;
      {
        CPipelayer layer(path);
        EvEvent event;
        dbArchiveHelper helper(&layer, nullptr, &event, "hostA", 22, "4242:0:0:0", kSeed, false);
        rc = helper.sendBrowseViewPaths(2, 7) == 0 ? 0 : 1;
      }
      _exit(rc);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<qx::ArchiveItem> items = qxtest::readItems(path);
  ASSERT_EQ(200u, items.size());
  for (const auto& item : items) {
    EXPECT_EQ(items[0].pid, item.pid) << "one process sent every table";
    EXPECT_EQ(qx::kItemEnd, item.endType);
  }
  EXPECT_TRUE(markerExists(root));
  qxtest::expectNoViolations(root);
}
