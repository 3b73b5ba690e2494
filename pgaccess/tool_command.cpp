// Helpers of the code that runs client tools and system commands.

#include "pgaccess/tool_command.h"

namespace pgtool {

std::string commandText(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& word : argv) {
    if (!text.empty()) text += ' ';
    // An empty word is quoted too, as '', so it still shows as an argument.
    if (!word.empty() && word.find_first_of(" \t\n'\"\\") == std::string::npos) {
      text += word;
      continue;
    }
    text += '\'';
    for (char c : word) {
      // A quote closes the quoting, is escaped and reopens it: it's becomes 'it'\''s'.
      if (c == '\'')
        text += "'\\''";
      else
        text += c;
    }
    text += '\'';
  }
  return text;
}

std::string connectionValue(const std::string& value) {
  std::string quoted = "'";
  for (char c : value) {
    // Both get a backslash: a'b\c becomes 'a\'b\\c'.
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::vector<std::string> passwordEnvironment(const std::string& password) {
  // No entry at all, rather than an empty PGPASSWORD.
  if (password.empty()) return {};
  return {"PGPASSWORD=" + password};
}

}  // namespace pgtool
