#pragma once
// Lines of tab-separated fields with "key=value" arguments, as the journal
// and the platform's record files (snapshot sets, index items) write them.
// Private to the platform library.
//
// A line is a leading field (a kind or a call name), then one field per
// argument, "key=value". Backslashes, tabs and line feeds inside a key or a
// value are written as \\, \t and \n (escapeField), so one record stays one
// line; a key holds no '='.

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

}  // namespace detail
}  // namespace qx
