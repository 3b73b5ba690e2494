#include "qx/platform.h"

#include "core/ini_file.h"
#include "core/private_store.h"
#include "core/record_append.h"
#include "qx/durable.h"
#include "qx/files.h"
#include "qx/frame.h"
#include "qx/held_folder.h"
#include "qx/log.h"
#include "qx/store_door.h"
#include "qx/strings.h"

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <boost/algorithm/string/trim.hpp>

namespace qx {
namespace {

std::string defaultRoot() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&defaultRoot), &info) != 0 && info.dli_fname) {
    std::string lib = info.dli_fname;
    char resolved[PATH_MAX];
    if (realpath_utf(lib.c_str(), resolved)) lib = resolved;
    std::string::size_type slash = lib.rfind('/');
    std::string libDir = slash == std::string::npos ? "." : lib.substr(0, slash);
    slash = libDir.rfind('/');
    std::string install = slash == std::string::npos ? "." : libDir.substr(0, slash);
    if (install.empty()) install = "/";
    return install + "/var";
  }
  return "var";
}

std::string& rootStorage() {
  static std::string root = [] {
    const char* env = getenv("QX_PLATFORM_ROOT");
    std::string r = env && *env ? env : defaultRoot();
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
  }();
  return root;
}

// Read the root at load, as documented, rather than at first use.
struct RootAtLoad {
  RootAtLoad() { rootStorage(); }
} rootAtLoad;

std::string parentDir(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}


}  // namespace

const std::string& platformRoot() { return rootStorage(); }

std::string defaultPlatformRoot() { return defaultRoot(); }

std::string platformRootUsage() {
  return "platform root: " + escapeForTerminal(platformRoot()) +
         " (QX_PLATFORM_ROOT when set, else var/ beside the installation: " + escapeForTerminal(defaultRoot()) +
         ")\n";
}

std::string rootPath(const std::string& relative) {
  if (relative.empty()) return rootStorage();
  return rootStorage() + "/" + relative;
}

void resetPlatformRootForTests(const std::string& root) {
  rootStorage() = root;
  setenv("QX_PLATFORM_ROOT", root.c_str(), 1);
  forgetTakenRootForTests();
  forgetSettingsReadForTests(false);
  knob::reloadKnobs();
  reopenLogFile();
  // What failed to flush lay under the old root.
  forgetFailedFlushesForTests();
}

int makeDirs(const std::string& path) {
  if (path.empty()) return -EINVAL;
  if (throughStoreDoor(path)) return makeStoreFolders(path);
  std::string partial;
  std::string::size_type pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), folderModeFor(partial, 0755)) != 0 && errno != EEXIST) return -errno;
  }
  struct stat st;
  if (stat_utf(path.c_str(), &st) != 0) return -errno;
  return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

namespace {
int g_cachedPid = 0;
void forgetPid() { g_cachedPid = 0; }
}  // namespace

int currentPid() {
  if (g_cachedPid == 0) {
    static bool registered = (pthread_atfork(nullptr, nullptr, forgetPid) == 0);
    (void)registered;
    g_cachedPid = ::getpid();
  }
  return g_cachedPid;
}

int openForAppend(const std::string& path, std::string* refusal) {
  constexpr int kAppend = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  const bool store = throughStoreDoor(path);
  int fd = store ? openStoreFilePastGate(path, kAppend, refusal) : openPastGate(path, kAppend);
  if (fd == -ENOENT) {
    // The folder's own failure is the cause (a read-only or full file
    // system), not the name it left missing.
    const std::string dir = parentDir(path);
    const int made = dir.empty() ? -ENOENT : makeDirs(dir);
    if (made != 0) return made;
    fd = store ? openStoreFilePastGate(path, kAppend, refusal) : openPastGate(path, kAppend);
  }
  return fd;
}

namespace {

// writeParts, counting in `written` the bytes that reached the file. At most
// `limit` bytes are written; when the parts hold more, the write stops there
// and fails with ENOSPC, as a disk filling up would (append.shortWrite).
int writePartsCounting(int fd, const struct iovec* parts, int count, size_t limit, size_t& written) {
  written = 0;
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  const bool cut = limit < total;
  if (cut) total = limit;
  // writev on an O_APPEND regular file is one atomic append on Linux; a short
  // write (disk full) is finished with plain writes and reported if it fails.
  ssize_t w = 0;
  if (!cut) {
    do {
      w = ::writev(fd, parts, count);
    } while (w < 0 && errno == EINTR);
    if (w < 0) return -errno;
  }
  written = static_cast<size_t>(w);
  size_t skip = written;
  if (skip >= total) return cut ? -ENOSPC : 0;
  for (int i = 0; i < count && written < total; ++i) {
    const char* base = static_cast<const char*>(parts[i].iov_base);
    size_t len = parts[i].iov_len;
    if (skip >= len) {
      skip -= len;
      continue;
    }
    len = std::min(len, skip + (total - written));
    for (const char* p = base + skip; p < base + len;) {
      ssize_t n = ::write(fd, p, static_cast<size_t>(base + len - p));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? -errno : -ENOSPC;
      p += n;
      written += static_cast<size_t>(n);
    }
    skip = 0;
  }
  return cut ? -ENOSPC : 0;
}

}  // namespace

int writeParts(int fd, const struct iovec* parts, int count) {
  size_t written = 0;
  return writePartsCounting(fd, parts, count, SIZE_MAX, written);
}

namespace detail {

int appendRecords(int fd, WriteVerdict verdict, const struct iovec* parts, int count, const size_t* ends,
                  size_t records, bool failLast, size_t& kept) {
  kept = 0;
  if (records == 0) return 0;
  if (verdict == WriteVerdict::kDrop) {
    kept = records;
    return 0;
  }
  const size_t total = ends[records - 1];
  // The disk filling up in the middle of the last record: the records before
  // it and the first half of it reach the file, then the write fails.
  const size_t before = records > 1 ? ends[records - 2] : 0;
  const size_t last = total - before;
  const size_t limit = failLast ? before + (last > 1 ? last / 2 : last) : SIZE_MAX;
  // The lock keeps other appenders out until a record cut short is cut off
  // again: nothing may come to lie behind a partial record.
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return -errno;
  size_t written = 0;
  int rc = writePartsCounting(fd, parts, count, limit, written);
  if (rc == 0) {
    kept = records;
  } else {
    // Records that reached the file whole stay; the rest is cut off.
    size_t whole = 0;
    while (kept < records && ends[kept] <= written) whole = ends[kept++];
    if (written > whole) {
      const off_t end = ::lseek(fd, 0, SEEK_END);
      const off_t cutBack = static_cast<off_t>(written - whole);
      if (end < cutBack || ::ftruncate(fd, end - cutBack) != 0)
        fprintf(stderr, "qxplatform: a record cut short could not be cut off again: %s\n", strerror(errno));
    }
  }
  ::flock(fd, LOCK_UN);
  return rc;
}

}  // namespace detail

namespace {

int appendPartsAs(int fd, WriteVerdict verdict, const struct iovec* parts, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  size_t kept = 0;
  return detail::appendRecords(fd, verdict, parts, count, &total, 1, knob::countedRefuses("append.shortWrite"),
                               kept);
}

}  // namespace

int appendParts(int fd, const struct iovec* parts, int count) {
  return appendPartsAs(fd, writeVerdict(), parts, count);
}

int appendRecordv(const std::string& path, const struct iovec* parts, int count) {
  // Asked before the file is opened: a dropped record makes no file either.
  const WriteVerdict verdict = writeVerdict(path);
  if (verdict == WriteVerdict::kDrop) return 0;
  int fd = openForAppend(path);
  if (fd < 0) return fd;
  int rc = appendPartsAs(fd, verdict, parts, count);
  ::close(fd);
  return rc;
}

int appendRecord(const std::string& path, const void* data, size_t length) {
  struct iovec part = {const_cast<void*>(data), length};
  return appendRecordv(path, &part, 1);
}

int appendLine(const std::string& path, const std::string& line) {
  struct iovec parts[2] = {{const_cast<char*>(line.data()), line.size()},
                           {const_cast<char*>("\n"), 1}};
  return appendRecordv(path, parts, 2);
}

int replaceFile(const std::string& path, const std::string& contents) { return replaceFile(path, contents, ""); }

int replaceFile(const std::string& path, const std::string& contents, const std::string& tmp, mode_t mode) {
  if (!writeAllowed(path)) return 0;
  if (throughStoreDoor(path)) {
    std::string::size_type slash = tmp.rfind('/');
    if (!tmp.empty() && CWuPath::GetHoldingFolder(tmp) != CWuPath::GetHoldingFolder(path)) return -EXDEV;
    return replaceStoreFile(path, contents, slash == std::string::npos ? tmp : tmp.substr(slash + 1));
  }
  std::string dir = parentDir(path);
  if (!dir.empty()) {
    int rc = makeDirs(dir);
    if (rc != 0) return rc;
  }
  HeldFolder folder;
  std::string name;
  int rc = folder.holdParentOf(path, name);
  if (rc != 0) return rc;
  std::string tmpName;
  if (!tmp.empty()) {
    // The temporary is renamed within the folder held.
    std::string::size_type slash = tmp.rfind('/');
    if (CWuPath::GetHoldingFolder(tmp) != CWuPath::GetHoldingFolder(path)) return -EXDEV;
    tmpName = slash == std::string::npos ? tmp : tmp.substr(slash + 1);
  }
  NewFile file;
  file.mode = mode;
  return folder.replaceFile(name, contents, file, tmpName);
}

int listDirectory(DIR* dir, std::vector<std::string>& names) {
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    errno = 0;
  }
  const int rc = errno != 0 ? -errno : 0;
  std::sort(names.begin(), names.end());
  return rc;
}

int listDirectory(const std::string& path, std::vector<std::string>& names) {
  DIR* dir = opendir_utf(path.c_str());
  if (dir == nullptr) return -errno;
  const int rc = listDirectory(dir, names);
  ::closedir(dir);
  return rc;
}

bool appendFileTo(const std::string& path, std::string& contents) {
  // Plain calls: the job's state is read this way at every quit poll.
  const int fd = open_utf(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  const size_t before = contents.size();
  // Room for what the file holds now, read straight into place: a large
  // file is neither copied nor grown piece by piece.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    contents.reserve(before + static_cast<size_t>(st.st_size) + 1);
  size_t used = before;
  for (;;) {
    if (used == contents.size()) contents.resize(std::max(contents.capacity(), used + 8192));
    const ssize_t n = ::read(fd, &contents[used], contents.size() - used);
    if (n > 0) {
      used += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      contents.resize(before);
      return false;
    }
  }
  ::close(fd);
  contents.resize(used);
  return true;
}

bool readFile(const std::string& path, std::string& contents) {
  std::string text;
  if (!appendFileTo(path, text)) return false;
  contents.swap(text);
  return true;
}

std::string escapeField(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescapeField(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char next = text[++i];
      // "\xNN": a byte the log shows in hexadecimal (qx::escapeForTerminal).
      if (next == 'x' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
          isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
        continue;
      }
      out += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string formatv(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  va_list copy;
  va_copy(copy, args);
  char small[1024];
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string text(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(&text[0], text.size(), format, args);
  text.resize(n);
  return text;
}

namespace knob {

namespace detail {
std::atomic<bool> g_none{false};
}  // namespace detail

namespace {

struct KnobState {
  std::mutex lock;
  bool loaded = false;
  std::map<std::string, std::string> values;
  std::map<std::string, long long> counters;
};

KnobState& state() {
  static KnobState* s = new KnobState;  // never freed: used until process exit
  return *s;
}

void loadLocked(KnobState& s) {
  detail::g_none.store(false, std::memory_order_release);
  s.values.clear();
  s.counters.clear();
  s.loaded = true;
  // Read as every file of settings is: a link, a pipe or a device at its
  // name, or a file of another account, sets no knob and is said once.
  std::string text, why;
  if (readSettingsFile(rootPath("knobs.ini"), &text, &why) != 0 && !why.empty())
    fprintf(stderr, "%s\n", escapeForTerminal(why).c_str());
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string::size_type hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::string::size_type eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = boost::algorithm::trim_copy(line.substr(0, eq));
    std::string value = boost::algorithm::trim_copy(line.substr(eq + 1));
    if (!name.empty()) s.values[name] = value;
  }
  detail::g_none.store(s.values.empty(), std::memory_order_release);
}

bool lookup(const std::string& name, std::string& value) {
  KnobState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.loaded) loadLocked(s);
  auto it = s.values.find(name);
  if (it == s.values.end()) return false;
  value = it->second;
  return true;
}

// Whether no knob is set: the common case, answered before a name is made.
bool noneSet() {
  KnobState& s = state();
  if (detail::g_none.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.loaded) loadLocked(s);
  return s.values.empty();
}

bool parseNumber(const std::string& text, long long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace

bool detail::refusesSet(const char* call) {
  if (noneSet()) return false;
  std::string v;
  if (!lookup(call, v)) return false;
  return v == "refuse" || v == "fail" || v == "1" || v == "true" || v == "yes";
}

bool detail::countedRefusesSet(const char* call) {
  long long count;
  {
    KnobState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.loaded) loadLocked(s);
    // No knobs: the common case on hot paths. Nothing to count either, since
    // loading knobs again starts every count afresh.
    if (s.values.empty()) return false;
    count = ++s.counters[call];
  }
  if (refuses(call)) return true;
  std::string base(call);
  long long n;
  std::string v;
  if (lookup(base + ".nth", v) && parseNumber(v, n) && count == n) return true;
  if (lookup(base + ".from", v) && parseNumber(v, n) && count >= n) return true;
  return false;
}

long long detail::numberSet(const char* name, long long def) {
  if (noneSet()) return def;
  std::string v;
  long long n;
  if (lookup(name, v) && parseNumber(v, n)) return n;
  return def;
}

std::string detail::textSet(const char* name, const std::string& def) {
  if (noneSet()) return def;
  std::string v;
  return lookup(name, v) ? v : def;
}

void hold(const char* call, int64_t jobId, const char* what, ...) {
  if (!countedRefuses(call)) return;
  const std::string file = text((std::string(call) + ".while").c_str());
  if (file.empty()) return;
  va_list args;
  va_start(args, what);
  const std::string held = formatv(what, args);
  va_end(args);
  QX_LOG(0, jobId, "Holding %s while %s exists", held.c_str(), file.c_str());
  // The items the process ended so far can be seen while it waits.
  flushWholeHeldRecords();
  // Bounded as any wait: a test that never removes the file does not keep
  // the process for good.
  constexpr int kStepUs = 10000;
  constexpr int kMostSteps = kMostHoldSeconds * (1000000 / kStepUs);
  int steps = 0;
  while (access_utf(file.c_str(), F_OK) == 0 && steps < kMostSteps) {
    ::usleep(kStepUs);
    ++steps;
  }
  if (steps == kMostSteps)
    QX_LOG(0, jobId, "Stopped holding %s: %s still exists after %d seconds", held.c_str(), file.c_str(),
           kMostHoldSeconds);
}

void reloadKnobs() {
  KnobState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  loadLocked(s);
}

}  // namespace knob
}  // namespace qx
