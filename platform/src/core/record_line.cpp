/*
 * Turns records into lines of text and back, splitting a line at its raw tabs before any escape is
 * undone, so an escaped tab inside a value does not split its field.
 */
#include "record_line.h"

#include <fstream>

#include "qx/platform.h"
#include "qx/read_stream.h"

namespace qx {
namespace detail {

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return fields;
}

std::string formatRecordArgs(const RecordArgs& args) {
  std::string out;
  for (const auto& a : args) out += "\t" + escapeField(a.first) + "=" + escapeField(a.second);
  return out;
}

bool parseRecordArgs(const std::vector<std::string>& fields, size_t first, RecordArgs& args) {
  args.clear();
  for (size_t i = first; i < fields.size(); ++i) {
    std::string::size_type eq = fields[i].find('=');
    if (eq == std::string::npos) return false;
    // The first '=' ends the key, so a value may hold more of them: "a=b=c" gives key "a" and
    // value "b=c".
    args.emplace_back(unescapeField(fields[i].substr(0, eq)), unescapeField(fields[i].substr(eq + 1)));
  }
  return true;
}

int readRecordFile(const std::string& path,
                   const std::function<bool(const std::string& kind, const RecordFields& fields)>& take) {
  // Cleared so that a failed open that sets no errno gives -ENOENT, not an earlier call's error.
  errno = 0;
  qx::ReadStream in(path);
  if (!in) return errno == 0 ? -ENOENT : -errno;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields = splitTabs(line);
    RecordArgs args;
    if (!parseRecordArgs(fields, 1, args)) return -EINVAL;
    // The kind is passed with its escapes kept. Records taken before a bad line are not undone.
    if (!take(fields[0], RecordFields(std::move(args)))) return -EINVAL;
  }
  if (in.bad()) return -EIO;
  return 0;
}

}  // namespace detail
}  // namespace qx
