// Whole jobs on a platform root that other accounts could use: what the job
// makes there is root's alone whatever umask it runs under, and afterwards
// no other account can read or list anything under the root; a root of
// another account is refused before anything is written there.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "read_only_dir.h"

namespace {

const uid_t kUser = 65534;

bool holds(const std::string& path, const std::string& bytes) {
  return qxtest::readText(path).find(bytes) != std::string::npos;
}

// What user kUser gets from each of `paths` (folders listed, files read),
// in a child of that user: one line for each path that did not refuse the
// user with EACCES, and for each that shows `secret` (at most 40 lines); and
// one when the user cannot list `reachable`, the folder that holds them.
std::vector<std::string> whatTheUserGets(const std::string& reachable, const std::vector<std::string>& paths,
                                         const std::string& secret) {
  int pipeFds[2];
  EXPECT_EQ(0, pipe(pipeFds));
  const qxtest::ChildResult child = qxtest::runInChild([&]() {
    close(pipeFds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) return 10;
    std::string report;
    size_t lines = 0;
    auto note = [&](const std::string& line) {
      if (++lines <= 40) report += line + "\n";
    };
    if (DIR* dir = opendir(reachable.c_str()))
      closedir(dir);
    else
      note(reachable + ": cannot be listed: " + strerror(errno));
    for (const std::string& path : paths) {
      if (DIR* dir = opendir(path.c_str())) {
        note(path + ": listed");
        closedir(dir);
        continue;
      }
      if (errno != EACCES && errno != ENOTDIR) note(path + ": opendir " + strerror(errno));
      const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (errno != EACCES) note(path + ": open " + strerror(errno));
        continue;
      }
      note(path + ": opened");
      std::string text;
      char buffer[65536];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
      close(fd);
      if (text.find(secret) != std::string::npos) note(path + ": shows the secret");
    }
    return write(pipeFds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 11;
  });
  close(pipeFds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  EXPECT_TRUE(child.exited && child.status == 0) << "the child of user " << kUser << ": " << child.status;
  return qxtest::lines(report);
}

}  // namespace

// A tree with a root-only file and a root-only folder, backed up by a
// parent and its workers onto a root that others may search (made by hand
// under the usual umask), the scan and the job under a umask that lets
// everyone (0) or the group (0002) write: the root is made private at the
// job's start and the log says so, everything the scan and the job made is
// 0700 or 0600, and another account can open, list or read nothing under
// the root, while the secret bytes are there for root.
TEST(PrivateStoreJob, NothingUnderTheRootIsOpenToAnotherAccount) {
  uint64_t jobId = 2900;
  for (const mode_t mask : {mode_t(0), mode_t(0002)}) {
    SCOPED_TRACE("umask " + qxtest::octal(mask));
    qxtest::TempDir work;
    const std::string source = work.file("tree");
    const std::string secret = "only root may read this: " + std::to_string(getpid()) + "-" + qxtest::octal(mask);
    ASSERT_EQ(0, mkdir(source.c_str(), 0755));
    ASSERT_EQ(0, mkdir((source + "/root-only folder").c_str(), 0700));
    qxtest::writeText(source + "/root-only folder/inner", "inner\n");
    qxtest::writeText(source + "/root-only file", secret);
    ASSERT_EQ(0, chmod((source + "/root-only file").c_str(), 0600));

    qxtest::BackupRoot root(2);
    ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
    std::set<std::string> before;
    for (const std::string& path : qx::treeEntries(root.path())) before.insert(path);

    const qxtest::UmaskSetting loose(mask);
    const qxtest::ProgramRun run = qxtest::runHost(e2e::parentArgs(++jobId, 2, e2e::scan(source, 2)));
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_EQ(std::vector<std::string>{}, qx::compareTree(source, qxtest::readJobItems(jobId)));

    struct stat st;
    ASSERT_EQ(0, stat(root.path().c_str(), &st));
    EXPECT_EQ("0700", qxtest::octal(st.st_mode));
    EXPECT_TRUE(qxtest::logged("The platform root " + root.path() +
                               " was open to other accounts (mode 0755): made private (mode 0700)"));

    const std::vector<std::string> paths = qx::treeEntries(root.path());
    std::vector<std::string> loosened;
    bool secretStored = false, nameStored = false;
    for (const std::string& path : paths) {
      ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
      if (S_ISREG(st.st_mode)) {
        secretStored = secretStored || holds(path, secret);
        nameStored = nameStored || holds(path, "root-only folder");
      }
      if (before.count(path) != 0) continue;
      const mode_t expected = S_ISDIR(st.st_mode) ? 0700 : 0600;
      if ((st.st_mode & 07777) != expected) loosened.push_back(path + " " + qxtest::octal(st.st_mode));
    }
    EXPECT_EQ(std::vector<std::string>{}, loosened);
    // What the other account must not get at is there.
    EXPECT_TRUE(secretStored);
    EXPECT_TRUE(nameStored);
    const std::string holder = root.path().substr(0, root.path().rfind('/'));
    EXPECT_EQ(std::vector<std::string>{}, whatTheUserGets(holder, paths, secret));
  }
}

// A root of another account, or named by a link of another account, is
// refused by every program that would take or read it, with its owner
// named, before anything is written there; a root of root's that its group
// may write is made private by the job that takes it, one whose mode cannot
// be changed is refused with why, and one already private is left as it is,
// without a word in the log.
TEST(PrivateStoreJob, RootOfAnotherAccountIsRefusedAndOneOpenToOthersMadePrivate) {
  enum Kind {
    kOtherOwner,
    kOtherLink,
    kInOthersFolder,
    kInOpenFolder,
    kReadOnly,
    kPlanted,
    kGroupWritable,
    kPrivate
  };
  const struct {
    const char* name;
    Kind kind;
    mode_t mode;  // the root's mode before the job
  } cases[] = {
      {"a root of another account", kOtherOwner, 0755},
      {"a root named by a link of another account", kOtherLink, 0755},
      {"root's root named in a folder of another account", kInOthersFolder, 0700},
      {"root's root named in a folder any user may write", kInOpenFolder, 0700},
      {"root's root open to others on a read-only file system", kReadOnly, 0755},
      {"root's root any user could write, holding another account's folder", kPlanted, 0777},
      {"root's root that its group may write", kGroupWritable, 0775},
      {"root's private root", kPrivate, 0700},
  };
  uint64_t jobId = 2910;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir work;
    const std::string source = work.file("tree");
    ASSERT_EQ(0, mkdir(source.c_str(), 0755));
    qxtest::writeText(source + "/file", "data\n");
    qxtest::BackupRoot root(1);
    const qx::ScanSummary scanned = e2e::scan(source, 1);
    // This process writes nothing there from here on.
    qx::flushLog();
    const std::vector<std::string> made = qx::treeEntries(root.path());
    ASSERT_EQ(0, chmod(root.path().c_str(), c.mode));
    std::string named = root.path();
    std::string refusal;
    std::unique_ptr<qxtest::ReadOnlyDirectory> readOnly;
    if (c.kind == kOtherOwner) {
      ASSERT_EQ(0, chown(root.path().c_str(), kUser, kUser));
      refusal = " is owned by " + qxtest::account(kUser) + ", not by " + qxtest::account(geteuid());
    } else if (c.kind == kOtherLink) {
      named = work.file("root link");
      ASSERT_EQ(0, symlink(root.path().c_str(), named.c_str()));
      ASSERT_EQ(0, lchown(named.c_str(), kUser, kUser));
      refusal = " is a link owned by " + qxtest::account(kUser) + ", not by " + qxtest::account(geteuid());
    } else if (c.kind == kInOthersFolder || c.kind == kInOpenFolder) {
      // Root's own link to the root, standing where another account could
      // move it away and put one of its own there.
      const std::string folder = work.file(c.kind == kInOthersFolder ? "theirs" : "open");
      ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
      if (c.kind == kInOthersFolder)
        ASSERT_EQ(0, chown(folder.c_str(), kUser, kUser));
      else
        ASSERT_EQ(0, chmod(folder.c_str(), 0777));
      ASSERT_EQ(0, chmod(work.path().c_str(), 0755));
      named = folder + "/root";
      ASSERT_EQ(0, symlink(root.path().c_str(), named.c_str()));
      refusal = " could be moved or replaced by another account: the folder " + folder +
                (c.kind == kInOthersFolder ? " is owned by " + qxtest::account(kUser) : " may be written by any user");
    } else if (c.kind == kPlanted) {
      // Its folder "log", with a link where the log is written to a file
      // of root's that no one else may read.
      const std::string victim = work.file("victim");
      qxtest::writeText(victim, "root's\n");
      ASSERT_EQ(0, chmod(victim.c_str(), 0600));
      qxtest::removeTree(root.file("log"));
      ASSERT_EQ(0, mkdir(root.file("log").c_str(), 0777));
      ASSERT_EQ(0, chown(root.file("log").c_str(), kUser, kUser));
      ASSERT_EQ(0, symlink(victim.c_str(), root.file("log/merrow.log").c_str()));
      ASSERT_EQ(0, lchown(root.file("log/merrow.log").c_str(), kUser, kUser));
      refusal = " is open to other accounts (mode 0777) and holds " + root.path() + "/log, a folder of " +
                qxtest::account(kUser) + ": it is not used";
    } else if (c.kind == kReadOnly) {
      readOnly.reset(new qxtest::ReadOnlyDirectory(root.path()));
      if (!readOnly->active()) continue;  // no privilege to mount here
      refusal = " is open to other accounts (mode 0755) and cannot be made private: " + std::string(strerror(EROFS));
    }
    if (!refusal.empty()) refusal = "the platform root " + named + refusal + "\n";
    qx::resetPlatformRootForTests(named);

    const qxtest::ProgramRun job = qxtest::runHost(e2e::parentArgs(++jobId, 1, scanned));
    const qxtest::ProgramRun scan = qxtest::runProgram(qxtest::binDir() + "/qxscan", {"-a", "2:33", source}, 60);
    const qxtest::ProgramRun dump = qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--catalog"}, 60);
    qx::resetPlatformRootForTests(root.path());
    readOnly.reset();
    ASSERT_TRUE(job.exited && scan.exited && dump.exited) << job.output << scan.output << dump.output;

    struct stat st;
    ASSERT_EQ(0, stat(root.path().c_str(), &st));
    if (!refusal.empty()) {
      EXPECT_EQ(1, job.status);
      EXPECT_EQ("merrow: " + refusal, job.output);
      EXPECT_EQ(1, scan.status);
      EXPECT_EQ("qxscan: " + refusal, scan.output);
      // One that only reads the root refuses the same roots, in the same words.
      EXPECT_EQ(1, dump.status);
      EXPECT_EQ("qxdump: " + refusal, dump.output);
      // Nothing was made or changed there, nor through their link.
      if (c.kind == kPlanted)
        EXPECT_EQ("root's\n", qxtest::readText(work.file("victim")));
      else
        EXPECT_EQ(made, qx::treeEntries(root.path()));
      EXPECT_EQ(qxtest::octal(c.mode), qxtest::octal(st.st_mode));
      continue;
    }
    EXPECT_EQ(0, job.status) << job.output;
    EXPECT_EQ(0, scan.status) << scan.output;
    EXPECT_EQ("0700", qxtest::octal(st.st_mode));
    EXPECT_EQ(c.kind == kGroupWritable, holds(root.file("log/merrow.log"), "was open to other accounts"));
    if (c.kind == kGroupWritable) {
      EXPECT_TRUE(qxtest::logged("The platform root " + root.path() +
                                 " was open to other accounts (mode 0775): made private (mode 0700)"));
    }
  }
}

// A root still to be made, in a folder another account could change, is
// refused before anything of it is made there.
TEST(PrivateStoreJob, RootToBeMadeWhereAnotherAccountCouldMoveItIsNotMade) {
  qxtest::TempDir work;
  const std::string source = work.file("tree"), theirs = work.file("theirs");
  ASSERT_EQ(0, mkdir(source.c_str(), 0755));
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
  ASSERT_EQ(0, chown(theirs.c_str(), kUser, kUser));
  ASSERT_EQ(0, chmod(work.path().c_str(), 0755));
  qxtest::BackupRoot root(1);
  const std::string named = theirs + "/new/root";
  qx::resetPlatformRootForTests(named);
  const qxtest::ProgramRun scan = qxtest::runProgram(qxtest::binDir() + "/qxscan", {"-a", "2:33", source}, 60);
  qx::resetPlatformRootForTests(root.path());
  ASSERT_TRUE(scan.exited) << scan.output;
  EXPECT_EQ(1, scan.status);
  EXPECT_EQ("qxscan: the platform root " + named + " could be moved or replaced by another account: the folder " +
                theirs + " is owned by " + qxtest::account(kUser) + "\n",
            scan.output);
  EXPECT_NE(0, access((theirs + "/new").c_str(), F_OK)) << "nothing made in their folder";
}
