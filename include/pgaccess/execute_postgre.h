#pragma once
// ExecutePostgre: SQL statements against one database of a PostgreSQL
// server, with results handed out as vectors of texts whose first value sits
// at index 1 (index 0 holds the placeholder "Dummy").

#include <string>
#include <vector>

class libpqInterface;

class ExecutePostgre {
 public:
  // No connection; empty texts.
  ExecutePostgre();
  // Stores the connection values (not the host); does not connect.
  ExecutePostgre(std::string libpath, std::string binpath, std::string user, std::string password,
                 std::string database, std::string host, std::string port);
  // Closes the connection.
  ~ExecutePostgre();
  ExecutePostgre(const ExecutePostgre&) = delete;
  ExecutePostgre& operator=(const ExecutePostgre&) = delete;

  // Connects to `database`, replacing (closing) any earlier connection; the
  // values are passed to the client library as they are, so quotes or
  // blanks in them are harmless. 0 when connected; -1 otherwise (logged with
  // the client library's text), and the object then has no connection.
  int init(std::string libpath, std::string binpath, std::string user, std::string password,
           std::string database, std::string host, std::string port);
  // Runs one SQL text. 0: `rows` and `columns` describe its result (0
  // columns for a statement without a result set). -1 on failure, or
  // without a connection: the previous result, `rows` and `columns` stay,
  // and lastError() holds the server's text.
  int postgre_Query(std::string sql);
  // Clears `out`; when the result has columns: "Dummy", then column `col`
  // of every row. A column outside the result leaves `out` empty. Returns 0.
  int getCol(int col, std::vector<std::string>& out);
  // Clears `out`; when the result has rows: "Dummy", then every column of
  // row `row`. A row outside the result leaves `out` empty. Returns 0.
  int getRow(int row, std::vector<std::string>& out);
  // The server's or client library's text of the last failure ("" when
  // none, or after a success).
  std::string lastError() const;

  // Runs `sql` through the psql client tool (in `binpath`) rather than the
  // client library, from an argument vector without a shell, with PGUSER
  // and PGPASSWORD exported into this process's environment. 0 on success;
  // -1 when psql cannot run or fails. The output is kept per result column
  // (header first), see getrow/getcol; `rows` becomes the number of result
  // columns and `columns` the number of lines, header included.
  int postgre_exe(std::string sql);
  // Appends, for every result column in order, its field on output line
  // `line` (line 0: the headers); a missing field appends nothing. Returns 0.
  int getcol(int line, std::vector<std::string>& out);
  // Appends all of result column `column`, header first. Returns 0.
  int getrow(int column, std::vector<std::string>& out);

  // The open connection and its last result; null until init succeeds.
  libpqInterface* libpq;
  // psql path: one vector per result column.
  std::vector<std::vector<std::string>> psqlColumns;
  std::string libpath;
  std::string binpath;
  std::string pguser;
  std::string password;
  std::string port;
  int rows;
  int columns;
  std::string database;

 private:
  std::string m_lastError;
};
