// Letting a job go (qxdrop) removes that job's files alone and says what it
// could not: a catalog line pasted by hand never turns another job's
// archive into the dropped job's, a damaged line counts against the job it
// names alone (and is removed by the command qxdump prints), and an entry
// of another account's where the job's results or folder go is named with
// a non-zero status, never called removed.

#include <boost/crc.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "qx/archive.h"
#include "qx/jobmgr.h"
#include "qx/platform.h"
#include "qx/scan.h"

namespace {

constexpr uid_t kOtherAccount = 65534;  // nobody

qxtest::ProgramRun tool(const std::string& program, const std::vector<std::string>& args) {
  return qxtest::runProgram(qxtest::binDir() + "/" + program, args, 120);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string makeTree(qxtest::TempDir& work) {
  const std::string source = e2e::realPath(work.path()) + "/tree";
  EXPECT_EQ(0, qx::makeDirs(source));
  for (int i = 0; i < 3; ++i) qxtest::writeText(source + "/f" + std::to_string(i), "data\n");
  return source;
}

void runJob(uint64_t jobId, const std::string& source) {
  qx::ScanSummary scanned;
  ASSERT_EQ("", qx::scanTree(source, 2, 33, 1, 1, scanned));
  qxtest::JobSpec spec;
  spec.jobId = jobId;
  spec.collectCount = scanned.entries;
  spec.extra = {"-numcol", "1", "-maxcolnum", "1"};
  const qxtest::ProgramRun run = qxtest::runHost(qxtest::parentCommandLine(spec));
  ASSERT_TRUE(run.exited && run.status == 0) << run.output;
}

// A catalog line of archive `archiveId` of job `jobId`, with its check, as
// a writer writes it.
std::string catalogLine(uint32_t archiveId, uint64_t jobId) {
  const std::string fields =
      std::to_string(archiveId) + "\t" + std::to_string(jobId) + "\t2\t0\t1\t1700000000\tclosed\t1\t0\tNot Named";
  boost::crc_32_type crc;
  crc.process_bytes(fields.data(), fields.size());
  char check[32];
  snprintf(check, sizeof check, "#%zu,%08x\t", fields.size(), static_cast<unsigned>(crc.checksum()));
  return check + fields + "\n";
}

void append(const std::string& path, const std::string& text) {
  qxtest::writeText(path, qxtest::readText(path) + text);
}

uint32_t lastArchiveId() {
  uint32_t last = 0;
  std::vector<qx::ArchiveCatalogEntry> entries;
  EXPECT_TRUE(qx::readArchiveCatalog(entries));
  for (const auto& e : entries) last = std::max(last, e.archiveId);
  return last;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// A valid line of job 1 pasted from another root names the archive id the
// counters hand out next: job 2 gets another, reads clean, and letting
// job 1 go leaves every file of job 2's (its pipeline file too) where it
// is, while job 1's pipeline file goes with it.
TEST(QxDrop, APastedCatalogLineNeverMakesADropRemoveAnotherJobsArchive) {
  qxtest::TempDir work;
  const std::string source = makeTree(work);
  qxtest::BackupRoot root(1);
  runJob(1, source);
  const uint32_t pasted = lastArchiveId() + 1;
  append(qx::archiveCatalogPath(), catalogLine(pasted, 1));
  runJob(2, source);
  const std::vector<qx::ArchiveCatalogEntry> second = qxtest::jobArchiveFiles(2);
  ASSERT_FALSE(second.empty());
  for (const auto& e : second) EXPECT_NE(pasted, e.archiveId);
  const std::string pipelines[] = {qx::archiveDirectory() + "/pipeline-1-7.qxa",
                                   qx::archiveDirectory() + "/pipeline-2-7.qxa"};
  for (const std::string& path : pipelines) qxtest::writeText(path, "");

  const qxtest::ProgramRun drop = tool("qxdrop", {"--job", "1"});
  EXPECT_TRUE(drop.exited && drop.status == 0) << drop.output;
  for (const auto& e : second) EXPECT_TRUE(exists(qx::archiveFilePath(e.archiveId))) << e.archiveId;
  EXPECT_FALSE(exists(pipelines[0]));
  EXPECT_TRUE(exists(pipelines[1]));
  const qxtest::ProgramRun kept = tool("qxdump", {"--job", "2"});
  EXPECT_TRUE(kept.exited && kept.status == 0) << kept.output;
  const qxtest::ProgramRun whole = tool("qxdump", {});
  EXPECT_TRUE(whole.exited && whole.status == 0) << whole.output;
}

namespace {

// Runs the command `output` prints after `told` on the same line, as
// printed, through the shell.
qxtest::ProgramRun runPrinted(const std::string& output, const std::string& told) {
  const size_t at = output.find(told);
  if (at == std::string::npos) return qxtest::ProgramRun();
  const std::string command = output.substr(at + told.size(), output.find('\n', at) - at - told.size());
  return qxtest::runProgram("/bin/sh", {"-c", command}, 60);
}

}  // namespace

// Garbage appended to the catalog concerns no job: every job reads clean,
// the whole catalog names it with the command that removes it, and that
// command, run as printed, clears it. A damaged line of job 1 counts
// against job 1 alone: job 2 reads clean, job 1 is not let go while it
// stands (nothing of it removed), and its own report names the line with
// the command that clears it, after which job 1 reads whole and goes.
TEST(QxDrop, ADamagedLineCountsAgainstTheJobItNamesAlone) {
  qxtest::TempDir work;
  const std::string source = makeTree(work);
  qxtest::BackupRoot root(1);
  runJob(1, source);
  append(qx::archiveCatalogPath(), "garbage\n");
  runJob(2, source);
  for (const char* job : {"1", "2"}) {
    const qxtest::ProgramRun dump = tool("qxdump", {"--job", job});
    EXPECT_TRUE(dump.exited && dump.status == 0) << job << dump.output;
  }
  qxtest::ProgramRun whole = tool("qxdump", {});
  EXPECT_TRUE(whole.exited && whole.status == 1) << whole.output;
  const qxtest::ProgramRun cleared = runPrinted(whole.output, "; it concerns no job; to remove the line: ");
  EXPECT_TRUE(cleared.exited && cleared.status == 0) << whole.output << "\n" << cleared.output;
  whole = tool("qxdump", {});
  EXPECT_TRUE(whole.exited && whole.status == 0) << whole.output;

  std::string damaged = catalogLine(qxtest::jobArchiveFiles(1).front().archiveId, 1);
  damaged[damaged.size() - 3] ^= 0x01;
  append(qx::archiveCatalogPath(), damaged);
  const qxtest::ProgramRun other = tool("qxdump", {"--job", "2"});
  EXPECT_TRUE(other.exited && other.status == 0) << other.output;
  const qxtest::ProgramRun own = tool("qxdump", {"--job", "1"});
  EXPECT_TRUE(own.exited && own.status == 1) << own.output;
  const size_t files = qxtest::jobArchiveFiles(1).size();
  const qxtest::ProgramRun drop = tool("qxdrop", {"--job", "1"});
  EXPECT_TRUE(drop.exited && drop.status == 1) << drop.output;
  EXPECT_TRUE(has(drop.output, "it names job 1; to remove that line: ")) << drop.output;
  EXPECT_TRUE(has(drop.output, "job 1 is not let go: the catalog has a damaged line of it")) << drop.output;
  EXPECT_EQ(files, qxtest::jobArchiveFiles(1).size());
  for (const auto& e : qxtest::jobArchiveFiles(1)) EXPECT_TRUE(exists(qx::archiveFilePath(e.archiveId)));

  const qxtest::ProgramRun removed = runPrinted(own.output, "): passed over; to remove the line: ");
  EXPECT_TRUE(removed.exited && removed.status == 0) << own.output << "\n" << removed.output;
  const qxtest::ProgramRun mended = tool("qxdump", {"--job", "1"});
  EXPECT_TRUE(mended.exited && mended.status == 0) << mended.output;
  const qxtest::ProgramRun gone = tool("qxdrop", {"--job", "1"});
  EXPECT_TRUE(gone.exited && gone.status == 0) << gone.output;
}

// Another account's folder, pipe or link where the job's results go (in a
// root since closed by hand), or at the job's folder: the drop names it,
// ends 1 and never says the job was let go; what stands there stands. Its
// refusal for the job's folder says what it found and how to clear it.
TEST(QxDrop, AnEntryItCouldNotRemoveIsNamedWithANonZeroStatus) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another account's entries needs root";
  qxtest::TempDir work;
  const std::string source = makeTree(work);
  const struct {
    const char* name;
    mode_t kind;
  } plants[] = {{"a folder", S_IFDIR}, {"a named pipe", S_IFIFO}, {"a link", S_IFLNK}};
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.name);
    qxtest::BackupRoot root(1);
    runJob(1, source);
    const std::string results = qx::jobResultsHivemarksDirectory();
    ASSERT_EQ(0, rename(results.c_str(), (results + ".moved").c_str()));
    const int planted = plant.kind == S_IFDIR   ? mkdir(results.c_str(), 0755)
                        : plant.kind == S_IFIFO ? mkfifo(results.c_str(), 0644)
                                                : symlink((results + ".moved").c_str(), results.c_str());
    ASSERT_EQ(0, planted);
    ASSERT_EQ(0, lchown(results.c_str(), kOtherAccount, kOtherAccount));
    const qxtest::ProgramRun drop = tool("qxdrop", {"--job", "1"});
    EXPECT_TRUE(drop.exited && drop.status == 1) << drop.output;
    EXPECT_TRUE(has(drop.output, results)) << drop.output;
    EXPECT_FALSE(has(drop.output, "let go:")) << drop.output;
    EXPECT_TRUE(exists(results));
    EXPECT_TRUE(exists(results + ".moved/2/0/1"));
  }

  qxtest::BackupRoot root(1);
  runJob(1, source);
  const std::string folder = qx::jobDirectory(1);
  ASSERT_EQ(0, lchown(folder.c_str(), kOtherAccount, kOtherAccount));
  const size_t files = qxtest::jobArchiveFiles(1).size();
  const qxtest::ProgramRun drop = tool("qxdrop", {"--job", "1"});
  EXPECT_TRUE(drop.exited && drop.status == 1) << drop.output;
  EXPECT_TRUE(has(drop.output, folder)) << drop.output;
  EXPECT_TRUE(has(drop.output, "rm -r -- '" + folder + "'")) << drop.output;
  EXPECT_FALSE(has(drop.output, "Operation not permitted")) << drop.output;
  EXPECT_EQ(files, qxtest::jobArchiveFiles(1).size());
}

// Another account's file, named pipe, link or folder at the catalog's
// index, or at the temporary a new index is written under: the drop lets
// the job go all the same (status 0), leaves the entry as it is, names it
// on standard error with the command that clears it, and the catalog is
// read whole meanwhile. Once it is cleared, the next drop makes the index.
TEST(QxDrop, AnotherAccountsEntryAtTheCatalogsIndexIsLeftAndNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another account's entries needs root";
  qxtest::TempDir work;
  const std::string source = makeTree(work);
  const struct {
    const char* name;
    bool temporary;  // at the index's temporary rather than the index
    mode_t kind;
  } plants[] = {{"a file", false, S_IFREG},        {"a named pipe", false, S_IFIFO},
                {"a link", false, S_IFLNK},        {"a folder", false, S_IFDIR},
                {"a temporary file", true, S_IFREG}, {"a temporary named pipe", true, S_IFIFO}};
  qxtest::BackupRoot root(1);
  uint64_t job = 0;
  for (size_t i = 0; i <= sizeof plants / sizeof plants[0]; ++i) runJob(++job, source);
  const std::string index = qx::archiveCatalogPath() + ".index";
  job = 0;
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.name);
    const std::string drop = std::to_string(++job);
    const std::string path = plant.temporary ? index + ".tmp" : index;
    if (!plant.temporary) {
      ASSERT_TRUE(unlink(index.c_str()) == 0 || errno == ENOENT);
    }
    const int planted = plant.kind == S_IFDIR   ? mkdir(path.c_str(), 0700)
                        : plant.kind == S_IFIFO ? mkfifo(path.c_str(), 0600)
                        : plant.kind == S_IFLNK ? symlink(qx::archiveCatalogPath().c_str(), path.c_str())
                                                : (qxtest::writeText(path, "not an index\n"), 0);
    ASSERT_EQ(0, planted);
    ASSERT_EQ(0, lchown(path.c_str(), kOtherAccount, kOtherAccount));
    struct stat before;
    ASSERT_EQ(0, lstat(path.c_str(), &before));

    const qxtest::ProgramRun dropped = tool("qxdrop", {"--job", drop});
    EXPECT_TRUE(dropped.exited && dropped.status == 0) << dropped.output;
    EXPECT_TRUE(has(dropped.output, "job " + drop + " let go:")) << dropped.output;
    EXPECT_TRUE(has(dropped.output, "the catalog's index was not made anew: " + path + " is ")) << dropped.output;
    EXPECT_TRUE(has(dropped.output, "rm -- '" + path + "'")) << dropped.output;
    struct stat after;
    ASSERT_EQ(0, lstat(path.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(kOtherAccount, after.st_uid);
    if (plant.kind == S_IFREG) {
      EXPECT_EQ("not an index\n", qxtest::readText(path));
    }
    // The jobs left read whole from the catalog.
    const qxtest::ProgramRun kept = tool("qxdump", {"--job", std::to_string(job + 1)});
    EXPECT_TRUE(kept.exited && kept.status == 0) << kept.output;
    EXPECT_TRUE(qxtest::jobArchiveFiles(job).empty());

    ASSERT_EQ(0, plant.kind == S_IFDIR ? rmdir(path.c_str()) : unlink(path.c_str()));
  }
  const qxtest::ProgramRun last = tool("qxdrop", {"--job", std::to_string(++job)});
  EXPECT_TRUE(last.exited && last.status == 0) << last.output;
  EXPECT_FALSE(has(last.output, "index")) << last.output;
  struct stat made;
  ASSERT_EQ(0, lstat(index.c_str(), &made));
  EXPECT_TRUE(S_ISREG(made.st_mode));
  EXPECT_EQ(0u, made.st_uid);
}
