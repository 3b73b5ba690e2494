#include "record_line.h"

#include "qx/platform.h"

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
    args.emplace_back(unescapeField(fields[i].substr(0, eq)), unescapeField(fields[i].substr(eq + 1)));
  }
  return true;
}

}  // namespace detail
}  // namespace qx
