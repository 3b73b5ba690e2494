// ExecutePostgre's command-line path: one SQL text through the psql client
// tool, its unaligned output split into one vector per result column.

#include <cstdio>

#include "pgaccess/execute_postgre.h"
#include "qx/log.h"
#include "qx/postgres.h"

namespace {

// Field separator of psql's unaligned output; unlikely inside values.
const char* const kSeparator = "  ?#$#?  ";

}  // namespace

int ExecutePostgre::postgre_exe(std::string sql) {
  static const char* const tag = "ExecutePostgre::postgre_exe";
  EvDebug log;
  PGCommon::SetEnv("PGUSER", pguser.c_str());
  PGCommon::SetEnv("PGPASSWORD", password.c_str());

  // An argument vector, no shell: the SQL text and the database name reach
  // psql exactly as given. The database travels in PGDATABASE, which psql
  // takes literally (a command-line name holding '=' would be read as a
  // connection string). -X keeps a user's startup file from changing the
  // output format.
  std::vector<std::string> argv = {binpath + "/psql", "-X", "-F", kSeparator, "-U", pguser, "-p", port, "-A",
                                   "-c", sql};
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
  log.DebugLvl(tag, 4, "command = %s", command.c_str());

  std::string output, error;
  int status = PGCommon::RunProgram(argv, {"PGDATABASE=" + database}, &output, &error);
  if (status != 0) {
    m_lastError = error;
    log.DebugLvl(tag, 1, "[%s] failed command %s", output.c_str(), error.c_str());
    return -1;
  }
  log.DebugLvl(tag, 4, "command %s %s", output.c_str(), error.c_str());

  // Lines end at each line feed (text after the last one is not a line);
  // every line gets a closing separator, and the last line, psql's row
  // count, goes.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = output.find('\n'); nl != std::string::npos; nl = output.find('\n', start)) {
    lines.push_back(output.substr(start, nl - start) + kSeparator);
    start = nl + 1;
  }
  if (!lines.empty()) lines.pop_back();
  for (const auto& line : lines) printf("[%s]\n", line.c_str());

  const std::string sep = kSeparator;
  size_t resultColumns = 0;
  if (!lines.empty())
    for (size_t at = lines[0].find(sep); at != std::string::npos; at = lines[0].find(sep, at + sep.size()))
      ++resultColumns;
  psqlColumns.assign(resultColumns, std::vector<std::string>());

  // Field k of every line goes to vector k; fields beyond the header's
  // count have no vector and are dropped.
  for (const auto& line : lines) {
    size_t from = 0;
    for (size_t k = 0; k < resultColumns; ++k) {
      size_t at = line.find(sep, from);
      if (at == std::string::npos) break;
      psqlColumns[k].push_back(line.substr(from, at - from));
      from = at + sep.size();
    }
  }
  rows = static_cast<int>(resultColumns);
  columns = static_cast<int>(lines.size());
  m_lastError.clear();
  log.DebugLvl(tag, 1, "Result_rows = %d Result_columns = %d", rows, columns);
  return 0;
}

int ExecutePostgre::getcol(int line, std::vector<std::string>& out) {
  for (const auto& column : psqlColumns)
    if (line >= 0 && static_cast<size_t>(line) < column.size()) out.push_back(column[line]);
  return 0;
}

int ExecutePostgre::getrow(int column, std::vector<std::string>& out) {
  if (column >= 0 && static_cast<size_t>(column) < psqlColumns.size())
    out.insert(out.end(), psqlColumns[column].begin(), psqlColumns[column].end());
  return 0;
}
