// Whole jobs on a platform root that other accounts could use: what the job
// makes there is root's alone whatever umask it runs under, and afterwards
// no other account can read or list anything under the root; a root of
// another account, or one others may use, is refused untouched before
// anything is written there.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "mount_namespace.h"
#include "read_only_dir.h"

namespace {

using e2e::onRoot;
using e2e::stateOf;

const uid_t kUser = 65534;

bool holds(const std::string& path, const std::string& bytes) {
  return qxtest::readText(path).find(bytes) != std::string::npos;
}

// How every program refuses the root `root` of mode `mode` that others may
// use, without its program's name.
std::string openRootRefusal(const std::string& root, mode_t mode) {
  return "the platform root " + root + " is open to other accounts (mode " + qxtest::octal(mode) +
         "): it is not used, and nothing in it was changed; close it with `chmod 0700 " + root +
         "`; if other accounts may have used it while it was open, move it aside instead (`mv " + root + " " + root +
         ".old`): the next run makes a new private root, and nothing of the old one is lost (qxdump reads it once "
         "it is private)";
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
// parent and its workers, the scan and the job under a umask that lets
// everyone (0) or the group (0002) write: everything the scan and the job
// made is 0700 or 0600, and another account can open, list or read nothing
// under the root, while the secret bytes are there for root.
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
// named, before anything is written there; so is a root of root's that
// others may use (on a read-only file system too), with the command that
// closes it, and one holding an entry of another account; one already
// private is left as it is, without a word in the log. A refused root is
// left exactly as it was.
TEST(PrivateStoreJob, RootOfAnotherAccountOrOpenToOthersIsRefusedUntouched) {
  enum Kind {
    kOtherOwner,
    kOtherLink,
    kInOthersFolder,
    kInOpenFolder,
    kReadOnly,
    kPlanted,
    kGroupWritable,
    kForeignInPrivate,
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
      {"root's private root holding a folder and link of another account", kForeignInPrivate, 0700},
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
      refusal = openRootRefusal(root.path(), c.mode);
    } else if (c.kind == kForeignInPrivate) {
      const std::string theirs = root.file("index");
      qxtest::removeTree(theirs);
      ASSERT_EQ(0, mkdir(theirs.c_str(), 0777));
      ASSERT_EQ(0, chmod(theirs.c_str(), 0777));
      ASSERT_EQ(0, symlink("/etc", (theirs + "/etc").c_str()));
      ASSERT_EQ(0, lchown((theirs + "/etc").c_str(), kUser, kUser));
      ASSERT_EQ(0, lchown(theirs.c_str(), kUser, kUser));
      refusal = "the platform root " + root.path() + " holds " + theirs + ", a folder of " +
                qxtest::account(kUser) + ": it is not used";
    } else if (c.kind == kReadOnly) {
      readOnly.reset(new qxtest::ReadOnlyDirectory(root.path()));
      if (!readOnly->active()) continue;  // no privilege to mount here
      refusal = openRootRefusal(root.path(), c.mode);
    } else if (c.kind == kGroupWritable) {
      refusal = openRootRefusal(root.path(), c.mode);
    }
    if (!refusal.empty() && refusal.compare(0, 18, "the platform root ") != 0)
      refusal = "the platform root " + named + refusal;
    if (!refusal.empty()) refusal += "\n";
    const std::vector<std::string> made = e2e::stateOf(root.path());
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
      if (c.kind == kPlanted) {
        EXPECT_EQ("root's\n", qxtest::readText(work.file("victim")));
      }
      EXPECT_EQ(made, e2e::stateOf(root.path()));
      EXPECT_EQ(qxtest::octal(c.mode), qxtest::octal(st.st_mode));
      continue;
    }
    EXPECT_EQ(0, job.status) << job.output;
    EXPECT_EQ(0, scan.status) << scan.output;
    EXPECT_EQ("0700", qxtest::octal(st.st_mode));
    EXPECT_FALSE(holds(root.file("log/merrow.log"), "open to other accounts"));
  }
}

// A root still to be made, in a folder another account could change (theirs,
// one any user may write, one its group may write as /var/local is), is
// refused before anything of it is made there.
TEST(PrivateStoreJob, RootToBeMadeWhereAnotherAccountCouldMoveItIsNotMade) {
  const struct {
    const char* name;
    mode_t mode;
    bool theirs;
    const char* why;
  } cases[] = {
      {"a folder of another account", 0755, true, nullptr},
      {"a folder any user may write", 0777, false, "may be written by any user (mode 0777)"},
      {"a folder its group may write", 02775, false, "may be written by group 50 (mode 2775)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir work;
    const std::string source = work.file("tree"), theirs = work.file("theirs");
    ASSERT_EQ(0, mkdir(source.c_str(), 0755));
    ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
    ASSERT_EQ(0, c.theirs ? chown(theirs.c_str(), kUser, kUser) : chown(theirs.c_str(), 0, 50));
    ASSERT_EQ(0, chmod(theirs.c_str(), c.mode));
    ASSERT_EQ(0, chmod(work.path().c_str(), 0755));
    qxtest::BackupRoot root(1);
    const std::string named = c.theirs ? theirs + "/new/root" : theirs + "/root";
    qx::resetPlatformRootForTests(named);
    const qxtest::ProgramRun scan = qxtest::runProgram(qxtest::binDir() + "/qxscan", {"-a", "2:33", source}, 60);
    const qxtest::ProgramRun job = qxtest::runHost({"-a", "2:33", "-j", "2970", "-t", "1"});
    qx::resetPlatformRootForTests(root.path());
    ASSERT_TRUE(scan.exited && job.exited) << scan.output << job.output;
    const std::string why =
        c.why == nullptr ? "the folder " + theirs + " is owned by " + qxtest::account(kUser)
                         : "the folder " + theirs + " it would be made in " + c.why;
    const std::string refusal = "the platform root " + named + " could be moved or replaced by another account: " + why + "\n";
    EXPECT_EQ(1, scan.status);
    EXPECT_EQ("qxscan: " + refusal, scan.output);
    EXPECT_EQ(1, job.status);
    EXPECT_EQ("merrow: " + refusal, job.output);
    EXPECT_EQ(std::vector<std::string>{theirs}, qx::treeEntries(theirs)) << "nothing made in that folder";
  }
}

namespace {

// A process of user kUser that takes commands from the test, one line each,
// and answers each with one line, so that it can keep descriptors and a
// working folder across the test's jobs:
//   "hold PATH"      opens the file at PATH and keeps it at its end;
//   "holddir PATH"   opens the folder at PATH and keeps it;
//   "cd PATH"        makes PATH its working folder;
//   "link TARGET NAME" puts a link to TARGET at NAME (in its working folder)
//                    by a rename over it;
//   "hardlink FILE NAME" makes NAME (in its working folder) a second name of
//                    FILE;
//   "openat NAME"    opens NAME beneath the last folder held;
//   "read"           reads what the files held got since they were held.
// Answers "ok", the number of bytes read, or the error's text.
class OtherAccount {
 public:
  OtherAccount() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      close(in[1]);
      close(out[0]);
      if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) _exit(10);
      serve(in[0], out[1]);
      _exit(0);
    }
    close(in[0]);
    close(out[1]);
    m_to = in[1];
    m_from = out[0];
  }
  ~OtherAccount() {
    if (m_to >= 0) close(m_to);
    if (m_from >= 0) close(m_from);
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
  }
  OtherAccount(const OtherAccount&) = delete;
  OtherAccount& operator=(const OtherAccount&) = delete;

  std::string ask(const std::string& command) {
    const std::string line = command + "\n";
    if (m_to < 0 || write(m_to, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "(gone)";
    std::string answer;
    char c;
    while (read(m_from, &c, 1) == 1 && c != '\n') answer += c;
    return answer;
  }

 private:
  static void serve(int in, int out) {
    std::vector<int> files;
    int folder = -1;
    std::string line;
    char c;
    while (read(in, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      const std::string verb = line.substr(0, line.find(' '));
      const std::string rest = line.size() > verb.size() ? line.substr(verb.size() + 1) : std::string();
      line.clear();
      std::string answer = "ok";
      if (verb == "hold") {
        const int fd = open(rest.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || lseek(fd, 0, SEEK_END) < 0) answer = strerror(errno);
        if (fd >= 0) files.push_back(fd);
      } else if (verb == "holddir") {
        folder = open(rest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) answer = strerror(errno);
      } else if (verb == "cd") {
        if (chdir(rest.c_str()) != 0) answer = strerror(errno);
      } else if (verb == "link") {
        const std::string target = rest.substr(0, rest.find(' ')), name = rest.substr(rest.find(' ') + 1);
        const std::string temporary = name + ".theirs";
        if (symlink(target.c_str(), temporary.c_str()) != 0 || rename(temporary.c_str(), name.c_str()) != 0)
          answer = strerror(errno);
      } else if (verb == "hardlink") {
        const std::string target = rest.substr(0, rest.find(' ')), name = rest.substr(rest.find(' ') + 1);
        if (link(target.c_str(), name.c_str()) != 0) answer = strerror(errno);
      } else if (verb == "openat") {
        const int fd = openat(folder, rest.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) answer = strerror(errno);
        if (fd >= 0) close(fd);
      } else if (verb == "read") {
        size_t total = 0;
        char buffer[65536];
        for (const int fd : files)
          for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<size_t>(n);
        answer = std::to_string(total);
      }
      answer += "\n";
      if (write(out, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
    }
  }

  pid_t m_pid = -1;
  int m_to = -1;
  int m_from = -1;
};

// Gives every folder under `path` (and it) `folderMode` and every file
// `fileMode`, as an earlier version or a hand under a loose umask left them.
void loosen(const std::string& path, mode_t folderMode, mode_t fileMode) {
  ASSERT_EQ(0, chmod(path.c_str(), folderMode));
  for (const std::string& entry : qx::treeEntries(path)) {
    struct stat st;
    ASSERT_EQ(0, lstat(entry.c_str(), &st)) << entry;
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      ASSERT_EQ(0, chmod(entry.c_str(), S_ISDIR(st.st_mode) ? folderMode : fileMode)) << entry;
    }
  }
}

}  // namespace

// What `root` holds, entry by entry as `find -printf '%p %m %i %s'` shows
// it, with the bytes of each regular file.
std::vector<std::string> wholeStateOf(const std::string& root) {
  std::vector<std::string> state = e2e::stateOf(root);
  for (const std::string& path : qx::treeEntries(root)) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) state.push_back(path + ": " + qxtest::readText(path));
  }
  return state;
}

// A root after a job, then opened to others as an administrator might
// (`chmod -R a+rwX`, `chmod -R go+rX` with its log folder 0777), where
// another account keeps the log, platform.ini and the catalog open and put
// in the log folder a second name of a file of root's outside the store
// that everyone may write: every program refuses the root with the command
// that closes it, and leaves the root as it was, byte for byte, and the
// file outside too; the account reads nothing new through what it kept.
// Once the root is closed, what it holds is read.
TEST(PrivateStoreJob, LooseRootIsRefusedUntouchedByEveryProgram) {
  qxtest::TempDir work;
  const std::string source = work.file("tree"), outside = work.file("outside");
  ASSERT_EQ(0, mkdir(source.c_str(), 0755));
  qxtest::writeText(source + "/file", "data\n");
  ASSERT_EQ(0, chmod(work.path().c_str(), 0755));
  qxtest::BackupRoot root(1);
  const qx::ScanSummary scanned = e2e::scan(source, 1);
  const uint64_t jobId = 2950;
  const qxtest::ProgramRun first = qxtest::runHost(e2e::parentArgs(jobId, 1, scanned));
  ASSERT_TRUE(first.exited && first.status == 0) << first.output;
  qx::flushLog();
  const std::string job = std::to_string(jobId);
  const struct {
    const char* name;
    mode_t folders, files, log;
  } cases[] = {
      {"chmod -R a+rwX", 0777, 0666, 0777},
      {"chmod -R go+rX, its log folder 0777", 0755, 0644, 0777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loosen(root.path(), c.folders, c.files);
    ASSERT_EQ(0, chmod(root.file("log").c_str(), c.log));
    qxtest::writeText(outside, "root's\n");
    ASSERT_EQ(0, chmod(outside.c_str(), 0666));
    OtherAccount other;
    for (const std::string& held : {root.file("log/merrow.log"), root.file("platform.ini"), root.file("archive/catalog")})
      ASSERT_EQ("ok", other.ask("hold " + held)) << held;
    ASSERT_EQ("ok", other.ask("cd " + root.file("log")));
    ASSERT_EQ("ok", other.ask("hardlink " + outside + " notes"));
    const std::vector<std::string> before = wholeStateOf(root.path());
    const std::string refusal = openRootRefusal(root.path(), c.folders);
    for (const auto& run :
         {qxtest::runHost(e2e::parentArgs(jobId + 1, 1, scanned)), onRoot(root.path(), "qxscan", {"--check-root"}),
          onRoot(root.path(), "qxscan", {"-a", "2:33", source}), onRoot(root.path(), "qxdump", {}),
          onRoot(root.path(), "qxdump", {"--catalog"}), onRoot(root.path(), "qxdump", {"--job", job}),
          onRoot(root.path(), "qxdump", {"--verify", job, source})}) {
      ASSERT_TRUE(run.exited) << run.output;
      EXPECT_NE(0, run.status) << run.output;
      EXPECT_NE(std::string::npos, run.output.find(refusal)) << run.output;
    }
    EXPECT_EQ(before, wholeStateOf(root.path()));
    EXPECT_EQ("0", other.ask("read")) << "bytes read through descriptors kept";
    struct stat st;
    ASSERT_EQ(0, stat(outside.c_str(), &st));
    EXPECT_EQ("0666", qxtest::octal(st.st_mode)) << "the file outside the store keeps its mode";
    EXPECT_EQ("root's\n", qxtest::readText(outside));
    ASSERT_EQ(0, unlink(root.file("log/notes").c_str()));
    // Closed as the refusal says: nothing of it was lost.
    ASSERT_EQ(0, chmod(root.path().c_str(), 0700));
    const qxtest::ProgramRun read = onRoot(root.path(), "qxdump", {"--job", job});
    EXPECT_EQ(0, read.status) << read.output;
    EXPECT_EQ(std::string::npos, read.output.find("platform root")) << read.output;
  }
}

// A log folder another account may write, where that account put a link to
// a file of root's at the log's name after the root was made private (0700)
// by hand: the next job writes nothing through the link, whether the link
// is that account's or root's (left by root's own hand, say), and changes
// nothing of the file it leads to.
TEST(PrivateStoreJob, LogIsNeverWrittenThroughALink) {
  uint64_t jobId = 2960;
  for (const bool theirs : {true, false}) {
    SCOPED_TRACE(theirs ? "their link" : "root's link");
    qxtest::TempDir work;
    const std::string source = work.file("tree"), victim = work.file("victim");
    ASSERT_EQ(0, mkdir(source.c_str(), 0755));
    qxtest::writeText(source + "/file", "data\n");
    qxtest::writeText(victim, "root's\n");
    ASSERT_EQ(0, chmod(victim.c_str(), 0600));
    ASSERT_EQ(0, chmod(work.path().c_str(), 0755));
    qxtest::BackupRoot root(1);
    const qx::ScanSummary scanned = e2e::scan(source, 1);
    qx::flushLog();
    ASSERT_EQ(0, qx::makeDirs(root.file("log")));
    ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
    ASSERT_EQ(0, chmod(root.file("log").c_str(), 0777));
    OtherAccount other;
    ASSERT_EQ("ok", other.ask("cd " + root.file("log")));
    ASSERT_EQ(0, chmod(root.path().c_str(), 0700));
    ASSERT_EQ("ok", other.ask("link " + victim + " merrow.log"));
    const std::string log = root.file("log/merrow.log");
    if (!theirs) {
      ASSERT_EQ(0, lchown(log.c_str(), 0, 0));
    }
    const qxtest::ProgramRun job = qxtest::runHost(e2e::parentArgs(++jobId, 1, scanned));
    ASSERT_TRUE(job.exited) << job.output;
    EXPECT_EQ("root's\n", qxtest::readText(victim));
    struct stat st;
    ASSERT_EQ(0, stat(victim.c_str(), &st));
    EXPECT_EQ("0600", qxtest::octal(st.st_mode));
  }
}

// What another hand put at the log's name in a private root (a pipe, a
// link, a file of another account, a second name of a file of root's) is
// refused by the store's door, which says so on the job's standard error,
// naming the log; the job fails rather than ending as a success with its
// log lost. What stands there is left as it was.
TEST(PrivateStoreJob, JobWhoseLogIsRefusedSaysSoAndFails) {
  const struct {
    const char* name;
    const char* kind;  // how the refusal names what stands there
  } cases[] = {
      {"pipe", "a named pipe"},
      {"link", "a symbolic link"},
      {"theirs", "a file owned by"},
      {"second name", "a file with 2 names"},
  };
  uint64_t jobId = 2970;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir work;
    const std::string source = work.file("tree"), victim = work.file("victim");
    ASSERT_EQ(0, mkdir(source.c_str(), 0755));
    qxtest::writeText(source + "/file", "data\n");
    qxtest::writeText(victim, "root's\n");
    ASSERT_EQ(0, chmod(victim.c_str(), 0600));
    qxtest::BackupRoot root(1);
    const qx::ScanSummary scanned = e2e::scan(source, 1);
    qx::flushLog();
    ASSERT_EQ(0, qx::makeDirs(root.file("log")));
    const std::string log = root.file("log/merrow.log");
    unlink(log.c_str());
    const std::string name = c.name;
    if (name == "pipe") {
      ASSERT_EQ(0, mkfifo(log.c_str(), 0600));
    } else if (name == "link") {
      ASSERT_EQ(0, symlink(victim.c_str(), log.c_str()));
    } else if (name == "theirs") {
      qxtest::writeText(log, "theirs\n");
      ASSERT_EQ(0, chown(log.c_str(), kUser, kUser));
    } else {
      ASSERT_EQ(0, link(victim.c_str(), log.c_str()));
    }
    struct stat before;
    ASSERT_EQ(0, lstat(log.c_str(), &before));
    const qxtest::ProgramRun job = qxtest::runHost(e2e::parentArgs(++jobId, 1, scanned));
    ASSERT_TRUE(job.exited) << job.output;
    EXPECT_NE(0, job.status) << job.output;
    EXPECT_NE(std::string::npos, job.output.find(log + " is " + std::string(c.kind))) << job.output;
    struct stat after;
    ASSERT_EQ(0, lstat(log.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_size, after.st_size);
    EXPECT_EQ("root's\n", qxtest::readText(victim));
  }
}

// JobResultsDirectory in platform.ini naming a folder outside the root: one
// of root's that others may read (0755) holds the job's collect files and
// results as the store would (folders 0700, files 0600), so another account
// reads no path of the job's list; one of another account is refused by the
// scan and by the job (a migration job too), naming the setting, and what
// that account planted there is not acted on.
TEST(PrivateStoreJob, FolderPlatformIniNamesForJobResultsIsHeldToTheStoresRule) {
  qxtest::TempDir work;
  ASSERT_EQ(0, chmod(work.path().c_str(), 0755));
  const std::string source = work.file("tree");
  const std::string secret = "only root may see this name " + std::to_string(getpid());
  ASSERT_EQ(0, mkdir(source.c_str(), 0755));
  qxtest::writeText(source + "/" + secret, "data\n");
  const std::string platformIni =
      "[Platform]\nClientName = client1\nClientId = 2\nManagementHost = manager.example\nHivemarkId = 2\n";
  uint64_t jobId = 2980;
  for (const bool theirs : {false, true}) {
    SCOPED_TRACE(theirs ? "a folder of another account" : "a folder of root's others may read");
    const std::string results = work.file(theirs ? "theirs" : "results");
    ASSERT_EQ(0, mkdir(results.c_str(), 0755));
    const std::string victim = work.file("private/victim");
    if (theirs) {
      ASSERT_EQ(0, mkdir(work.file("private").c_str(), 0700));
      qxtest::writeText(victim, "root's\n");
      ASSERT_EQ(0, chmod(victim.c_str(), 0600));
      const std::string planted = results + "/QX_JobResults/2/33";
      ASSERT_EQ(0, qx::makeDirs(planted));
      qxtest::writeText(planted + "/CollectTot1.qxf", victim + "\n");
      for (const std::string& path : qx::treeEntries(results)) ASSERT_EQ(0, lchown(path.c_str(), kUser, kUser));
    }
    qxtest::BackupRoot root(1);
    root.write("platform.ini", platformIni + "JobResultsDirectory = " + results + "\n");
    const qxtest::ProgramRun scan =
        qxtest::runProgram(qxtest::binDir() + "/qxscan", {"-a", "2:33", "-t", "1", "-n", "1", source}, 60);
    ASSERT_TRUE(scan.exited) << scan.output;
    qxtest::JobSpec spec;
    spec.jobId = ++jobId;
    spec.collectCount = 2;
    spec.extra = {"-numcol", "1", "-maxcolnum", "1"};
    if (theirs) spec.extra.push_back("-emg");
    const qxtest::ProgramRun job = qxtest::runHost(qxtest::parentCommandLine(spec));
    ASSERT_TRUE(job.exited) << job.output;
    if (theirs) {
      const std::string refusal = "the folder " + results + " that " + root.file("platform.ini") +
                                  " names as JobResultsDirectory is owned by " + qxtest::account(kUser) +
                                  ", not by " + qxtest::account(geteuid()) + "\n";
      EXPECT_EQ(1, scan.status);
      EXPECT_EQ("qxscan: " + refusal, scan.output);
      EXPECT_EQ(1, job.status);
      EXPECT_EQ("merrow: " + refusal, job.output);
      EXPECT_EQ("root's\n", qxtest::readText(victim));
      continue;
    }
    EXPECT_EQ(0, scan.status) << scan.output;
    EXPECT_EQ(0, job.status) << job.output;
    std::vector<std::string> paths, loosened;
    bool listed = false;
    for (const std::string& path : qx::treeEntries(results)) {
      if (path == results) continue;
      struct stat st;
      ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
      if (S_ISREG(st.st_mode)) listed = listed || holds(path, secret);
      const mode_t expected = S_ISDIR(st.st_mode) ? 0700 : 0600;
      if ((st.st_mode & 07777) != expected) loosened.push_back(path + " " + qxtest::octal(st.st_mode));
      paths.push_back(path);
    }
    EXPECT_TRUE(listed) << "the job's list of paths is there";
    EXPECT_EQ(std::vector<std::string>{}, loosened);
    EXPECT_EQ(std::vector<std::string>{}, whatTheUserGets(work.path(), paths, secret));
  }
}

// A root on a file system that was full before the job: the job fails
// without a word; the cause qxdump tells of it names the full file system
// of the root, and the log the path under the root that could not be
// written; a subclient without a GUID is no failure of the job.
TEST(PrivateStoreJob, FullFileSystemUnderTheRootIsNamedWithItsPath) {
  qxtest::TempDir work;
  const std::string& noNamespace = qxtest::ownMountNamespace();
  if (!noNamespace.empty()) GTEST_SKIP() << noNamespace;
  const std::string mounted = work.file("small");
  ASSERT_EQ(0, mkdir(mounted.c_str(), 0700));
  ASSERT_EQ(0, mount("tmpfs", mounted.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700"))
      << strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mounted};
  const std::string source = work.file("tree");
  ASSERT_EQ(0, mkdir(source.c_str(), 0755));
  qxtest::writeText(source + "/file", "data\n");
  qxtest::BackupRoot setup(1);
  const std::string named = mounted + "/root";
  ASSERT_EQ(0, mkdir(named.c_str(), 0700));
  ASSERT_EQ(0, mkdir((named + "/config").c_str(), 0700));
  for (const char* file : {"platform.ini", "config/app_33.ini"})
    qxtest::writeText(named + "/" + file, qxtest::readText(setup.file(file)));
  // A log begun before the file system filled, as a root in use has one.
  ASSERT_EQ(0, mkdir((named + "/log").c_str(), 0700));
  qxtest::writeText(named + "/log/merrow.log", "begun\n");
  ASSERT_EQ(0, chmod((named + "/log/merrow.log").c_str(), 0600));
  qx::resetPlatformRootForTests(named);
  const qxtest::ProgramRun scan =
      qxtest::runProgram(qxtest::binDir() + "/qxscan", {"-a", "2:33", "-t", "1", "-n", "1", source}, 60);
  // Filled by a file only root may read, as a job's own files would.
  const int filler = open((mounted + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const std::string block(4096, 'f');
  while (filler >= 0 && write(filler, block.data(), block.size()) > 0) {
  }
  if (filler >= 0) close(filler);
  qxtest::JobSpec spec;
  spec.jobId = 2990;
  spec.collectCount = 2;
  spec.extra = {"-numcol", "1", "-maxcolnum", "1"};
  const qxtest::ProgramRun job = qxtest::runHost(qxtest::parentCommandLine(spec));
  qx::resetPlatformRootForTests(setup.path());
  ASSERT_TRUE(scan.exited && job.exited) << scan.output << job.output;
  ASSERT_EQ(0, scan.status) << scan.output;
  EXPECT_EQ(1, job.status) << job.output;
  EXPECT_EQ("", job.output);
  // Why, where the person who ran it reads it: the cause qxdump tells, and
  // the log it points to.
  qx::resetPlatformRootForTests(named);
  const qxtest::ProgramRun shown = qxtest::runProgram(qxtest::binDir() + "/qxdump", {"--job", "2990"}, 60);
  std::vector<qx::LogRecord> records;
  qx::readLog(records);
  qx::resetPlatformRootForTests(setup.path());
  const size_t at = shown.output.find("\n  cause        ");
  ASSERT_NE(std::string::npos, at) << shown.output;
  const std::string cause = shown.output.substr(at + 1, shown.output.find('\n', at + 1) - at - 1);
  EXPECT_NE(std::string::npos,
            cause.find(std::string(strerror(ENOSPC)) + ": the file system of the platform root " + named + " is full"))
      << cause;
  EXPECT_EQ(std::string::npos, cause.find("GUID")) << cause;
  bool journalNamed = false;
  for (const qx::LogRecord& record : records)
    journalNamed = journalNamed || (record.jobId == 2990 && record.level == -1 &&
                                    record.message.find(named + "/jobs/2990/journal: " + strerror(ENOSPC)) !=
                                        std::string::npos);
  EXPECT_TRUE(journalNamed) << "the log names the journal that could not be written";
}

// The trees a root keeps to be backed up (the sample tree, snapshot sets,
// shares) and the store's own files keep their modes: a loose root is
// refused as it is, and a private one is taken without a look beneath its
// own entries, whatever another account left deep in a kept tree (what a
// job backs up is judged where it is read).
TEST(PrivateStoreJob, KeptTreesAndStoreFilesKeepTheirModesAndAreNotWalked) {
  qxtest::TempDir work;
  ASSERT_EQ(0, chmod(work.path().c_str(), 0755));
  const std::string root = work.file("root");
  ASSERT_EQ(0, qx::makeDirs(root + "/sample-tree/a/b"));
  ASSERT_EQ(0, qx::makeDirs(root + "/log"));
  for (const char* file : {"/sample-tree/a/b/file", "/log/old"}) {
    qxtest::writeText(root + file, "x\n");
    ASSERT_EQ(0, chmod((root + file).c_str(), 0644));
  }
  const auto checkRoot = [&] {
    return qxtest::runProgram("/usr/bin/env",
                              {"QX_PLATFORM_ROOT=" + root, qxtest::binDir() + "/qxscan", "--check-root"}, 60);
  };
  const auto modeOf = [](const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? qxtest::octal(st.st_mode) : std::string("missing");
  };

  ASSERT_EQ(0, chmod(root.c_str(), 0755));
  const qxtest::ProgramRun loose = checkRoot();
  EXPECT_EQ(2, loose.status) << loose.output;
  EXPECT_EQ("qxscan: " + openRootRefusal(root, 0755) + "\n", loose.output);
  EXPECT_EQ("0755", modeOf(root)) << "left as it was found";
  EXPECT_EQ("0644", modeOf(root + "/sample-tree/a/b/file"));
  EXPECT_EQ("0644", modeOf(root + "/log/old"));

  const std::string theirs = root + "/sample-tree/a/b/theirs";
  qxtest::writeText(theirs, "planted\n");
  ASSERT_EQ(0, lchown(theirs.c_str(), kUser, kUser));
  ASSERT_EQ(0, chmod(root.c_str(), 0700));
  const std::vector<std::string> before = stateOf(root);
  const qxtest::ProgramRun closed = checkRoot();
  EXPECT_EQ(0, closed.status) << closed.output;
  EXPECT_EQ(before, stateOf(root));
}

namespace {

// Whether the process `pid` has ended (a zombie, or gone).
bool ended(int pid) {
  const std::string stat = qxtest::readText("/proc/" + std::to_string(pid) + "/stat");
  const std::string::size_type close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

}  // namespace

// A job of 20,000 small files on two streams, while an
// administrator makes every file of its root group-readable (the root itself
// stays 0700) and the programs that take or read the root run again and
// again: they take and read the root as it is, the job ends, and no file is
// given back the mode the administrator took away (nothing is repaired); a
// file the job would write again is refused, named, rather than changed.
TEST(PrivateStoreJob, StoreLoosenedWhileAJobRunsIsNeverRepaired) {
  qxtest::TempDir work;
  const std::string source = work.file("tree");
  ASSERT_EQ(0, mkdir(source.c_str(), 0755));
  for (int folder = 0; folder < 100; ++folder) {
    const std::string dir = source + "/d" + std::to_string(folder);
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    for (int file = 0; file < 200; ++file)
      qxtest::writeText(dir + "/f" + std::to_string(file), std::string(2048 + 11 * file, char('a' + folder % 26)));
  }
  qxtest::BackupRoot root(2);
  const qx::ScanSummary scanned = e2e::scan(source, 2);
  qx::flushLog();
  const uint64_t jobId = 3010;
  qxtest::RunningProgram job(qxtest::binDir() + "/merrow", e2e::parentArgs(jobId, 2, scanned));
  std::vector<std::string> refused;
  // From the first archive file on.
  for (int wait = 0; wait < 3000 && !ended(job.pid()); ++wait) {
    std::vector<std::string> names;
    qx::listDirectory(root.file("archive"), names);
    if (std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.find(".qxa") != std::string::npos; }))
      break;
    usleep(10 * 1000);
  }
  std::map<std::string, ino_t> loosened;
  for (int round = 0; round < 400 && !ended(job.pid()); ++round) {
    for (const std::string& path : qx::treeEntries(root.path())) {
      struct stat st;
      if (path != root.path() && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          chmod(path.c_str(), (st.st_mode & 07777) | S_IRGRP) == 0)
        loosened[path] = st.st_ino;
    }
    for (const auto& run : {onRoot(root.path(), "qxscan", {"--check-root"}),
                            onRoot(root.path(), "qxdump", {"--job", std::to_string(jobId)})})
      if (!run.exited || run.output.find("platform root") != std::string::npos) refused.push_back(run.output);
  }
  const qxtest::ProgramRun run = job.wait(120);
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(std::vector<std::string>{}, refused) << "a private root is taken and read as it is";
  std::vector<std::string> repaired;
  for (const auto& file : loosened) {
    // A file the job replaced since is a new one.
    struct stat st;
    if (lstat(file.first.c_str(), &st) == 0 && st.st_ino == file.second && (st.st_mode & S_IRGRP) == 0)
      repaired.push_back(file.first);
  }
  EXPECT_EQ(std::vector<std::string>{}, repaired);

}

// Folders that are not the platform's, or that hold what another account
// put there, named as a root: every program refuses them, naming what they
// hold, and leaves them exactly as they were (no mode, file or line of log
// changed or added).
TEST(PrivateStoreJob, RootThatIsRefusedIsLeftExactlyAsItWas) {
  enum Kind { kEtc, kVar, kForeignJobs };
  const struct {
    const char* name;
    Kind kind;
    mode_t mode;        // the root's
    const char* holds;  // what the refusal says it holds, after the root's name ("": open to others)
  } cases[] = {
      {"a stand-in of /etc", kEtc, 0700,
       " holds cron.d, passwd, shadow and nothing the platform makes: it is no platform root, and it is not used"},
      // Open to others, and holding what the platform does not make: no
      // platform root, so not told to be closed.
      {"a stand-in of /var with a group-writable mail folder", kVar, 0755,
       " holds mail besides what the platform makes, and is open to other accounts (mode 0755): it is taken for no "
       "platform root, and it is not used; nothing in it was changed"},
      {"a store holding another account's jobs folder", kForeignJobs, 0700, "/jobs, a folder of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir work;
    ASSERT_EQ(0, chmod(work.path().c_str(), 0755));
    const std::string root = work.file("root");
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, chmod(root.c_str(), c.mode));
    if (c.kind == kEtc) {
      ASSERT_EQ(0, mkdir((root + "/cron.d").c_str(), 0755));
      qxtest::writeText(root + "/cron.d/job", "* * * * * root true\n");
      qxtest::writeText(root + "/passwd", "root:x:0:0::/root:/bin/sh\n");
      qxtest::writeText(root + "/shadow", "root:*:1::::::\n");
      ASSERT_EQ(0, chown((root + "/shadow").c_str(), 0, 42));
      ASSERT_EQ(0, chmod((root + "/shadow").c_str(), 0640));
    } else {
      ASSERT_EQ(0, mkdir((root + "/log").c_str(), 0755));
      qxtest::writeText(root + "/log/merrow.log", "earlier\n");
      ASSERT_EQ(0, chmod((root + "/log/merrow.log").c_str(), 0644));
      const std::string folder = root + (c.kind == kVar ? "/mail" : "/jobs");
      ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
      if (c.kind == kVar) {
        ASSERT_EQ(0, chown(folder.c_str(), 0, 8));
        ASSERT_EQ(0, chmod(folder.c_str(), 02775));
      } else {
        ASSERT_EQ(0, chown(folder.c_str(), kUser, kUser));
      }
    }
    const std::vector<std::string> before = stateOf(root);
    const std::string refusal =
        "the platform root " + root + (c.kind == kForeignJobs ? " holds " + root : std::string()) + c.holds;
    for (const auto& run : {onRoot(root, "qxdump", {"--catalog"}), onRoot(root, "qxscan", {"--check-root"}),
                            onRoot(root, "merrow", {"-a", "2:33", "-j", "3020", "-t", "1"})}) {
      ASSERT_TRUE(run.exited) << run.output;
      EXPECT_NE(0, run.status);
      EXPECT_NE(std::string::npos, run.output.find(refusal)) << run.output;
    }
    EXPECT_EQ(before, stateOf(root));
  }
}

// The folders platform.ini names for the store's files are judged by their
// paths and as the folders they are: one named through ".." beside the
// root, of another account, is refused as when named plainly; so is one
// named through another account's folder and link, though the link leads
// into the root; a shared log folder of root's (0755) keeps its mode, and
// the log another program appends to there keeps its mode, its file and
// every line written to it.
TEST(PrivateStoreJob, SettingFoldersAreJudgedAsTheFoldersTheyAre) {
  qxtest::TempDir work;
  ASSERT_EQ(0, chmod(work.path().c_str(), 0755));
  const std::string source = work.file("tree");
  ASSERT_EQ(0, mkdir(source.c_str(), 0755));
  qxtest::writeText(source + "/file", "data\n");
  const std::string shared = work.file("shared-log"), other = shared + "/other.log";
  ASSERT_EQ(0, mkdir(shared.c_str(), 0755));
  qxtest::writeText(other, "line 0\n");
  ASSERT_EQ(0, chmod(other.c_str(), 0640));
  const std::string platformIni =
      "[Platform]\nClientName = client1\nClientId = 2\nManagementHost = manager.example\nHivemarkId = 2\n";
  qxtest::BackupRoot root(1);
  const std::string jr = root.path() + "/../" + root.path().substr(root.path().rfind('/') + 1) + "-jr";
  ASSERT_EQ(0, mkdir(jr.c_str(), 0755));
  ASSERT_EQ(0, chown(jr.c_str(), kUser, kUser));
  struct Remove {
    std::string path;
    ~Remove() { qxtest::removeTree(path); }
  } removeJr{jr};
  // Another account's folder holding its link to the root's own results.
  const std::string others = work.file("other"), throughLink = others + "/jr";
  ASSERT_EQ(0, mkdir(others.c_str(), 0755));
  ASSERT_EQ(0, qx::makeDirs(root.file("JobResults")));
  ASSERT_EQ(0, symlink(root.file("JobResults").c_str(), throughLink.c_str()));
  ASSERT_EQ(0, lchown(throughLink.c_str(), kUser, kUser));
  ASSERT_EQ(0, chown(others.c_str(), kUser, kUser));
  const struct {
    const char* name;
    std::string setting;
    std::string refusal;  // "" when taken
  } cases[] = {
      {"a folder of another account named through ..", "JobResultsDirectory = " + jr,
       "the folder " + jr + " that " + root.file("platform.ini") + " names as JobResultsDirectory is owned by " +
           qxtest::account(kUser) + ", not by " + qxtest::account(geteuid())},
      {"another account's link into the root", "JobResultsDirectory = " + throughLink,
       "the folder " + throughLink + " that " + root.file("platform.ini") +
           " names as JobResultsDirectory could be moved or replaced by another account: the folder " + others +
           " is owned by " + qxtest::account(kUser)},
      {"a shared log folder", "LogFilesDirectory = " + shared, ""},
  };
  uint64_t jobId = 3030;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.write("platform.ini", platformIni + c.setting + "\n");
    const qx::ScanSummary scanned = e2e::scan(source, 1);
    qx::flushLog();
    struct stat before;
    ASSERT_EQ(0, stat(other.c_str(), &before));
    const qxtest::ProgramRun check = onRoot(root.path(), "qxscan", {"--check-root"});
    const qxtest::ProgramRun job = qxtest::runHost(e2e::parentArgs(++jobId, 1, scanned));
    ASSERT_TRUE(check.exited && job.exited) << check.output << job.output;
    if (!c.refusal.empty()) {
      EXPECT_EQ("qxscan: " + c.refusal + "\n", check.output);
      EXPECT_EQ("merrow: " + c.refusal + "\n", job.output);
      continue;
    }
    EXPECT_EQ(0, check.status) << check.output;
    EXPECT_EQ(0, job.status) << job.output;
    const int fd = open(other.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_LE(0, fd);
    ASSERT_EQ(7, write(fd, "line 1\n", 7));
    close(fd);
    struct stat after, folder;
    ASSERT_EQ(0, stat(other.c_str(), &after));
    ASSERT_EQ(0, stat(shared.c_str(), &folder));
    EXPECT_EQ(before.st_ino, after.st_ino) << "another program's log is never replaced";
    EXPECT_EQ("0640", qxtest::octal(after.st_mode));
    EXPECT_EQ("0755", qxtest::octal(folder.st_mode));
    EXPECT_EQ("line 0\nline 1\n", qxtest::readText(other));
  }
}

// A file of settings the programs read whole (platform.ini, registry.ini,
// knobs.ini) that is no regular file of root's of a sane size: every program
// refuses the root at once, naming the file and what it is, never waiting
// on it nor reading it, and changes nothing there.
TEST(PrivateStoreJob, SettingsFileThatIsNoFileOfSettingsRefusesTheRoot) {
  qxtest::TempDir work;
  ASSERT_EQ(0, chmod(work.path().c_str(), 0755));
  const std::string elsewhere = work.file("elsewhere.ini");
  qxtest::writeText(elsewhere, "[Platform]\nLogLevel = 9\n");
  enum Kind { kSparse, kFifo, kLink, kDevice, kTheirs };
  const struct {
    const char* name;
    const char* file;
    Kind kind;
    const char* is;  // what the refusal says the file is
  } cases[] = {
      {"platform.ini of 1 TiB", "platform.ini", kSparse,
       " holds 1099511627776 bytes, more than a file of settings may (1 MiB)"},
      {"platform.ini a named pipe", "platform.ini", kFifo, " is a named pipe, not a regular file"},
      {"platform.ini a link of root's", "platform.ini", kLink, " is a symbolic link, not a regular file"},
      {"platform.ini a character device", "platform.ini", kDevice, " is a character device, not a regular file"},
      {"platform.ini of another account", "platform.ini", kTheirs, ", a file of user nobody (uid 65534)"},
      {"registry.ini of 1 TiB", "registry.ini", kSparse,
       " holds 1099511627776 bytes, more than a file of settings may (1 MiB)"},
      {"knobs.ini a named pipe", "knobs.ini", kFifo, " is a named pipe, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::BackupRoot root(1);
    const std::string path = root.file(c.file);
    unlink(path.c_str());
    if (c.kind == kSparse) {
      qxtest::writeText(path, "[Platform]\n");
      ASSERT_EQ(0, chmod(path.c_str(), 0600));
      ASSERT_EQ(0, truncate(path.c_str(), 1LL << 40));
    } else if (c.kind == kFifo) {
      ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    } else if (c.kind == kLink) {
      ASSERT_EQ(0, symlink(elsewhere.c_str(), path.c_str()));
    } else if (c.kind == kDevice) {
      if (mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) continue;  // no privilege to make one here
    } else {
      qxtest::writeText(path, "[Platform]\n");
      ASSERT_EQ(0, chown(path.c_str(), kUser, kUser));
    }
    qx::flushLog();
    const std::vector<std::string> before = stateOf(root.path());
    const std::string refusal = path + c.is;
    for (const auto& run : {onRoot(root.path(), "qxscan", {"--check-root"}), onRoot(root.path(), "qxdump", {}),
                            onRoot(root.path(), "merrow", {"-a", "2:33", "-j", "3050", "-t", "1"})}) {
      ASSERT_TRUE(run.exited) << run.output;
      EXPECT_NE(0, run.status) << run.output;
      EXPECT_NE(std::string::npos, run.output.find(refusal)) << run.output;
    }
    EXPECT_EQ(before, stateOf(root.path()));
    EXPECT_EQ("[Platform]\nLogLevel = 9\n", qxtest::readText(elsewhere));
  }
}

// Under an open-file limit of 16, a private root holding a job's results
// several folders deep is taken and read, and nothing beneath is changed.
TEST(PrivateStoreJob, RootIsTakenUnderALowOpenFileLimit) {
  qxtest::TempDir work;
  ASSERT_EQ(0, chmod(work.path().c_str(), 0755));
  const std::string root = work.file("root");
  const std::string deep = root + "/JobResults/QX_JobResults/2/0/1/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p";
  ASSERT_EQ(0, qx::makeDirs(deep));
  qxtest::writeText(deep + "/result", "kept\n");
  loosen(root, 0755, 0644);
  ASSERT_EQ(0, chmod(root.c_str(), 0700));
  // Descriptors a caller left open are closed first: the limit is the
  // program's alone.
  const auto limited = [&](const std::string& program, const std::string& args) {
    return qxtest::runProgram(
        "/bin/bash",
        {"-c", "for fd in $(ls /proc/$$/fd); do [ \"$fd\" -gt 2 ] && eval \"exec $fd>&-\"; done; ulimit -n 16; "
               "QX_PLATFORM_ROOT='" + root + "' exec '" + qxtest::binDir() + "/" + program + "' " + args},
        60);
  };
  const qxtest::ProgramRun taken = limited("qxscan", "--check-root");
  EXPECT_EQ(0, taken.status) << taken.output;
  const qxtest::ProgramRun read = limited("qxdump", "--catalog");
  EXPECT_EQ(std::string::npos, read.output.find("platform root")) << read.output;
  struct stat st;
  ASSERT_EQ(0, stat((deep + "/result").c_str(), &st));
  EXPECT_EQ("0644", qxtest::octal(st.st_mode)) << "nothing beneath is changed";
}

// A root named through /proc/self/root, inside a folder of another account:
// refused by every program, as the plain path to it is, whatever the judge
// could or could not read of the link on the way.
TEST(PrivateStoreJob, RootNamedThroughProcIsJudgedAsThePlainPath) {
  qxtest::TempDir work;
  ASSERT_EQ(0, chmod(work.path().c_str(), 0755));
  const std::string theirs = work.file("theirs"), root = theirs + "/root";
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
  ASSERT_EQ(0, mkdir(root.c_str(), 0700));
  ASSERT_EQ(0, chown(theirs.c_str(), kUser, kUser));
  const std::vector<std::string> before = stateOf(theirs);
  for (const std::string& named : {root, "/proc/self/root" + root}) {
    SCOPED_TRACE(named);
    for (const auto& run : {onRoot(named, "qxscan", {"--check-root"}), onRoot(named, "qxdump", {"--catalog"}),
                            onRoot(named, "merrow", {"-a", "2:33", "-j", "3040", "-t", "1"})}) {
      ASSERT_TRUE(run.exited) << run.output;
      EXPECT_NE(0, run.status) << run.output;
      EXPECT_NE(std::string::npos, run.output.find("the platform root " + named + " c")) << run.output;
    }
  }
  EXPECT_EQ(before, stateOf(theirs));
}
