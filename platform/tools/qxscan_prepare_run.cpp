// What scripts/run sets up in the platform root before its scan
// (qxscan_prepare_run.h).

#include "qxscan_prepare_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "qx/platform.h"
#include "qx/store_door.h"

namespace {

// As much of a file of settings as the programs read.
constexpr size_t kMostSettingsBytes = 1 << 20;
constexpr int kMostIdDigits = 15;
// As much of a value as the answer quotes: the answer reaches the script in
// its environment, which holds a bounded string.
constexpr size_t kMostQuotedBytes = 4096;

// `value` as the answer quotes it: cut short, and said so, past
// kMostQuotedBytes.
std::string quoted(const std::string& value) {
  return value.size() <= kMostQuotedBytes ? value : value.substr(0, kMostQuotedBytes) + "...";
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r";
  const std::string::size_type first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool allDigits(const std::string& text, size_t from, bool hex) {
  if (from >= text.size()) return false;
  for (size_t at = from; at < text.size(); ++at)
    if (!(hex ? isxdigit(static_cast<unsigned char>(text[at])) : isdigit(static_cast<unsigned char>(text[at]))))
      return false;
  return true;
}

// A number as the programs take one: decimal, or hexadecimal after 0x, a
// minus before either.
bool isNumber(const std::string& text) {
  const size_t from = !text.empty() && text[0] == '-' ? 1 : 0;
  if (allDigits(text, from, false)) return true;
  return text.size() > from + 2 && text[from] == '0' && (text[from + 1] == 'x' || text[from + 1] == 'X') &&
         allDigits(text, from + 2, true);
}

// The lines of `text`, as a line-by-line reader sees them: a last line
// without its line feed is a line too.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    std::string::size_type end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The value of LogLevel in [Platform] of `text`, as the programs read it;
// "" when there is none.
std::string logLevel(const std::string& text) {
  std::string section;
  for (const std::string& line : linesOf(text)) {
    std::string t = trimmed(line);
    if (!t.empty() && t[0] == '[' && t.find(']', 1) != std::string::npos) {
      section = trimmed(t.substr(1, t.rfind(']') - 1));
      continue;
    }
    if (section != "Platform" || t.empty() || t[0] == '#' || t[0] == ';') continue;
    const std::string::size_type eq = t.find('=');
    if (eq != std::string::npos && eq > 0 && trimmed(t.substr(0, eq)) == "LogLevel") return trimmed(t.substr(eq + 1));
  }
  return std::string();
}

// A file to write, once everything is read and judged.
struct Pending {
  std::string path;
  std::string text;
};

// Reads the settings file at `path` through the door: 1 when it is read
// into `text`, 0 when nothing stands there, -1 with the refusal in `answer`.
// With `whole`, a file larger than a file of settings may be is refused;
// else what lies past that is not read.
int readSettings(const std::string& path, bool whole, std::string& text, std::string& answer) {
  std::string refusal;
  const int fd = qx::openStoreFile(path, O_RDONLY | O_CLOEXEC, &refusal);
  if (fd == -ENOENT) return 0;
  if (fd < 0) {
    if (!refusal.empty())
      answer += "bad\t" + path + "\t" + refusal + "\n";
    else
      answer += "failed\tcannot read " + path + "\t" + strerror(-fd) + "\n";
    return -1;
  }
  struct stat st;
  if (whole && ::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(kMostSettingsBytes)) {
    ::close(fd);
    answer += "refuse\t" + path + " holds " + std::to_string(static_cast<long long>(st.st_size)) +
              " bytes, more than a file of settings may (1 MiB): it is not read as settings; remove it, and put "
              "there a regular file of this user's of at most 1 MiB\n";
    return -1;
  }
  text.clear();
  char buffer[65536];
  int error = 0;
  while (text.size() < kMostSettingsBytes) {
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, kMostSettingsBytes - text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  if (error != 0) {
    answer += "failed\tcannot read " + path + "\t" + strerror(error) + "\n";
    return -1;
  }
  return 1;
}

std::string withoutLineFeedsAtTheEnd(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// config/ made when missing; false with the refusal in `answer`.
bool configFolder(const std::string& config, std::string& answer) {
  const int rc = qx::makeStoreFolders(config);
  if (rc == 0) return true;
  struct stat st;
  if (qx::statStoreName(config, st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      answer += "notfolder\t" + config + "\n";
      return false;
    }
    if (st.st_uid != geteuid()) {
      answer += "owner\t" + config + "\t" + std::to_string(st.st_uid) + "\n";
      return false;
    }
    std::string refusal;
    const int fd = qx::openStoreFile(config, O_RDONLY | O_DIRECTORY | O_CLOEXEC, &refusal);
    if (fd >= 0) ::close(fd);
    if (!refusal.empty()) {
      answer += "refuse\t" + refusal + "\n";
      return false;
    }
  }
  answer += "failed\tcannot make the folder " + config + "\t" + strerror(-rc) + "\n";
  return false;
}

// The job's id: one more than `lastId` when that is a job id, else than the
// highest job the root holds; then past every job the root holds by that id.
unsigned long long jobId(const std::string& lastId) {
  unsigned long long last = 0;
  if (!lastId.empty() && lastId.size() <= kMostIdDigits && allDigits(lastId, 0, false)) {
    last = std::stoull(lastId);
  } else {
    // A root with no such id yet (jobs run by hand, or by an earlier
    // version): its jobs are looked at, once.
    std::vector<std::string> names;
    if (qx::listStoreFolder(qx::rootPath("jobs"), names) == 0)
      for (const std::string& name : names)
        if (name.size() <= kMostIdDigits && allDigits(name, 0, false)) last = std::max(last, std::stoull(name));
  }
  unsigned long long job = last + 1;
  struct stat st;
  while (qx::statStoreName(qx::rootPath("jobs/" + std::to_string(job)), st) == 0) ++job;
  return job;
}

}  // namespace

std::string completedSettings(const std::string& text, int streams, std::string& unusable, std::string& instance) {
  struct Needed {
    const char* section;
    const char* key;
    std::string value;
    bool numeric;
    bool have;
  };
  std::vector<Needed> needed = {{"Application", "HivemarkId", "2", true, false},
                                {"Application", "AppType", "29", true, false},
                                {"Application", "InstanceId", "4", false, false},
                                {"Subclient", "Name", "default", false, false},
                                {"Subclient", "DataBackupStreams", std::to_string(streams), false, false},
                                {"Subclient", "ReadBufferSizeInKB", "1024", true, false},
                                {"BackupSet", "Name", "defaultBackupSet", false, false}};
  const std::vector<std::string> lines = linesOf(text);
  // What is added ends its lines as the file's first line does.
  const std::string eol = !lines.empty() && !lines[0].empty() && lines[0].back() == '\r' ? "\r" : "";
  std::string out, section;
  std::set<std::string> seen;
  bool haveInstance = false;
  instance.clear();
  unusable.clear();
  // The section left: what it misses is added at its end.
  auto leave = [&]() {
    if (section.empty()) return;
    for (Needed& n : needed)
      if (section == n.section && !n.have) {
        out += std::string(n.key) + " = " + n.value + eol + "\n";
        n.have = true;
      }
    seen.insert(section);
    section.clear();
  };
  for (const std::string& line : lines) {
    // What the line is, as the programs read it: blanks around a section's
    // name, a value's name and its value dropped, a line whose first
    // character is '#' or ';' a comment, "[" up to the last "]" a section.
    const std::string t = trimmed(line);
    enum { kOther, kSection, kValue } kind = kOther;
    std::string name, vname, vtext;
    if (!t.empty() && t[0] != '#' && t[0] != ';') {
      if (t[0] == '[') {
        const std::string::size_type close = t.rfind(']');
        if (close != std::string::npos && close > 0) {
          kind = kSection;
          name = trimmed(t.substr(1, close - 1));
        }
      } else {
        const std::string::size_type eq = t.find('=');
        if (eq != std::string::npos) {
          vname = trimmed(t.substr(0, eq));
          vtext = trimmed(t.substr(eq + 1));
          if (!vname.empty()) kind = kValue;
        }
      }
    }
    if (kind == kSection) {
      leave();
      const bool known = name == "Application" || name == "Subclient" || name == "BackupSet";
      if (known && seen.count(name) == 0) section = name;
      out += line + "\n";
      continue;
    }
    if (kind == kValue && section == "Application" && !haveInstance && vname == "InstanceId") {
      instance = vtext.empty() ? " " : vtext;
      haveInstance = true;
    }
    bool dropped = false;
    if (kind == kValue && !section.empty()) {
      for (Needed& n : needed) {
        if (section != n.section || vname != n.key) continue;
        if (vname == "DataBackupStreams") {
          if (!n.have) out += std::string(n.key) + " = " + n.value + eol + "\n";
          n.have = true;
          dropped = true;
          break;
        }
        if (!n.have && n.numeric && !vtext.empty() && !isNumber(vtext))
          unusable += std::string(n.key) + "\t" + section + "\t" + quoted(vtext) + "\t" + n.value + "\n";
        n.have = true;
      }
    }
    if (!dropped) out += line + "\n";
  }
  leave();
  for (Needed& n : needed) {
    if (n.have) continue;
    if (seen.insert(n.section).second) out += std::string("[") + n.section + "]" + eol + "\n";
    out += std::string(n.key) + " = " + n.value + eol + "\n";
  }
  if (!haveInstance) instance = "4";
  return out;
}

bool prepareRun(int streams, const std::string& lastId, const std::string& hostName, std::string& answer) {
  std::vector<Pending> pending;
  // One client and one Unix file-system application whose subclient runs
  // the streams asked for. Both are written when absent; what the user
  // changed in them stays, settings the job needs are added where they are
  // missing, and the subclient's stream count is this run's.
  const std::string config = qx::rootPath("config");
  if (!configFolder(config, answer)) return false;
  const std::string platformIni = qx::rootPath("platform.ini");
  std::string text;
  int read = readSettings(platformIni, false, text, answer);
  if (read < 0) return false;
  if (read == 0) {
    pending.push_back({platformIni, "[Platform]\nClientName = " + hostName +
                                        "\nClientId = 12\nManagementHost = localhost\nLogLevel = 2\n"});
  } else {
    // A log level that is not a level is named before the job runs, which
    // takes it as absent (level 1).
    const std::string level = logLevel(text);
    if (!level.empty() && !isNumber(level)) answer += "level\t" + quoted(level) + "\n";
  }
  const std::string app = qx::rootPath("config/app_33.ini");
  std::string instance = "4";
  read = readSettings(app, true, text, answer);
  if (read < 0) return false;
  if (read == 0) {
    pending.push_back({app, "[Application]\nHivemarkId = 2\nAppType = 29\nInstanceId = 4\n[Subclient]\nName = "
                            "default\nDataBackupStreams = " +
                                std::to_string(streams) +
                                "\nReadBufferSizeInKB = 1024\n[BackupSet]\nName = defaultBackupSet\n"});
  } else {
    std::string unusable;
    const std::string merged = completedSettings(text, streams, unusable, instance);
    if (withoutLineFeedsAtTheEnd(merged) != withoutLineFeedsAtTheEnd(text)) pending.push_back({app, merged});
    // A setting the job cannot use is named before the job runs; the job
    // takes it as absent, and says so too.
    for (const std::string& line : linesOf(unusable)) answer += "unusable\t" + line + "\n";
  }
  const bool instanceId = !instance.empty() && instance.size() <= 18 && instance[0] != '0' && allDigits(instance, 0, false);
  if (!instanceId) {
    answer += "instance\t" + quoted(instance) + "\n";
    return false;
  }
  const std::string instanceIni = qx::rootPath("config/instance_" + instance + ".ini");
  struct stat st;
  if (qx::statStoreName(instanceIni, st) != 0 || !S_ISREG(st.st_mode))
    pending.push_back({instanceIni, "[Instance]\nName = inst" + instance + "\nType = 3\n"});
  const unsigned long long job = jobId(lastId);
  for (const Pending& file : pending) {
    if (qx::statStoreName(file.path, st) == 0 && S_ISDIR(st.st_mode)) {
      answer += "folder\t" + file.path + "\n";
      return false;
    }
    const int rc = qx::replaceStoreFile(file.path, file.text, "");
    if (rc != 0) {
      answer += "failed\tcannot write " + file.path + "\t" + strerror(-rc) + "\n";
      return false;
    }
  }
  answer += "job\t" + std::to_string(job) + "\n";
  return true;
}
