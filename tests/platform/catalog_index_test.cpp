// The catalog's index: a reader of one job finds that job's lines through
// it among many jobs' lines, and gets from it what a reader of the whole
// catalog gets; an index that does not describe the catalog as it stands
// (lines no writer indexed, a line cut short, a copy of the catalog, an
// index of another root, one damaged, a catalog with a damaged line) is not
// trusted, the catalog is read whole, and the next writer makes it anew.
#include <gtest/gtest.h>
#include <boost/crc.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "../../platform/src/archive/archive_internal.h"
#include "kit.h"
#include "qx/archive.h"
#include "qx/archive_check.h"
#include "qx/platform.h"

using qxtest::TempRoot;

namespace {

std::string shown(const std::vector<qx::ArchiveCatalogEntry>& entries) {
  std::string out;
  for (const auto& e : entries)
    out += (out.empty() ? "" : " ") + std::to_string(e.archiveId) + ":" + std::to_string(e.jobId) + ":" + e.state +
           ":" + e.name;
  return out;
}

std::string shown(const std::vector<qx::CatalogDamage>& damage) {
  std::string out;
  for (const auto& d : damage) out += (out.empty() ? "" : " ") + std::to_string(d.offset) + ":" + d.why;
  return out;
}

// A line of the catalog, with its check, as writers write it.
std::string checkedLine(uint32_t archiveId, uint64_t jobId, const char* state) {
  const std::string fields = std::to_string(archiveId) + "\t" + std::to_string(jobId) + "\t3\t0\t1\t1700000000\t" +
                             state + "\t1\t0\tpasted";
  boost::crc_32_type crc;
  crc.process_bytes(fields.data(), fields.size());
  char check[32];
  snprintf(check, sizeof check, "#%zu,%08x\t", fields.size(), static_cast<unsigned>(crc.checksum()));
  return check + fields + "\n";
}

uint32_t addEntry(uint64_t jobId, const std::string& name, const char* state = "open") {
  qx::ArchiveCatalogEntry e;
  e.jobId = jobId;
  e.state = state;
  e.name = name;
  EXPECT_EQ(0, qx::addArchiveCatalogEntry(e));
  return e.archiveId;
}

// Job `jobId`'s entries through the index: "" when it is not trusted.
std::string throughIndex(uint64_t jobId) {
  const int fd = qx::archive_detail::openCatalog(false);
  EXPECT_GE(fd, 0);
  std::vector<qx::ArchiveCatalogEntry> entries;
  const int rc = qx::archive_detail::readJobThroughIndex(fd, jobId, entries);
  ::close(fd);
  EXPECT_TRUE(rc == 1 || entries.empty());
  return rc == 1 ? "index: " + shown(entries) : std::string();
}

// Job `jobId`'s entries and damage as the catalog read whole gives them.
std::string readWhole(uint64_t jobId) {
  std::vector<qx::ArchiveCatalogEntry> entries;
  std::vector<qx::CatalogDamage> damage;
  qx::archive_detail::foldCatalog(qxtest::readText(qx::archiveCatalogPath()), &jobId, entries, &damage);
  return shown(entries) + (damage.empty() ? "" : " damage " + shown(damage));
}

// Job `jobId`'s entries and damage as its readers get them.
std::string readOfJob(uint64_t jobId) {
  std::vector<qx::ArchiveCatalogEntry> entries;
  std::vector<qx::CatalogDamage> damage;
  EXPECT_TRUE(qx::readArchiveCatalogOfJob(jobId, entries, &damage));
  return shown(entries) + (damage.empty() ? "" : " damage " + shown(damage));
}

}  // namespace

// Jobs' entries and state changes interleaved, 1,500 lines of 100 jobs:
// each job's lines are found through the index (kept by the writers line
// by line, and made anew at each fold) and read as the whole catalog gives them, for a
// job at the start, in the middle, at the end, and one with no line.
TEST(CatalogIndex, AJobsLinesAreFoundThroughTheIndexAmongManyJobs) {
  TempRoot root;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 1500; ++i) {
    const uint64_t job = i % 251 == 0 ? 7 : 100 + static_cast<uint64_t>(i % 300);
    if (i % 3 != 0 && i % 251 != 0) {
      ASSERT_EQ(0, qx::archive_detail::setCatalogState(ids[static_cast<size_t>(i) * 7 % ids.size()],
                                                       i % 2 == 0 ? "closed" : "invalid"));
      continue;
    }
    ids.push_back(addEntry(job, "file " + std::to_string(i)));
  }
  ASSERT_EQ(0, qx::archive_detail::setCatalogState(ids.back(), "closed"));
  const std::string text = qxtest::readText(qx::archiveCatalogPath());
  EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 1500);  // folded on the way
  for (const uint64_t job : {7, 100, 250, 397, 12345}) {
    SCOPED_TRACE(job);
    const std::string whole = readWhole(job);
    EXPECT_EQ(job == 12345, whole.empty());
    EXPECT_EQ("index: " + whole, throughIndex(job));
    EXPECT_EQ(whole, readOfJob(job));
  }
}

// What may stand where a writer indexed the catalog last: a reader of the
// job does not trust the index and reads what the whole catalog gives; the
// next writer makes the index anew, or (a damaged line) marks it so its
// readers read the catalog whole and name the damage.
TEST(CatalogIndex, AnIndexNotOfTheCatalogAsItStandsIsNotTrusted) {
  const std::string catalog = "archive/catalog";
  const std::string index = "archive/catalog.index";
  const struct {
    const char* what;
    std::function<void(const TempRoot&)> change;
    bool trustedAfterAWriter;
  } cases[] = {
      {"a line no writer indexed (a writer killed before the index followed, or pasted)",
       [&](const TempRoot& r) {
         const std::string kept = qxtest::readText(r.file(index));
         addEntry(7, "after");
         qxtest::writeText(r.file(index), kept);
         r.write(catalog, qxtest::readText(r.file(catalog)) + checkedLine(900, 7, "closed"));
       },
       true},
      {"a last line cut short",
       [&](const TempRoot& r) { r.write(catalog, qxtest::readText(r.file(catalog)) + "#57,0a1b"); }, true},
      {"the catalog copied to a new file (a copy of the root, or a fold killed before the index)",
       [&](const TempRoot& r) {
         const std::string text = qxtest::readText(r.file(catalog));
         ASSERT_EQ(0, unlink(r.file(catalog).c_str()));
         r.write(catalog, text);
       },
       true},
      {"the index of another root",
       [&](const TempRoot& r) {
         std::string other;
         {
           TempRoot another;
           addEntry(7, "another root's");
           addEntry(8, "another root's");
           other = qxtest::readText(another.file(index));
         }
         qxtest::writeText(r.file(index), other);
       },
       true},
      {"the index damaged",
       [&](const TempRoot& r) {
         std::string text = qxtest::readText(r.file(index));
         text[20] ^= 1;
         qxtest::writeText(r.file(index), text);
       },
       true},
      {"a damaged line of the job",
       [&](const TempRoot& r) {
         std::string bad = checkedLine(901, 7, "open");
         bad[bad.size() - 3] ^= 1;
         r.write(catalog, qxtest::readText(r.file(catalog)) + bad);
       },
       false},
      {"a line of the job naming another job's archive id",
       [&](const TempRoot& r) { r.write(catalog, qxtest::readText(r.file(catalog)) + checkedLine(2, 7, "open")); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    addEntry(7, "first");
    addEntry(8, "other");
    addEntry(7, "second", "closed");
    ASSERT_EQ("index: " + readWhole(7), throughIndex(7));
    c.change(root);
    EXPECT_EQ("", throughIndex(7));
    EXPECT_EQ(readWhole(7), readOfJob(7));
    addEntry(9, "the next writer's");
    EXPECT_EQ(c.trustedAfterAWriter ? "index: " + readWhole(7) : std::string(), throughIndex(7));
    EXPECT_EQ(readWhole(7), readOfJob(7));
    EXPECT_EQ(readWhole(8), readOfJob(8));
  }
}
