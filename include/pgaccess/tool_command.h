#pragma once
// Small helpers of the code that runs client tools and system commands from
// argument vectors.

#include <string>
#include <vector>

namespace pgtool {

// An argument vector as one text for logs: the words joined by blanks, a
// word that is empty or holds blanks, quotes or backslashes in single
// quotes (a quote inside as '\'').
std::string commandText(const std::vector<std::string>& argv);

// A value of a connection string: in single quotes, with quotes and
// backslashes escaped by a backslash, so a tool that reads the text as
// "keyword=value" pairs takes all of it as one value.
std::string connectionValue(const std::string& value);

// The environment a client tool needs for a password: PGPASSWORD, or
// nothing for an empty password (the tool then uses what this process has).
std::vector<std::string> passwordEnvironment(const std::string& password);

}  // namespace pgtool
