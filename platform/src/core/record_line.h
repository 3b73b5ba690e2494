#pragma once
// Lines of tab-separated fields with "key=value" arguments, as the journal
// and the platform's record files (snapshot sets, index items) write them.
// Private to the platform library.
//
// A line is a leading field (a kind or a call name), then one field per
// argument, "key=value". Backslashes, tabs and line feeds inside a key or a
// value are written as \\, \t and \n (escapeField), so one record stays one
// line; a key holds no '='.

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qx {
namespace detail {

typedef std::vector<std::pair<std::string, std::string>> RecordArgs;

// The raw fields of a line split at every tab (escapes kept); an empty line
// gives one empty field.
std::vector<std::string> splitTabs(const std::string& line);

// "\tkey=value" for every argument, escaped, in order.
std::string formatRecordArgs(const RecordArgs& args);

// The arguments of fields[first..], escapes undone. False when a field has
// no '=' (args then holds those before it).
bool parseRecordArgs(const std::vector<std::string>& fields, size_t first, RecordArgs& args);

// The arguments of one record, looked up by key.
class RecordFields {
 public:
  explicit RecordFields(RecordArgs args) : m_args(std::move(args)) {}

  // The value of `key`; "" when absent.
  std::string text(const char* key) const {
    for (const auto& a : m_args)
      if (a.first == key) return a.second;
    return std::string();
  }
  // A number field, decimal or "0x" hexadecimal (absent: 0). False when it
  // does not read as a number.
  template <class T>
  bool number(const char* key, T& out) const {
    std::string value = text(key);
    if (value.empty()) {
      out = 0;
      return true;
    }
    errno = 0;
    char* end = nullptr;
    long long n = strtoll(value.c_str(), &end, 0);
    if (errno != 0 || end == value.c_str() || *end != '\0') return false;
    out = static_cast<T>(n);
    return true;
  }

 private:
  RecordArgs m_args;
};

// Reads a file of records: `take` gets the kind and the arguments of every
// non-empty line, in order, and answers whether it is a record of the file.
// Returns 0; -ENOENT (or another -errno) when the file cannot be opened;
// -EINVAL at the first line that is not a record (take false, or a field
// without '='); -EIO on a read error.
int readRecordFile(const std::string& path,
                   const std::function<bool(const std::string& kind, const RecordFields& fields)>& take);

}  // namespace detail
}  // namespace qx
