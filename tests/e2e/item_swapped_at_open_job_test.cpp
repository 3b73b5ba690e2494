// Whole jobs over a tree whose owner puts something else at the name of a
// listed file, or of its AppleDouble companion, after the job looked at it
// and before it opens it: the job never waits on what it finds there nor
// reads it, names the item as failed with what it became, backs up the rest
// and completes with errors.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "index_reader.h"
#include "qx/jobmgr.h"
#include "qx/platform.h"

namespace {

const uid_t kUser = 65534;

// What the tree's owner puts at a name: made as "tree/new", then renamed
// over the name, as that user, in a process of their own.
enum Swap { kNamedPipe, kOtherFile, kLinkToRootsFile };

void swapAsTheUser(const std::string& source, const std::string& name, Swap swap, const std::string& rootsFile) {
  const std::string made = source + "/new";
  const qxtest::ChildResult swapped = qxtest::runInChild([&]() {
    if (setgid(kUser) != 0 || setuid(kUser) != 0) return 10;
    int rc = 0;
    if (swap == kNamedPipe) rc = mkfifo(made.c_str(), 0644);
    if (swap == kOtherFile) rc = qx::replaceFile(made, "the user's other file\n");
    if (swap == kLinkToRootsFile) rc = symlink(rootsFile.c_str(), made.c_str());
    if (rc != 0) return 11;
    return rename(made.c_str(), (source + "/" + name).c_str()) == 0 ? 0 : 12;
  });
  ASSERT_TRUE(swapped.exited && swapped.status == 0) << "swapped as user " << kUser << ": " << swapped.status;
}

}  // namespace

// The listed file "x" (or, in a job that reads resource forks, its
// companion "._x") is swapped by the tree's owner while the job's one stream
// is held right before its open: for a named pipe no one writes to, for
// another file of the user's, for a link to a file only root may read. The
// job ends by itself, "x" fails with what stood at the name by then (its
// record and its results line say so), nothing of the pipe's, the other
// file's or root's is archived, the files around it are backed up whole and
// the job completes with errors.
TEST(ItemSwappedAtOpenJob, ItemThatIsAnotherByItsOpenFailsWithWhatItBecame) {
  const struct {
    const char* name;
    const char* held;  // the name whose open is held and swapped
    Swap swap;
    bool resourceFork;  // "x" is listed for its resource fork ("-" line)
    const char* reason;  // after the source folder, for a companion
    uint64_t jobId;
  } cases[] = {
      {"the file, for a named pipe", "x", kNamedPipe, false, "changed into a named pipe while it was opened", 2001},
      {"the file, for another file", "x", kOtherFile, false, "was replaced by another file while it was opened", 2002},
      {"the file, for a link to root's file", "x", kLinkToRootsFile, false,
       "changed into a symbolic link while it was opened", 2003},
      {"the companion, for a named pipe", "._x", kNamedPipe, true,
       "/._x changed into a named pipe while it was opened", 2004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir work;
    ASSERT_EQ(0, chmod(work.path().c_str(), 0755));
    const std::string source = e2e::realPath(work.path()) + "/tree";
    ASSERT_EQ(0, qx::replaceFile(source + "/a", "before\n"));
    ASSERT_EQ(0, qx::replaceFile(source + "/x", "listed\n"));
    ASSERT_EQ(0, qx::replaceFile(source + "/._x", "a companion\n"));
    ASSERT_EQ(0, qx::replaceFile(source + "/z", "after\n"));
    for (const char* name : {"", "/a", "/x", "/._x", "/z"})
      ASSERT_EQ(0, lchown((source + name).c_str(), kUser, kUser)) << name;
    const std::string rootsFile = work.file("root-only");
    ASSERT_EQ(0, qx::replaceFile(rootsFile, "root only\n"));
    ASSERT_EQ(0, chmod(rootsFile.c_str(), 0600));

    qxtest::BackupRoot root(1);
    // A failed item is archived with its failure.
    root.write("registry.ini", "[FileSystemAgent]\nsUseIndexForFailedItems = yes\n");
    root.write("index/lookup.out", "");
    qx::ScanSummary scanned = e2e::scan(source, 1);
    if (c.resourceFork) {
      // "x" with its resource fork; the companion is no item of its own.
      const std::string collect = scanned.collectDirectory + "/CollectTot1.qxf";
      std::string lines;
      for (const std::string& line : qxtest::lines(qxtest::readText(collect))) {
        if (line == qxtest::collectEntry(source + "/._x")) continue;
        lines += (line == qxtest::collectEntry(source + "/x") ? "-" : "") + line + "\n";
      }
      ASSERT_EQ(0, qx::replaceFile(collect, lines));
      --scanned.entries;
    }
    const std::string hold = work.file("hold");
    ASSERT_EQ(0, qx::replaceFile(hold, ""));
    const std::string held = source + "/" + c.held;
    root.setKnobs("open_utf.hold = 1\nopen_utf.hold.path = " + held + "\nopen_utf.hold.while = " + hold + "\n");

    qxtest::RunningProgram parent(qxtest::binDir() + "/merrow", e2e::parentArgs(c.jobId, 1, scanned));
    const std::string holding = "Holding the open of " + held + " while " + hold + " exists";
    for (int waited = 0; waited < 12000 && !qxtest::logged(holding); ++waited) usleep(10000);
    const bool wasHeld = qxtest::logged(holding);
    if (wasHeld) swapAsTheUser(source, c.held, c.swap, rootsFile);
    ASSERT_EQ(0, unlink(hold.c_str()));
    // A job waiting on the pipe would never end: it is killed at the limit.
    const qxtest::ProgramRun run = parent.wait(120);
    ASSERT_TRUE(wasHeld) << "the open was never held: " << run.output;
    ASSERT_FALSE(run.timedOut) << "the job hung at the swapped name: " << run.output;
    EXPECT_TRUE(run.exited && run.status == 0) << run.output;
    EXPECT_EQ("3,1,0", e2e::completion(c.jobId)) << "the job must not report plain success";

    const std::vector<qx::ArchiveItem> archived = qxtest::readJobItems(c.jobId);
    for (const qx::ArchiveItem& item : archived) {
      EXPECT_EQ(std::string::npos, item.contents().find("root only")) << item.name << " holds root's data";
      EXPECT_EQ(std::string::npos, item.contents().find("other file")) << item.name << " holds the other file";
    }
    for (const auto& whole : {std::make_pair("/a", "before\n"), std::make_pair("/z", "after\n")}) {
      const qx::ArchiveItem* item = e2e::itemNamed(archived, source + whole.first);
      ASSERT_NE(nullptr, item) << whole.first;
      EXPECT_EQ(qx::kItemEnd, item->endType) << whole.first;
      EXPECT_EQ(whole.second, item->contents()) << whole.first;
    }
    const std::string reason = c.resourceFork ? "its AppleDouble companion " + source + c.reason : c.reason;
    const qx::ArchiveItem* x = e2e::itemNamed(archived, source + "/x");
    ASSERT_NE(nullptr, x);
    EXPECT_EQ(qx::kItemEndFailed, x->endType);
    long long code = 0;
    std::string text;
    e2e::failureOf(*x, code, text);
    EXPECT_EQ(ESTALE, code);
    EXPECT_EQ(reason, text);
    std::vector<std::string> results;
    ASSERT_TRUE(qx::readRawResults(2, c.jobId, 1, results));
    EXPECT_EQ(std::vector<std::string>{source + "/x " + reason}, results);
  }
}
