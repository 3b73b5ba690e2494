#include "ini_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include "core/private_store.h"
#include "qx/platform.h"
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
  std::string current;
  for (const auto& line : m_lines) {
    LineInfo info = classify(line);
    if (info.kind == LineInfo::Section) current = info.section;
    else if (info.kind == LineInfo::Value && current == section && info.name == name) {
      value = info.value;
      return true;
    }
  }
  return false;
}

std::vector<std::string> IniDocument::getAll(const std::string& section, const std::string& name) const {
  std::vector<std::string> values;
  std::string current;
  for (const auto& line : m_lines) {
    LineInfo info = classify(line);
    if (info.kind == LineInfo::Section) current = info.section;
    else if (info.kind == LineInfo::Value && current == section && info.name == name)
      values.push_back(info.value);
  }
  return values;
}

bool IniDocument::hasSection(const std::string& section) const {
  for (const auto& line : m_lines) {
    LineInfo info = classify(line);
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

bool loadIni(const std::string& path, IniDocument& doc) {
  std::string text;
  if (!readFile(path, text)) {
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
  if (!readFile(path, text) && ::access(path.c_str(), F_OK) == 0) {
    ::close(fd);  // unreadable but present: never replace what we could not read
    return -EIO;
  }
  IniDocument doc(text);
  edit(doc);
  rc = replaceFile(path, doc.text());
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

}  // namespace qx
