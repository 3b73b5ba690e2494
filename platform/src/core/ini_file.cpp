#include "ini_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <strings.h>
#include <tuple>

#include "core/private_store.h"
#include "qx/entry_judge.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/strings.h"
#include "qx/store_door.h"

namespace qx {
namespace {

std::string trim(const std::string& s) {
  const char* blanks = " \t\r";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return std::string();
  auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// What one line is.
struct LineInfo {
  enum Kind { Other, Section, Value } kind = Other;
  std::string section;  // for Section
  std::string name, value;  // for Value
};

LineInfo classify(const std::string& line) {
  LineInfo info;
  std::string t = trim(line);
  if (t.empty() || t[0] == '#' || t[0] == ';') return info;
  if (t[0] == '[') {
    auto close = t.rfind(']');
    if (close == std::string::npos || close == 0) return info;
    info.kind = LineInfo::Section;
    info.section = trim(t.substr(1, close - 1));
    return info;
  }
  auto eq = t.find('=');
  if (eq == std::string::npos) return info;
  info.kind = LineInfo::Value;
  info.name = trim(t.substr(0, eq));
  info.value = trim(t.substr(eq + 1));
  if (info.name.empty()) info.kind = LineInfo::Other;
  return info;
}

// What one line is, as views into it: classify without a copy, for the
// readers that only look.
struct LineView {
  LineInfo::Kind kind = LineInfo::Other;
  std::string_view section;      // for Section
  std::string_view name, value;  // for Value
};

std::string_view trimView(std::string_view s) {
  const char* blanks = " \t\r";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return std::string_view();
  const auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

LineView view(const std::string& line) {
  LineView info;
  const std::string_view t = trimView(line);
  if (t.empty() || t[0] == '#' || t[0] == ';') return info;
  if (t[0] == '[') {
    const auto close = t.rfind(']');
    if (close == std::string_view::npos || close == 0) return info;
    info.kind = LineInfo::Section;
    info.section = trimView(t.substr(1, close - 1));
    return info;
  }
  const auto eq = t.find('=');
  if (eq == std::string_view::npos) return info;
  info.name = trimView(t.substr(0, eq));
  if (info.name.empty()) return info;
  info.kind = LineInfo::Value;
  info.value = trimView(t.substr(eq + 1));
  return info;
}

}  // namespace

IniDocument::IniDocument(const std::string& text) {
  std::string::size_type pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    m_lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

bool IniDocument::get(const std::string& section, const std::string& name, std::string& value) const {
  bool inSection = section.empty();  // values before any section line lie in ""
  for (const auto& line : m_lines) {
    const LineView info = view(line);
    if (info.kind == LineInfo::Section) {
      inSection = info.section == section;
    } else if (info.kind == LineInfo::Value && inSection && info.name == name) {
      value.assign(info.value.data(), info.value.size());
      return true;
    }
  }
  return false;
}

std::vector<std::string> IniDocument::getAll(const std::string& section, const std::string& name) const {
  std::vector<std::string> values;
  bool inSection = section.empty();  // values before any section line lie in ""
  for (const auto& line : m_lines) {
    const LineView info = view(line);
    if (info.kind == LineInfo::Section)
      inSection = info.section == section;
    else if (info.kind == LineInfo::Value && inSection && info.name == name)
      values.emplace_back(info.value);
  }
  return values;
}

bool IniDocument::hasSection(const std::string& section) const {
  for (const auto& line : m_lines) {
    const LineView info = view(line);
    if (info.kind == LineInfo::Section && info.section == section) return true;
  }
  return false;
}

void IniDocument::set(const std::string& section, const std::string& name, const std::string& value) {
  const std::string entry = name + " = " + value;
  std::string current;
  bool replaced = false;
  long lastInSection = -1;  // last non-blank line of the (first) wanted section
  bool seenSection = false, inFirst = false;
  for (size_t i = 0; i < m_lines.size();) {
    LineInfo info = classify(m_lines[i]);
    if (info.kind == LineInfo::Section) {
      current = info.section;
      inFirst = (current == section && !seenSection);
      if (current == section) {
        if (!seenSection) lastInSection = static_cast<long>(i);
        seenSection = true;
      }
    } else if (current == section) {
      if (info.kind == LineInfo::Value && info.name == name) {
        if (replaced) {
          m_lines.erase(m_lines.begin() + i);
          continue;
        }
        m_lines[i] = entry;
        replaced = true;
      }
      if (inFirst && !trim(m_lines[i]).empty()) lastInSection = static_cast<long>(i);
    }
    ++i;
  }
  if (replaced) return;
  if (lastInSection >= 0) {
    m_lines.insert(m_lines.begin() + lastInSection + 1, entry);
    return;
  }
  if (!m_lines.empty() && !trim(m_lines.back()).empty()) m_lines.push_back("");
  m_lines.push_back("[" + section + "]");
  m_lines.push_back(entry);
}

void IniDocument::remove(const std::string& section, const std::string& name) {
  std::string current;
  for (size_t i = 0; i < m_lines.size();) {
    LineInfo info = classify(m_lines[i]);
    if (info.kind == LineInfo::Section) current = info.section;
    else if (info.kind == LineInfo::Value && current == section && info.name == name) {
      m_lines.erase(m_lines.begin() + i);
      continue;
    }
    ++i;
  }
}

std::string IniDocument::text() const {
  std::string out;
  for (const auto& line : m_lines) {
    out += line;
    out += '\n';
  }
  return out;
}

bool iniNameIsValid(const std::string& name) {
  if (name.empty() || name != trim(name)) return false;
  if (name[0] == '[' || name[0] == '#' || name[0] == ';') return false;
  return name.find_first_of("=\n\r") == std::string::npos;
}

bool iniValueIsValid(const std::string& value) {
  return value.find_first_of("\n\r") == std::string::npos;
}

namespace {

// How a refusal of a file of settings ends: what becomes of it, and the fix.
const std::string kNotRead =
    ": it is not read as settings; remove it, and put there a regular file of this user's of at most 1 MiB";


// Why the settings file `path` of status `st` (opened or only looked at) is
// not read, `code` its -errno; "" when it may be.
std::string settingsRefusal(const std::string& path, const struct stat& st, int& code) {
  const std::string& tail = kNotRead;
  code = judgeEntry(st, EntryUse::kRead);
  if (code == -EPERM) return path + " is owned by " + account(st.st_uid) + ", not by " + account(storeUser()) + tail;
  if (code == -EMLINK)
    return path + " is a file with " + std::to_string(static_cast<unsigned long long>(st.st_nlink)) +
           " names: another may lie where another account could change it" + tail;
  if (code != 0) return path + " is " + entryKind(st.st_mode) + ", not a regular file" + tail;
  code = -EFBIG;
  if (st.st_size > static_cast<off_t>(kMostSettingsBytes))
    return path + " holds " + std::to_string(static_cast<long long>(st.st_size)) +
           " bytes, more than a file of settings may (1 MiB)" + tail;
  code = 0;
  return std::string();
}

// How a file of settings is reached: its status as lstat(2) gives it, and
// its descriptor opened to read, never through a link, never waiting (0 or
// -errno each).
struct SettingsAccess {
  std::function<int(struct stat&)> look;
  std::function<int()> open;
};

// readSettingsFile, the file reached through `access`. With `seen`, the
// status of what the answer rests on: the opened file's (fstat), else what
// stood at the name when it was looked at (left as it was when the look
// failed).
int readSettings(const std::string& path, const SettingsAccess& access, std::string* text, std::string* why,
                 struct stat* seen = nullptr) {
  std::string refusal;
  int code = 0;
  struct stat looked, st;
  // Looked at first: a pipe or a device is never opened, whatever opening
  // it would do.
  if ((code = access.look(looked)) != 0) {
    if (code != -ENOENT) refusal = path + " cannot be looked at: " + strerror(-code);
  } else {
    if (seen != nullptr) *seen = looked;
    refusal = settingsRefusal(path, looked, code);
  }
  int fd = -1;
  if (code == 0) {
    fd = access.open();
    if (fd < 0) {
      code = fd;
      refusal = code == -ELOOP ? path + " is a symbolic link, not a regular file" + kNotRead
                               : path + " cannot be opened: " + strerror(-code);
    } else if (::fstat(fd, &st) != 0) {
      code = -errno;
      refusal = path + " cannot be looked at: " + strerror(errno);
    } else {
      if (seen != nullptr) *seen = st;
      refusal = settingsRefusal(path, st, code);
    }
  }
  if (code == 0 && text != nullptr) {
    // Read as far as the bound and one byte more: a file grown since it was
    // looked at is refused as one found so.
    std::string read(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t used = 0;
    for (;;) {
      if (used == read.size()) {
        if (read.size() > kMostSettingsBytes) break;
        read.resize(std::min(read.size() * 2, kMostSettingsBytes + 1));
      }
      const ssize_t n = ::read(fd, &read[used], read.size() - used);
      if (n > 0) {
        used += static_cast<size_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        code = -errno;
        refusal = path + " cannot be read: " + strerror(errno);
        break;
      }
    }
    if (code == 0 && used > kMostSettingsBytes) {
      code = -EFBIG;
      refusal = path + " holds more than a file of settings may (1 MiB)" + kNotRead;
    }
    if (code == 0) {
      read.resize(used);
      text->swap(read);
    }
  }
  if (fd >= 0) ::close(fd);
  if (why != nullptr) *why = refusal;
  return code;
}

}  // namespace

namespace {

// readSettingsFile of a file of the store, as it stands now: reached from
// its held folder, the name looked at already (`lookCode`, `looked`).
int readStoreSettings(const std::string& path, int lookCode, const struct stat& looked, std::string* text,
                      std::string* why, struct stat* seen) {
  const SettingsAccess door{[&](struct stat& st) {
                              if (lookCode == 0) st = looked;
                              return lookCode;
                            },
                            [&] { return openStoreFilePastGate(path, O_RDONLY | O_CLOEXEC); }};
  return readSettings(path, door, text, why, seen);
}

}  // namespace

// readSettingsFile as the file stands now.
int readSettingsFileNow(const std::string& path, std::string* text, std::string* why) {
  // A file of the store is reached from its held folder; any other (and
  // one read while the root is judged) by its path.
  if (throughStoreDoor(path)) {
    struct stat looked;
    const int lookCode = statStoreName(path, looked);
    return readStoreSettings(path, lookCode, looked, text, why, nullptr);
  }
  const SettingsAccess byPath{
      [&](struct stat& st) { return lstat_utf(path.c_str(), &st) == 0 ? 0 : -errno; },
      [&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        return fd >= 0 ? fd : -errno;
      }};
  return readSettings(path, byPath, text, why);
}

namespace {

// What this process last read of a file of the store, and the file it rests
// on. A read answers it again while one look at the name (through the held
// folder) shows that very file unchanged, so a process that asks often
// pays one look per question, and a change made by any process is read at
// the next question.
struct SettingsRead {
  int code = 0;
  std::string text;
  std::string why;
  int lookCode = 0;        // what the look at the name gave: 0 or -errno
  struct stat seen = {};   // with lookCode 0: what the answer rests on
  bool answersAgain = false;
};

// The look at a name shows the same file, unchanged: the same inode,
// size, owner, mode, names and times.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         a.st_uid == b.st_uid && a.st_nlink == b.st_nlink && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Whether `read` answers for the name looked at again with `lookCode` and
// `st`: it is still missing (or refused on the way the same), or shows the
// same file unchanged.
bool stillAnswers(const SettingsRead& read, int lookCode, const struct stat& st) {
  if (!read.answersAgain || lookCode != read.lookCode) return false;
  return lookCode != 0 || sameFile(st, read.seen);
}

// A read may answer again only when a later change of the file cannot leave
// all its times as they were: its change time lies in a second before the
// one the read began in. A file changed within the second the read began
// in (or later) may change again within the same clock tick, unseen by its
// times, and is read again at the next question.
bool mayAnswerAgain(const SettingsRead& read, const struct timespec& began) {
  if (read.lookCode != 0) return read.lookCode == -ENOENT;
  return read.seen.st_ctim.tv_sec < began.tv_sec;
}

struct SettingsKept {
  std::mutex lock;
  bool keep = true;
  uint64_t changes = 0;  // counts forgetSettingsRead: a read begun before one is not kept
  std::map<std::string, SettingsRead> files;
};

SettingsKept* settingsKeptNow = nullptr;

// The child of a fork starts with settings of its own, read anew: another
// thread of its parent may have held the lock (reading a file under it) or
// been changing the files kept when it forked. What it leaves is never
// freed, as the parent's is not.
void settingsAfterFork() {
  const bool keep = settingsKeptNow->keep;
  settingsKeptNow = new SettingsKept;
  settingsKeptNow->keep = keep;
}

SettingsKept& settingsKept() {
  static const bool made = [] {
    settingsKeptNow = new SettingsKept;  // never freed: asked until process exit
    return pthread_atfork(nullptr, nullptr, settingsAfterFork) == 0;
  }();
  (void)made;
  return *settingsKeptNow;
}

void forgetSettingsRead(const std::string& path) {
  SettingsKept& kept = settingsKept();
  std::lock_guard<std::mutex> guard(kept.lock);
  kept.files.erase(path);
  ++kept.changes;
}

}  // namespace

int readSettingsFile(const std::string& path, std::string* text, std::string* why) {
  if (!throughStoreDoor(path)) return readSettingsFileNow(path, text, why);
  SettingsKept& kept = settingsKept();
  auto answer = [&](const SettingsRead& read) {
    if (read.code == 0 && text != nullptr) *text = read.text;
    if (why != nullptr) *why = read.why;
    return read.code;
  };
  // The clock before the look: a change after it gives the file a change
  // time in this second or later (the file system's clock is this one).
  struct timespec began;
  clock_gettime(CLOCK_REALTIME_COARSE, &began);
  struct stat looked;
  const int lookCode = statStoreName(path, looked);
  uint64_t changes;
  {
    std::lock_guard<std::mutex> guard(kept.lock);
    if (kept.keep) {
      const auto found = kept.files.find(path);
      if (found != kept.files.end() && stillAnswers(found->second, lookCode, looked)) return answer(found->second);
    }
    changes = kept.changes;
  }
  // Read with the lock let go: a refusal met on the way writes a record,
  // and the record reads the log's own settings through here.
  SettingsRead read;
  read.lookCode = lookCode;
  read.code = readStoreSettings(path, lookCode, looked, &read.text, &read.why, &read.seen);
  read.answersAgain = mayAnswerAgain(read, began);
  std::lock_guard<std::mutex> guard(kept.lock);
  if (!kept.keep || kept.changes != changes) return answer(read);
  // The newest read is kept, whichever thread made it.
  SettingsRead& slot = kept.files[path];
  slot = std::move(read);
  return answer(slot);
}

void forgetSettingsReadForTests(bool readAtEachUse) {
  SettingsKept& kept = settingsKept();
  std::lock_guard<std::mutex> guard(kept.lock);
  kept.files.clear();
  if (readAtEachUse) kept.keep = false;
}

int readSettingsFileAt(int folder, const std::string& name, const std::string& path, std::string* text,
                       std::string* why) {
  const SettingsAccess at{
      [&](struct stat& st) { return fstatat_utf(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno; },
      [&] {
        const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        return fd >= 0 ? fd : -errno;
      }};
  return readSettings(path, at, text, why);
}

bool loadIni(const std::string& path, IniDocument& doc, std::string* why) {
  std::string text;
  if (readSettingsFile(path, &text, why) != 0) {
    doc = IniDocument();
    return false;
  }
  doc = IniDocument(text);
  return true;
}

int updateIni(const std::string& path, const std::function<void(IniDocument&)>& edit) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    int rc = makeDirs(path.substr(0, slash));
    if (rc != 0) return rc;
  }
  const std::string lockPath = path + ".lock";
  int fd = openPastGate(lockPath, O_RDWR | O_CREAT | O_CLOEXEC);
  if (fd < 0) return fd;
  int rc;
  while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    rc = -errno;
    ::close(fd);
    return rc;
  }
  std::string text;
  rc = readSettingsFileNow(path, &text, nullptr);  // as it stands under the lock
  if (rc != 0 && rc != -ENOENT) {
    ::close(fd);  // unreadable or refused but present: never replace what we could not read
    return rc;
  }
  IniDocument doc(text);
  edit(doc);
  rc = replaceFile(path, doc.text());
  forgetSettingsRead(path);
  ::close(fd);  // releases the lock
  return rc;
}

bool parseIniNumber(const std::string& text, unsigned long long& value) {
  std::string t = trim(text);
  if (t.empty()) return false;
  bool negative = false;
  size_t pos = 0;
  if (t[0] == '-') {
    negative = true;
    pos = 1;
  }
  if (pos >= t.size() || t[pos] == '-' || t[pos] == '+' || t[pos] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  const char* start = t.c_str() + pos;
  int base = (t.size() > pos + 1 && t[pos] == '0' && (t[pos + 1] == 'x' || t[pos + 1] == 'X')) ? 16 : 10;
  if (base == 16 && t.size() == pos + 2) return false;
  unsigned long long v = std::strtoull(start, &end, base);
  if (errno != 0 || end == start || *end != '\0') return false;
  value = negative ? (0ULL - v) : v;
  return true;
}

bool parseIniBool(const std::string& text, bool& value) {
  std::string t = trim(text);
  static const char* yes[] = {"1", "true", "yes", "y", "on"};
  static const char* no[] = {"0", "false", "no", "n", "off"};
  for (const char* w : yes)
    if (strcasecmp(t.c_str(), w) == 0) {
      value = true;
      return true;
    }
  for (const char* w : no)
    if (strcasecmp(t.c_str(), w) == 0) {
      value = false;
      return true;
    }
  return false;
}

const char kIniNumberWanted[] = "a number (decimal, or hexadecimal after 0x)";
const char kIniBoolWanted[] = "yes or no (1, true, yes, y, on or 0, false, no, n, off)";

void nameUnusableIniValue(const std::string& path, const std::string& section, const std::string& name,
                          const std::string& value, const char* wanted) {
  // Each process names a value once, however often it reads it.
  static std::mutex lock;
  static std::set<std::tuple<std::string, std::string, std::string, std::string>> named;
  {
    std::lock_guard<std::mutex> held(lock);
    if (!named.emplace(path, section, name, value).second) return;
  }
  const std::string text = name + " = " + value + " in [" + section + "] of " + path +
                           " cannot be used: it is not " + wanted;
  QX_LOG(0, EvDebug::getJobId(), "%s", text.c_str());
  fprintf(stderr, "%s: %s\n", program_invocation_short_name, escapeForTerminal(text).c_str());
  fflush(stderr);
}

namespace {

// `name` of `section` read through `parse`; see iniNumberValue.
template <class T, class Parse>
bool iniValue(const IniDocument& doc, const std::string& path, const std::string& section, const std::string& name,
              T& value, Parse parse, const char* wanted) {
  std::string text;
  if (!doc.get(section, name, text) || text.empty()) return false;
  T parsed{};
  if (!parse(text, parsed)) {
    nameUnusableIniValue(path, section, name, text, wanted);
    return false;
  }
  value = parsed;
  return true;
}

}  // namespace

bool iniNumberValue(const IniDocument& doc, const std::string& path, const std::string& section,
                    const std::string& name, unsigned long long& value) {
  return iniValue(doc, path, section, name, value, parseIniNumber, kIniNumberWanted);
}

bool iniBoolValue(const IniDocument& doc, const std::string& path, const std::string& section,
                  const std::string& name, bool& value) {
  return iniValue(doc, path, section, name, value, parseIniBool, kIniBoolWanted);
}

}  // namespace qx
