// Early-stub collect lines: the decision for each line against the file on
// disk, the stub data of a file that is stubbed, and what item opening does
// with each decision.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "CFileReaderContext.h"
#include "MerrowFile.h"
#include "item_opening_fixture.h"
#include "itemopen/item_reader.h"
#include "qx/fsread.h"
#include "qx/stubformat.h"
#include "stub_data.h"

using qxtest::ItemOpeningRoot;
using qxtest::OpenedItem;

namespace {

const int kHivemark = 7;
const unsigned kAppTypeId = 33;
const char kAppGUID[] = "APP-GUID-1";

// The ten fields of an early-stub line for `path` as the scan saw it.
struct Line {
  std::string scan1 = "s1", scan2 = "s2", scan3 = "s3";
  std::string size;
  std::string name;
  std::string unused = "x";
  std::string guid = "META-GUID";
  std::string inode;
  std::string scanTime;
  std::string status = "STUB";

  // The line as the scan writes it; `extra` adds (positive) or drops
  // (negative) trailing fields.
  std::string text(int extra = 0) const {
    std::vector<std::string> fields = {scan1, scan2, scan3, size, name, unused, guid, inode, scanTime, status};
    if (extra < 0) fields.resize(fields.size() - static_cast<size_t>(-extra));
    for (int i = 0; i < extra; ++i) fields.push_back("more");
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) out += (i ? "," : "") + fields[i];
    return out;
  }
};

// A line that matches `path` as it is on disk now.
Line matching(const std::string& path) {
  struct stat st;
  stat(path.c_str(), &st);
  Line line;
  line.size = std::to_string(st.st_size);
  line.name = path;
  line.inode = std::to_string(st.st_ino);
  line.scanTime = std::to_string(st.st_mtime);
  return line;
}

void prepare(MerrowFile& file) {
  file.SetHivemarkNumber(kHivemark);
  file.SetAppTypeID(kAppTypeId);
  file.SetAppTypeGUID(kAppGUID);
}

}  // namespace

TEST(EarlyStub, EachLineIsStubbedBackedUpAsDataOrSkipped) {
  ItemOpeningRoot t;
  t.file("f", "0123456789");
  const std::string f = t.path("f");
  const std::string gone = t.path("gone");
  auto file = t.makeFile(true);
  prepare(*file);

  struct Case {
    const char* what;
    Line line;
    int extra;
    int result;
    std::string name;     // the file name given back
    std::string results;  // the results line, "" for none
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, const std::function<void(Line&)>& change, int result, const std::string& name,
                 const std::string& reason = "", int extra = 0) {
    Line line = matching(f);
    change(line);
    cases.push_back({what, line, extra, result, name,
                     reason.empty() ? "" : line.name + " Stubbing: stubbing skipped, reason='" + reason + "'"});
  };
  auto same = [](Line&) {};
  add("nine fields", same, -1, "", "", -1);
  add("eleven fields", same, -1, "", "", 1);
  add("no file name", [](Line& l) { l.name.clear(); }, -1, "");
  add("do not stub wins over everything",
      [&](Line& l) { l.status = "DO_NOT_STUB_FILE"; l.name = gone; l.guid = l.inode = l.scanTime = ""; }, 2, gone);
  add("never backed up, present", [](Line& l) { l.status = "NEVER_BACKED_UP"; l.guid = l.inode = l.scanTime = ""; },
      1, f);
  add("never backed up, gone", [&](Line& l) { l.status = "NEVER_BACKED_UP"; l.name = gone; }, -1, gone);
  add("no metadata GUID", [](Line& l) { l.guid.clear(); }, -1, f);
  add("no inode", [](Line& l) { l.inode.clear(); }, -1, f);
  add("no scan time", [](Line& l) { l.scanTime.clear(); }, -1, f);
  add("file gone", [&](Line& l) { l.name = gone; }, 2, gone, "File not present on disk");
  // The results line names it escaped: one line, whatever the name holds.
  const std::string goneLineFeed = t.path("gone\nname");
  add("file gone, a line feed in its name", [&](Line& l) { l.name = goneLineFeed; }, 2, goneLineFeed,
      "File not present on disk");
  cases.back().results = t.path("gone%0Aname") + " Stubbing: stubbing skipped, reason='File not present on disk'";
  add("modified after the scan", [](Line& l) { l.scanTime = std::to_string(std::stol(l.scanTime) - 1); }, 1, f);
  add("grown since the backup", [](Line& l) { l.size = "9"; }, 1, f);
  add("shrunk since the backup", [](Line& l) { l.size = "11"; }, 0, f);
  add("another inode", [](Line& l) { l.inode = std::to_string(std::stoull(l.inode) + 1); }, 2, f,
      "File changed (different inode) between scan and backup");
  add("inode not compared", [](Line& l) { l.inode = "-1"; }, 0, f);
  add("unchanged", same, 0, f);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = t.resultsLines().size();
    std::string name;
    std::vector<char> stub;
    EXPECT_EQ(c.result, file->CheckEarlyStubCollectLine(c.line.text(c.extra), name, stub));
    EXPECT_EQ(c.name, name);
    EXPECT_EQ(c.result == 0 ? 4096u : 0u, stub.size());
    const std::vector<std::string> lines = t.resultsLines();
    EXPECT_EQ(c.results.empty() ? before : before + 1, lines.size());
    if (!c.results.empty() && !lines.empty()) {
      EXPECT_EQ(c.results, lines.back());
    }
  }
}

TEST(EarlyStub, StubDataRecordsTheReparseTextAndTheCurrentSize) {
  ItemOpeningRoot t;
  t.file("a,b", "0123456789");
  const std::string path = t.path("a,b");
  auto file = t.makeFile(true);
  prepare(*file);
  Line line = matching(path);
  line.name = "\"" + path + "\"";  // quoted: the comma is part of the name
  line.guid = "GU:ID\t";           // a trailing tab is not part of the GUID
  line.scan2 = "with\\,comma";
  line.size = "12";

  std::string name;
  std::vector<char> stub;
  const time_t before = time(nullptr);
  ASSERT_EQ(0, file->CheckEarlyStubCollectLine(line.text(), name, stub));
  EXPECT_EQ(path, name);
  ASSERT_EQ(4096u, stub.size());
  const qxtest::StubRecord record = qxtest::decodeStubData(std::string(stub.begin(), stub.end()));
  ASSERT_TRUE(record.valid);
  EXPECT_EQ(10u, record.size);
  const std::string expected = "1:7:s1:with,comma:s3:2:5:GU:ID:33:APP-GUID-1:12|";
  ASSERT_EQ(expected, record.reparse.substr(0, expected.size()));
  const long stamp = std::stol(record.reparse.substr(expected.size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, time(nullptr));

  // The engine's own parser reads the GUIDs back from it.
  ReparseData parsed;
  ASSERT_NE(0, ParseStubData(stub, parsed));
  EXPECT_EQ(2, parsed.kind);
  EXPECT_EQ("GU:ID", parsed.dataGuid);
  EXPECT_EQ(kAppTypeId, parsed.appId);
  EXPECT_EQ(kAppGUID, parsed.appGuid);
}

// A builder that fails, by answer or by exception, builds no stub: the line
// is skipped with its reason, and no stub data is handed out.
TEST(EarlyStub, FailingStubBuilderSkipsTheFileWithItsReason) {
  const struct {
    const char* knob;
    const char* reason;
  } cases[] = {
      {"kxhsm_meta2stub.result = refuse\n", "Stub data could not be built (result -1)"},
      {"kxhsm_meta2stub = refuse\n", "kxhsm_meta2stub: stub data cannot be built (refused)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knob);
    ItemOpeningRoot t;
    t.file("f", "data");
    auto file = t.makeFile(true);
    prepare(*file);
    t.root.setKnobs(c.knob);
    std::string name;
    std::vector<char> stub;
    EXPECT_EQ(2, file->CheckEarlyStubCollectLine(matching(t.path("f")).text(), name, stub));
    t.root.setKnobs("");
    EXPECT_TRUE(stub.empty());
    const std::vector<std::string> lines = t.resultsLines();
    ASSERT_EQ(1u, lines.size());
    const std::string prefix = t.path("f") + " Stubbing: stubbing skipped, reason='" + c.reason;
    EXPECT_EQ(prefix, lines[0].substr(0, prefix.size()));
  }
}

// Item opening in turbo mode with early stubs: a file to be stubbed goes
// to the stub-candidate file (version-2 index) or is opened as a stub
// served from its stub data; a file backed up as data is opened as any
// other; skipped lines give nothing.
TEST(EarlyStub, ItemOpeningListsOrOpensStubsAndOpensDataItems) {
  for (bool indexV2 : {true, false}) {
    SCOPED_TRACE(indexV2 ? "version-2 index" : "without the version-2 index");
    ItemOpeningRoot t;
    t.file("stubbed", "0123456789");
    t.file("data", "abc");
    auto file = t.makeFile(true);
    prepare(*file);
    const std::string candidates = t.path("dbStubListTurbo_1.qxf");
    FILE* candidateFile = fopen(candidates.c_str(), "w");
    file->SetTurboMode(true);
    file->SetDoNotCreateStub(true);  // an early-stub job archives and deletes
    file->SetEarlyStubBackup(true);
    file->SetStubCandidateCollect(candidates, candidateFile);
    file->SetIndexV2Enabled(indexV2);
    Line data = matching(t.path("data"));
    data.status = "NEVER_BACKED_UP";
    Line skipped = matching(t.path("data"));
    skipped.status = "DO_NOT_STUB_FILE";
    const std::string stubLine = matching(t.path("stubbed")).text();

    const std::vector<OpenedItem> items =
        t.openAll(*file, {"1,2,3", skipped.text(), stubLine, data.text()}, nullptr, "collect", 1);
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ(0, items[0].result);
    if (indexV2) {
      // The stubbed file is not sent in this pass: the data file comes first.
      EXPECT_EQ(t.path("data"), items[0].name);
      EXPECT_TRUE(items[0].open);
      fflush(candidateFile);
      EXPECT_EQ(stubLine + "\n", qxtest::readText(candidates));
    } else {
      EXPECT_EQ(t.path("stubbed"), items[0].name);
      EXPECT_EQ(stubLine, file->mStubCandidateLine);
      EXPECT_TRUE(itemreader::isStub(*file));
      EXPECT_FALSE(items[0].open);
      EXPECT_TRUE(file->GetFileReaderContext()->IsEarlyStubBackup());
      EXPECT_EQ(4096u, file->GetFileReaderContext()->GetStubData().size());
      EXPECT_EQ("", qxtest::readText(candidates));  // written after the item's end record
    }
    fclose(candidateFile);
    file->SetStubCandidateCollect(candidates, nullptr);
  }
}
