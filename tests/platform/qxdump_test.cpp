// The dump tool: what it shows of archive files, journals and the root, and
// that it says so, by its exit status, whenever something is wrong.

#include <endian.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "KXFileHeader.h"
#include "kit.h"
#include "qx/archive_items.h"
#include "qx/frame.h"
#include "qx/journal.h"
#include "qx/platform.h"

using qxtest::TempRoot;

namespace {

struct DumpRun {
  int status = -1;  // exit status; 128 + signal when a signal ended it
  std::string out;
  std::string errors;
};

// Runs qxdump with `args` under the current root; with `memoryLimit` the
// tool's address space is capped at that many bytes.
DumpRun runDump(const std::vector<std::string>& args, size_t memoryLimit = 0) {
  qxtest::TempDir dir;
  const std::string outFile = dir.file("out"), errFile = dir.file("err");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    dup2(open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    if (memoryLimit != 0) {
      struct rlimit limit = {memoryLimit, memoryLimit};
      setrlimit(RLIMIT_AS, &limit);
    }
    std::string program = qxtest::binDir() + "/qxdump";
    std::vector<std::string> copy = args;
    std::vector<char*> argv = {&program[0]};
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  DumpRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = qxtest::readText(outFile);
  run.errors = qxtest::readText(errFile);
  return run;
}

std::string headerNamed(const std::string& name, uint64_t size) {
  KXFileHeader h;
  h.h_version = htobe32(kKXFileHeaderVersion);
  h.h_magic = htobe32(kKXFileHeaderMagic);
  h.h_namelen = htobe32(static_cast<uint32_t>(name.size() + 1));
  h.h_mode = htobe64(0100644);
  h.h_filesize = htobe64(size);
  strncpy(h.h_filename, name.c_str(), sizeof h.h_filename - 1);
  return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

void buffer(const std::string& path, uint32_t type, const std::string& payload) {
  ASSERT_EQ(0, qx::appendFrame(path, qx::QX_FRAME_BUFFER, type, payload.data(), payload.size()));
}

std::string be32(uint32_t value) {
  const uint32_t wire = htobe32(value);
  return std::string(reinterpret_cast<const char*>(&wire), 4);
}

}  // namespace

TEST(QxDump, SparseItemOfTwelveGiBIsListedInLittleMemory) {
  TempRoot root;
  const std::string path = root.file("archive/1.qxa");
  const uint64_t hole = 12ull << 30;
  buffer(path, qx::kItemHeader, headerNamed("/data/sparse", hole + 4));
  buffer(path, qx::kItemData, "head");
  // The hole as the engine sends it: runs of at most 2 GiB.
  for (uint64_t left = hole; left > 0;) {
    const uint32_t run = static_cast<uint32_t>(std::min<uint64_t>(left, 0x7FFFFFFE));
    buffer(path, qx::kItemHole, be32(run));
    left -= run;
  }
  buffer(path, qx::kItemEnd, "");

  DumpRun run = runDump({path}, 256u << 20);
  EXPECT_EQ(0, run.status) << run.errors;
  EXPECT_NE(std::string::npos, run.out.find("/data/sparse")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("data 4 bytes, 1 holes (12884901888 bytes)")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("hole at 4, 12884901888 bytes")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("1 items")) << run.out;
}

// Whatever qxdump reports as wrong, it also says by its exit status.
TEST(QxDump, EveryProblemShownEndsWithStatusOne) {
  TempRoot root;
  const struct {
    const char* name;
    std::string bytes;  // written to the file as they are
    const char* shown;  // in the output or the errors
  } cases[] = {
      {"24-byte record claiming an absurd length",
       [] {
         qx::QxFrameHeader_t h = {qx::QX_FRAME_MAGIC, qx::QX_FRAME_BUFFER, 2, 1, ~0ull >> 1};
         return std::string(reinterpret_cast<const char*>(&h), sizeof h);
       }(),
       "runs past the end of the file"},
      {"journal with a line that is not one", "1700000000\t5\tinit\thost=m\nnot a journal line\n", "(unreadable)"},
  };
  for (const auto& c : cases) {
    const std::string path = root.file(std::string("files/") + c.name);
    root.write(std::string("files/") + c.name, c.bytes);
    DumpRun run = runDump({path}, 256u << 20);
    EXPECT_EQ(1, run.status) << c.name << ": " << run.out << run.errors;
    EXPECT_NE(std::string::npos, (run.out + run.errors).find(c.shown)) << c.name << ": " << run.out << run.errors;
  }

  // Items: a header that is not one, an item without its end, a violation.
  const std::string archive = root.file("archive/2.qxa");
  buffer(archive, qx::kItemHeader, "short");
  buffer(archive, qx::kItemHeader, headerNamed("/a", 1));
  buffer(archive, qx::kItemData, "x");
  const std::string misuse = "WriteBuffer with no buffer allocated";
  ASSERT_EQ(0, qx::appendFrame(archive, qx::QX_FRAME_VIOLATION, 2, misuse.data(), misuse.size()));
  DumpRun run = runDump({archive});
  EXPECT_EQ(1, run.status) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("PROBLEM pid")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("malformed file header of 5 bytes")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("item /a has no end record")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("VIOLATION")) << run.out;

  // A sound archive file and journal end with status 0.
  const std::string good = root.file("archive/3.qxa");
  buffer(good, qx::kItemHardLinkDedupe, be32(1));
  buffer(good, qx::kItemHeader, headerNamed("/b", 2));
  buffer(good, qx::kItemData, "bb");
  buffer(good, qx::kItemEnd, "");
  EXPECT_EQ(0, runDump({good}).status);
  EXPECT_EQ(0, runDump({"--records", good}).status);
  ASSERT_EQ(0, qx::journal(9, "init", {{"host", "m"}}));
  EXPECT_EQ(0, runDump({qx::jobDirectory(9) + "/journal"}).status);
}

TEST(QxDump, RootListingShowsWhatIsThereWithWhatItIs) {
  TempRoot root;
  root.write("registry.ini", "[FileSystemAgent]\n");
  ASSERT_EQ(0, qx::journal(7, "init", {}));
  DumpRun run = runDump({});
  EXPECT_EQ(0, run.status);
  EXPECT_NE(std::string::npos, run.out.find("platform root: " + root.path())) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("registry values by section")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("jobs/7/journal")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("job-manager journal of a job")) << run.out;
  // Nothing of what the root does not hold.
  EXPECT_EQ(std::string::npos, run.out.find("archive")) << run.out;
  EXPECT_EQ(std::string::npos, run.out.find("installation facts")) << run.out;
}
