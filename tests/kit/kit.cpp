#include "kit.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "private_tmp.h"
#include "qx/frame.h"
#include "qx/log.h"
#include "qx/platform.h"

namespace qxtest {
namespace {

std::string makeTemp(const char* prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  return buf.data();
}

// The mount table every root starts with: the root file system alone, so no
// test sees the host's own table. Tests that need other mounts replace it.
const char kDefaultMounts[] = "rootfs / ext4 rw 0 0\n";

}  // namespace

TempRoot::TempRoot() : m_previous(qx::platformRoot()), m_path(makeTemp("qxroot.")), m_owner(getpid()) {
  qx::resetPlatformRootForTests(m_path);
  write("mounts", kDefaultMounts);
}

// The previous root comes back first, so nothing written after this root is
// gone can bring it back. A forked child that leaves through exit() leaves
// the root to the process that made it.
TempRoot::~TempRoot() {
  if (getpid() != m_owner) return;
  qx::resetPlatformRootForTests(m_previous);
  removeTree(m_path);
}

std::string TempRoot::file(const std::string& relative) const { return m_path + "/" + relative; }

void TempRoot::setKnobs(const std::string& contents) const {
  write("knobs.ini", m_standingKnobs + contents);
  qx::knob::reloadKnobs();
}

void TempRoot::setStandingKnobs(const std::string& contents) {
  m_standingKnobs = contents;
  setKnobs("");
}

void standOnNoEndWaitUnlessKnobsSet() {
  const std::string root = qx::platformRoot();
  // The kit's root as it made it: this user's, closed to others, with its
  // mounts file. A root a test gave away or opened stays as it is.
  struct stat st;
  if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    return;
  if (lstat((root + "/mounts").c_str(), &st) != 0 || lstat((root + "/knobs.ini").c_str(), &st) == 0) return;
  if (qx::replaceFile(root + "/knobs.ini", kNoEndWait) != 0) ADD_FAILURE() << "cannot write " << root << "/knobs.ini";
}

void TempRoot::write(const std::string& relative, const std::string& contents) const {
  if (qx::replaceFile(file(relative), contents) != 0)
    throw std::runtime_error("cannot write " + file(relative));
}

EnvSetting::EnvSetting(const char* name, const std::string& value) : m_name(name) {
  const char* old = getenv(name);
  m_had = old != nullptr;
  if (m_had) m_old = old;
  setenv(name, value.c_str(), 1);
}

EnvSetting::~EnvSetting() {
  if (m_had)
    setenv(m_name, m_old.c_str(), 1);
  else
    unsetenv(m_name);
}

UmaskSetting::UmaskSetting(mode_t mask) : m_before(umask(mask)) {}
UmaskSetting::~UmaskSetting() { umask(m_before); }

std::string octal(mode_t mode) {
  char text[16];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string account(uid_t uid) {
  const struct passwd* entry = getpwuid(uid);
  const std::string number = "uid " + std::to_string(uid);
  return entry != nullptr ? "user " + std::string(entry->pw_name) + " (" + number + ")" : number;
}

TempDir::TempDir() : m_path(makeTemp("qxtest.")) {}
TempDir::~TempDir() { removeTree(m_path); }

ChildResult runInChild(const std::function<int()>& fn) {
  ChildResult r;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    int rc = 0;
    try {
      rc = fn();
    } catch (...) {
      rc = 125;
    }
    // Ends as a process leaving through exit() would: what it holds back
    // for its files is written.
    fflush(nullptr);
    qx::flushHeldRecords();
    qx::flushLog();
    _exit(rc);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    r.exited = true;
    r.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.status = WTERMSIG(status);
  }
  return r;
}

bool closeInheritedAndLimitOpenFiles(rlim_t soft, rlim_t hard) {
  qx::reopenLogFile();
  if (close_range(3, ~0U, 0) != 0) return false;
  qx::forgetClosedStoreForTests();
  const struct rlimit limit = {soft, hard};
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Read once, and before the process enters a namespace of its own: the
// namespace's entry asks for it first (mount_namespace.cpp).
const std::string& ownProgram() {
  static const std::string program = [] {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  }();
  return program;
}

std::string binDir() {
  const char* env = getenv("MERROW_BIN_DIR");
  if (env && *env) return env;
  const std::string& self = ownProgram();
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

void removeTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        removeTree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

std::string readText(const std::string& path) {
  // What is there, as the test sees it: the platform's reads refuse what
  // another account put in the store, and a test looks at that too. Never
  // waiting on a pipe.
  std::string s;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return s;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) s.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return s;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) ADD_FAILURE() << "could not write " << path;
}

bool logged(const std::string& message) {
  std::vector<qx::LogRecord> records;
  qx::readLog(records);
  for (const qx::LogRecord& r : records)
    if (r.message == message) return true;
  return false;
}

namespace {

// An access list on `path` with `mode`'s bits for the owner, the group, the
// mask and the others, and `named` for `namedUser`.
bool setAccessList(const std::string& path, mode_t mode, uid_t namedUser, mode_t named) {
  // Version 2, then {tag, permissions, id} entries, little-endian.
  std::vector<unsigned char> list = {2, 0, 0, 0};
  auto entry = [&list](uint32_t tag, uint32_t permissions, uint32_t id) {
    const uint32_t values[] = {tag, permissions & 7u};
    for (uint32_t value : values) {
      list.push_back(static_cast<unsigned char>(value & 0xffu));
      list.push_back(static_cast<unsigned char>(value >> 8));
    }
    for (int shift = 0; shift < 32; shift += 8) list.push_back(static_cast<unsigned char>((id >> shift) & 0xffu));
  };
  const uint32_t none = 0xffffffffu;
  entry(0x01, mode >> 6, none);       // the owner
  entry(0x02, named, namedUser);      // the named user
  entry(0x04, mode >> 3, none);       // the group
  entry(0x10, mode >> 3, none);       // the mask
  entry(0x20, mode, none);            // others
  return setxattr(path.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) == 0;
}

}  // namespace

bool setExtendedAccessList(const std::string& path, mode_t mode, uid_t namedUser) {
  return setAccessList(path, mode, namedUser, mode >> 3);
}

bool setAccessListKeepingOut(const std::string& path, mode_t mode, uid_t namedUser) {
  return setAccessList(path, mode, namedUser, 0);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

std::vector<qx::JournalLine> readJobJournal(uint64_t jobId) {
  std::vector<qx::JournalLine> out;
  const std::string path = qx::jobDirectory(jobId) + "/journal";
  if (access(path.c_str(), F_OK) != 0) return out;
  std::vector<std::string> damaged;
  if (!qx::readJournal(jobId, out, &damaged) && damaged.empty()) ADD_FAILURE() << path << ": cannot be read";
  for (const std::string& d : damaged) ADD_FAILURE() << path << ": damaged " << d;
  return out;
}

namespace {

// Every test binary runs under a root of its own for its whole life, so a
// test that makes no root of its own still writes nothing beside the build
// (its log, its journals) and sees no host mount table. The process takes a
// /tmp of its own first, when it can (private_tmp.h): the root, and every
// root and marker file its tests make, stay out of the host's /tmp.
class BinaryRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    privateTmp();
    m_root.reset(new TempRoot);
  }
  void TearDown() override { m_root.reset(); }

 private:
  std::unique_ptr<TempRoot> m_root;
};

::testing::Environment* const g_binaryRoot = ::testing::AddGlobalTestEnvironment(new BinaryRoot);

}  // namespace
void waitUntilTheClockPasses(const struct timespec& time) {
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > time.tv_sec || (now.tv_sec == time.tv_sec && now.tv_nsec > time.tv_nsec)) return;
    usleep(1000);
  }
}

}  // namespace qxtest
