// The write gate: behind a closed gate no record of the process reaches a
// file, whatever writer it goes through, and the one record that passes is
// the invalid mark a process leaves on its own archive file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "archive_setup.h"
#include "kit.h"
#include "qx/archive.h"
#include "qx/files.h"
#include "qx/frame.h"
#include "qx/held_folder.h"
#include "qx/jobmgr.h"
#include "qx/journal.h"
#include "qx/platform.h"
#include "qx/write_gate.h"
#include "tree_fingerprint.h"

namespace {

bool g_open = true;
bool gate() { return g_open; }

// The gate of this process, closed for the object's lifetime.
class ClosedGate {
 public:
  ClosedGate() {
    g_open = false;
    qx::setWriteGate(&gate);
  }
  ~ClosedGate() {
    qx::setWriteGate(nullptr);
    g_open = true;
  }
  ClosedGate(const ClosedGate&) = delete;
  ClosedGate& operator=(const ClosedGate&) = delete;
};

// Writes `line` through a stream and closes it: true when every call
// answered success.
bool writeThrough(FILE* stream, const char* line) {
  if (stream == nullptr) return false;
  const bool written = std::fputs(line, stream) >= 0 && std::fflush(stream) == 0;
  return std::fclose(stream) == 0 && written;
}

// Writes a byte through `fd` and closes it: true when every call answered
// success.
bool writeThrough(int fd) {
  if (fd < 0) return false;
  const bool written = ::write(fd, "x", 1) == 1;
  return ::close(fd) == 0 && written;
}

// What a call may change in the folder `dir`: its tree, and the owner of
// its file.
qxtest::TreeFingerprint lookAt(const std::string& dir) {
  qxtest::TreeFingerprint seen = qxtest::fingerprintTree(dir);
  struct stat st;
  if (lstat((dir + "/file").c_str(), &st) == 0)
    seen["owner of /file"] = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
  return seen;
}

// Runs `call` on the entry `name` of the folder `dir` (openat style): the
// folder is opened for it and closed after.
bool inFolder(const std::string& dir, const std::function<bool(int)>& call) {
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool answered = folder >= 0 && call(folder);
  if (folder >= 0) ::close(folder);
  return answered;
}

// Runs `call` in the folder `dir` held (qx/held_folder.h); whether it
// answered 0.
bool inHeld(const std::string& dir, const std::function<int(qx::HeldFolder&)>& call) {
  qx::HeldFolder folder;
  return folder.hold(dir) == 0 && call(folder) == 0;
}

}  // namespace

// Each writer answers as if its record were written, and nothing under the
// root changes: no file is made, grown, cut or replaced, records held back
// before the gate closed included. What would hand out a new name or number
// fails instead.
TEST(WriteGate, BehindAClosedGateNoWriterChangesAFile) {
  qxtest::TempRoot root;
  const std::string journal = root.file("jobs/1/journal");
  const std::string state = root.file("jobs/1/state");
  const std::string failures = root.file("results/Failures.qxf");
  const std::string frames = root.file("archive/frames.qxa");
  ASSERT_EQ(0, qx::appendLine(journal, "line"));
  ASSERT_EQ(0, qx::replaceFile(state, "state"));
  ASSERT_TRUE(writeThrough(ResultFile(failures, true).openForWrite(false), "/a:2\n"));
  qx::FrameAppender appender;
  ASSERT_EQ(0, appender.append(frames, qx::QX_FRAME_BUFFER, 1, "a", 1));
  ASSERT_EQ(0, appender.hold(frames, qx::QX_FRAME_BUFFER, 2, "held", 4));
  const qxtest::TreeFingerprint before = qxtest::fingerprintTree(root.path(), {"/log"});

  {
    ClosedGate closed;
    const struct {
      const char* name;
      std::function<bool()> answered;  // as the writer answers a write it kept
    } writers[] = {
        {"a line appended", [&] { return qx::appendLine(journal, "more") == 0; }},
        {"a line appended to a new file", [&] { return qx::appendLine(root.file("jobs/2/journal"), "x") == 0; }},
        {"a journal line", [] { return qx::journal(1, "call", {{"key", "value"}}) == 0; }},
        {"a file replaced", [&] { return qx::replaceFile(state, "other") == 0; }},
        {"a new file", [&] { return qx::replaceFile(root.file("jobs/3/state"), "new") == 0; }},
        {"framed records, the one held with them",
         [&] { return appender.append(frames, qx::QX_FRAME_BUFFER, 3, "b", 1) == 0 && appender.flush() == 0; }},
        {"framed records to a new file",
         [&] {
           return appender.hold(root.file("archive/other.qxa"), qx::QX_FRAME_BUFFER, 1, "c", 1) == 0 &&
                  appender.flush() == 0;
         }},
        {"a result file's lines", [&] { return writeThrough(ResultFile(failures, true).openForWrite(false), "/b:2\n"); }},
        {"a result file emptied", [&] { return writeThrough(ResultFile(failures, true).openForWrite(true), "/c:2\n"); }},
        {"a stream that writes over a file", [&] { return writeThrough(fopen_utf(state.c_str(), "w+"), "w\n"); }},
        {"a stream that appends to a new file",
         [&] { return writeThrough(fopen_utf(root.file("jobs/4/list").c_str(), "a"), "a\n"); }},
        {"a file copied over another", [&] { return !FXFile::QXCopyFile(journal, state, 0).IsError(); }},
        {"a file copied to a new name",
         [&] { return !FXFile::QXCopyFile(journal, root.file("jobs/1/copy"), 0).IsError(); }},
        {"a held folder's new, replaced and appended files",
         [&] {
           qx::HeldFolder folder;
           return folder.hold(root.file("jobs/1")) == 0 && folder.createFile("made", "x") == 0 &&
                  folder.replaceFile("state", "other") == 0 && folder.appendToFile("state", "x", {}, false) == 0;
         }},
        {"a new raw results file (refused)",
         [] {
           StoreResults store(2, 1);
           std::string path;
           return store.openRaw(1, path) == -1 && path.empty();
         }},
        {"a new archive id (refused)", [] { return qx::nextArchiveCounter("archive") == 0; }},
    };
    for (const auto& writer : writers) EXPECT_TRUE(writer.answered()) << writer.name;
  }

  EXPECT_EQ(std::vector<std::string>{}, qxtest::treeChanges(before, qxtest::fingerprintTree(root.path(), {"/log"})));
  // Open again, the gate lets records through as before.
  EXPECT_EQ(0, qx::appendLine(journal, "again"));
  EXPECT_EQ((std::vector<std::string>{"line", "again"}), qxtest::lines(qxtest::readText(journal)));
}

// A pipeline abandoned behind a closed gate (a worker whose parent is gone)
// marks its open archive file invalid and writes nothing else: not the
// records of the item it was sending, held back until the item's end, nor
// the file's catalog state, nor the pipeline's close.
TEST(WriteGate, AbandonedPipelineBehindAClosedGateWritesOnlyTheInvalidMarkOfItsFile) {
  qxtest::TempRoot root;
  QXArchive archive(nullptr, true, nullptr);
  const uint32_t id = qxtest::openArchiveFile(archive, 4343);
  ASSERT_NE(0u, id);
  for (const uint32_t type : {0x80u, 0x02u}) {
    unsigned granted = 0;
    ASSERT_NE(nullptr, archive.AllocateDataBuffer(100, &granted, false));
    ASSERT_EQ(0, archive.WriteBuffer(type, 100, nullptr));
  }
  const std::string own = qx::archiveFilePath(id);
  const std::string ownBefore = qxtest::readText(own);
  const size_t records = qxtest::readArchiveFile(id).size();
  const std::set<std::string> left = {"/log", own.substr(root.path().size())};
  const qxtest::TreeFingerprint before = qxtest::fingerprintTree(root.path(), left);

  {
    ClosedGate closed;
    EXPECT_EQ(0, archive.abandonPipeline());
  }

  EXPECT_EQ(std::vector<std::string>{}, qxtest::treeChanges(before, qxtest::fingerprintTree(root.path(), left)));
  EXPECT_EQ(ownBefore, qxtest::readText(own).substr(0, ownBefore.size()));
  const std::vector<qxtest::ArchiveRecord> after = qxtest::readArchiveFile(id);
  ASSERT_EQ(records + 1, after.size());
  EXPECT_TRUE(after.back().isControl(qx::QX_CTL_INVALIDATE));
  EXPECT_EQ(static_cast<uint32_t>(getpid()), after.back().pid);
  EXPECT_EQ("open", qxtest::jobArchiveFiles(4343).at(0).state) << "the catalog as it was";
}

// Behind a closed gate no call that makes, cuts, writes, renames or removes
// a file or folder, or gives it an owner or mode, changes anything in a
// folder, and each answers as if it had; the gate open, each of them
// changes the folder.
TEST(WriteGate, BehindAClosedGateNoCallChangesANameOrAFile) {
  qxtest::TempRoot root;
  const struct {
    const char* name;
    std::function<bool(const std::string& dir)> answered;  // as the call answers a change it made
  } calls[] = {
      {"unlink_utf", [](const std::string& d) { return unlink_utf((d + "/file").c_str()) == 0; }},
      {"unlinkat_utf",
       [](const std::string& d) {
         return inFolder(d, [&](int f) { return unlinkat_utf(f, "file", 0, (d + "/file").c_str()) == 0; });
       }},
      {"unlinkat_utf of a folder",
       [](const std::string& d) {
         return inFolder(d, [&](int f) { return unlinkat_utf(f, "empty", AT_REMOVEDIR, (d + "/empty").c_str()) == 0; });
       }},
      {"rmdir_utf", [](const std::string& d) { return rmdir_utf((d + "/empty").c_str()) == 0; }},
      {"mkdir_utf", [](const std::string& d) { return mkdir_utf((d + "/new").c_str(), 0755) == 0; }},
      {"mkfifo_utf", [](const std::string& d) { return mkfifo_utf((d + "/pipe").c_str(), 0600) == 0; }},
      {"chmod_utf", [](const std::string& d) { return chmod_utf((d + "/file").c_str(), 0400) == 0; }},
      {"chown_utf", [](const std::string& d) { return chown_utf((d + "/file").c_str(), 65534, 65534) == 0; }},
      {"lchown_utf", [](const std::string& d) { return lchown_utf((d + "/file").c_str(), 65534, 65534) == 0; }},
      {"truncate_utf", [](const std::string& d) { return truncate_utf((d + "/file").c_str(), 1) == 0; }},
      {"rename_utf",
       [](const std::string& d) { return rename_utf((d + "/file").c_str(), (d + "/moved").c_str()) == 0; }},
      {"CWuUTFOSAPI::rename",
       [](const std::string& d) { return !CWuUTFOSAPI::rename(d + "/file", d + "/moved").IsError(); }},
      {"FXFile::QXMoveFileEx",
       [](const std::string& d) { return !FXFile::QXMoveFileEx(d + "/file", d + "/moved", 0).IsError(); }},
      {"FXFile::QXCopyFile",
       [](const std::string& d) { return !FXFile::QXCopyFile(d + "/file", d + "/copy", 0).IsError(); }},
      {"CWuFile::Copy", [](const std::string& d) { return !CWuFile::Copy(d + "/file", d + "/copy").IsError(); }},
      {"FXFile::RemoveFile", [](const std::string& d) { return !FXFile::RemoveFile(d + "/file").IsError(); }},
      {"CWuFile::Delete", [](const std::string& d) { return !CWuFile::Delete(d + "/file", false).IsError(); }},
      {"FXFile::RemoveFolder", [](const std::string& d) { return !FXFile::RemoveFolder(d + "/full", 0).IsError(); }},
      {"FXFile::CreateFoldersIteratively",
       [](const std::string& d) { return !FXFile::CreateFoldersIteratively(d + "/a/b").IsError(); }},
      {"CWuDirectory::Create", [](const std::string& d) { return !CWuDirectory::Create(d + "/new", false).IsError(); }},
      {"CWuFile::Open and Write over a file",
       [](const std::string& d) {
         CWuFile file;
         return !file.Open(d + "/file", "w").IsError() && !file.Write("x", 1).IsError() && !file.Close().IsError();
       }},
      {"CWuFile::Open making a file",
       [](const std::string& d) {
         CWuFile file;
         return !file.Open(d + "/new", O_WRONLY | O_CREAT | O_EXCL, 0600).IsError() && !file.Close().IsError();
       }},
      {"open_utf making a file",
       [](const std::string& d) {
         return writeThrough(open_utf((d + "/new").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
       }},
      {"open_utf writing into a file",
       [](const std::string& d) { return writeThrough(open_utf((d + "/file").c_str(), O_RDWR | O_CLOEXEC)); }},
      {"openat_utf cutting a file",
       [](const std::string& d) {
         return inFolder(d, [&](int f) {
           return writeThrough(openat_utf(f, "file", O_WRONLY | O_TRUNC | O_CLOEXEC, (d + "/file").c_str()));
         });
       }},
      {"openOwnFile",
       [](const std::string& d) { return writeThrough(openOwnFile((d + "/own").c_str(), O_TRUNC, 0644)); }},
      {"QxLongPathHandler::open_long",
       [](const std::string& d) {
         QxLongPathHandler* handler = QxLongPathHandler::GetHandler();
         const bool written = writeThrough(handler->open_long(d + "/new", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
         QxLongPathHandler::ReleaseHandler();
         return written;
       }},
      {"HeldFolder::removeEntry",
       [](const std::string& d) { return inHeld(d, [](qx::HeldFolder& f) { return f.removeEntry("file"); }); }},
      {"HeldFolder::renameEntry",
       [](const std::string& d) {
         return inHeld(d, [](qx::HeldFolder& f) { return f.renameEntry("file", "moved"); });
       }},
      {"HeldFolder::changeOwner",
       [](const std::string& d) {
         return inHeld(d, [](qx::HeldFolder& f) { return f.changeOwner("file", 65534, 65534); });
       }},
      {"HeldFolder::changeOwnerOfTree",
       [](const std::string& d) {
         return inHeld(d, [](qx::HeldFolder& f) { return f.changeOwnerOfTree(65534, 65534); });
       }},
  };
  int n = 0;
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    const std::string dir = root.file("case" + std::to_string(++n));
    ASSERT_EQ(0, qx::makeDirs(dir + "/empty"));
    ASSERT_EQ(0, qx::makeDirs(dir + "/full"));
    qxtest::writeText(dir + "/file", "content\n");
    // As the platform makes it: one open to others is refused in the store.
    ASSERT_EQ(0, chmod((dir + "/file").c_str(), 0600));
    qxtest::writeText(dir + "/full/inner", "inner\n");
    const qxtest::TreeFingerprint before = lookAt(dir);
    {
      ClosedGate closed;
      EXPECT_TRUE(call.answered(dir));
    }
    EXPECT_EQ(std::vector<std::string>{}, qxtest::treeChanges(before, lookAt(dir)));
    EXPECT_TRUE(call.answered(dir)) << "with the gate open";
    EXPECT_NE(std::vector<std::string>{}, qxtest::treeChanges(before, lookAt(dir))) << "with the gate open";
  }
}

// What is no file of the job passes a closed gate: a pipe opened for
// writing is the pipe, and an item read gets its times back. The pipe
// stands outside the store: the store's door refuses one in it.
TEST(WriteGate, BehindAClosedGateAPipeOpensAsEverAndAnItemGetsItsTimesBack) {
  qxtest::TempRoot root;
  qxtest::TempDir outside;
  const std::string pipe = outside.file("pipe");
  ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
  const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string item = root.file("item");
  qxtest::writeText(item, "item\n");
  {
    ClosedGate closed;
    EXPECT_TRUE(writeThrough(open_utf(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)));
    const struct utimbuf times = {1000, 2000};
    EXPECT_EQ(0, utime_utf(item.c_str(), &times));
  }
  char got = 0;
  EXPECT_EQ(1, read(reader, &got, 1));
  EXPECT_EQ('x', got);
  close(reader);
  struct stat st;
  ASSERT_EQ(0, stat(item.c_str(), &st));
  EXPECT_EQ(1000, st.st_atime);
  EXPECT_EQ(2000, st.st_mtime);
}
