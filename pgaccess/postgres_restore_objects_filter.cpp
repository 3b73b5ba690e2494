// postgresRestoreObjects::setObjectsList: the table of contents filtered
// down to the entries of the wanted objects.
//
// An entry line of the listing reads "<id>; <catalog oid> <oid> <keyword>
// <schema> <name> <owner>"; table-bound entries (data, constraints,
// defaults) carry the table's name as <name> and their own after it.

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>

#include "pgaccess/execute_postgre.h"
#include "pgaccess/postgres_restore_objects.h"
#include "pgaccess/postgres_schema_query.h"
#include "qx/event.h"
#include "qx/files.h"
#include "qx/postgres.h"
#include "qx/read_stream.h"

namespace {

const char* const kTag = "postgresRestoreObjects::setObjectsList";

// Entry keywords, each longer one before the shorter one it contains.
const char* const kKeywords[] = {"ACL ",      "COMMENT ",           "TABLE DATA ",        "TABLE ",
                                 "FK CONSTRAINT ", "CONSTRAINT ",   "DOMAIN ",            "TYPE ",
                                 "SCHEMA ",   "PROCEDURAL LANGUAGE ", "FUNCTION ",        "SEQUENCE OWNED BY ",
                                 "SEQUENCE SET ", "SEQUENCE ",       "VIEW ",              "DEFAULT ",
                                 "INDEX ",    "RULE ",              "TRIGGER "};

// Where the keyword of an entry line starts: after "<id>; <oid> <oid> ";
// npos when the line is not of that form.
size_t keywordStart(const std::string& line) {
  size_t i = 0;
  auto digits = [&]() {
    const size_t from = i;
    while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) ++i;
    return i > from;
  };
  if (!digits() || line.compare(i, 2, "; ") != 0) return std::string::npos;
  i += 2;
  if (!digits() || i >= line.size() || line[i] != ' ') return std::string::npos;
  ++i;
  if (!digits() || i >= line.size() || line[i] != ' ') return std::string::npos;
  return i + 1;
}

// The entry's keyword and where it is. An entry line is read at its
// keyword's place first, so an object named like a keyword (a table
// "COMMENT") keeps its own kind; otherwise the first keyword found anywhere
// in the line counts ("MATERIALIZED VIEW " reads as "VIEW ").
const char* findKeyword(const std::string& line, size_t& at) {
  const size_t start = keywordStart(line);
  if (start != std::string::npos)
    for (const char* keyword : kKeywords)
      if (line.compare(start, std::char_traits<char>::length(keyword), keyword) == 0) {
        at = start;
        return keyword;
      }
  for (const char* keyword : kKeywords)
    if ((at = line.find(keyword)) != std::string::npos) return keyword;
  return nullptr;
}

// Schema, name and owner: the words after the keyword, each ending at a
// blank (a last word without a blank after it is not taken).
DBObject parseEntry(const std::string& line, const char* keyword, const std::string& rest) {
  DBObject entry;
  entry.type = keyword;
  entry.line = line;
  std::string* fields[] = {&entry.schema, &entry.name, &entry.owner};
  size_t from = 0;
  for (int word = 0; word < 4; ++word) {
    const size_t blank = rest.find(' ', from);
    if (blank == std::string::npos) break;
    if (word < 3) *fields[word] = rest.substr(from, blank - from);
    from = blank + 1;
  }
  return entry;
}

// Whether the text after the keyword begins with `schema`, a blank and
// `name` followed by `next` (or ends there when `next` is a blank). This is
// the word comparison for plain names and also holds for names with blanks.
bool namesObject(const std::string& rest, const std::string& schema, const std::string& name, char next) {
  const std::string head = schema + " " + name;
  if (rest.compare(0, head.size(), head) != 0) return false;
  if (rest.size() == head.size()) return next == ' ';
  return rest[head.size()] == next;
}

// The list being written, closed when it goes.
using ListFile = std::unique_ptr<FILE, int (*)(FILE*)>;

bool writeLine(ListFile& out, const std::string& line) {
  return std::fwrite(line.data(), 1, line.size(), out.get()) == line.size() && std::fputc('\n', out.get()) != EOF;
}

}  // namespace

int postgresRestoreObjects::schemaPresent(const std::string& name) {
  EvEvent log;
  ExecutePostgre exepg;
  if (exepg.init(libPath, binPath, user, password, database, host, port) != 0) {
    log.Debug(kTag, "exepg.init failed this database may not be existing, Not a fatal error");
    return 0;
  }
  const std::string sql = PostgresSchemaQuery(serverVersion);
  if (exepg.postgre_Query(sql) != 0) {
    log.Debug(kTag, "postgre_exe failed (%s)", sql.c_str());
    return -1;
  }
  std::vector<std::string> names, oids;
  exepg.getCol(1, names);
  exepg.getCol(2, oids);
  for (size_t i = 1; i < oids.size() && i < names.size(); ++i)
    if (names[i] == name) return 1;
  return 0;
}

int postgresRestoreObjects::setObjectsList() {
  EvEvent log;
  bool oldServer = true;
  log.DebugLvl(kTag, 2, " setObjectsList");
  ListFile out(fopen_utf(NeededObjectListfile.c_str(), "w"), &std::fclose);
  if (!out) {
    log.Debug(kTag, " failed to open the file = %s", NeededObjectListfile.c_str());
    return -1;
  }
  qx::ReadStream in(ObjectListFile);
  if (!in) {
    log.Debug(kTag, " failed to open the file = %s", ObjectListFile.c_str());
    return -1;
  }

  bool written = true;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == ';') {
      written = writeLine(out, line) && written;
      static const std::string kVersion = "database version:";
      const size_t v = line.find(kVersion);
      float number = 0;
      if (v != std::string::npos) oldServer = !(sscanf(line.c_str() + v + kVersion.size(), "%f", &number) == 1 &&
                                                number >= 9.0f);
      continue;
    }
    size_t at = 0;
    const char* keyword = findKeyword(line, at);
    if (!keyword) {
      log.Debug(kTag, " line = [%s]", line.c_str());
      log.Debug(kTag, " We dont undertand this line");
      continue;
    }
    const std::string type = keyword;
    if (LangInstallFlag == 1 && type == "PROCEDURAL LANGUAGE " && oldServer) {
      written = writeLine(out, line) && written;
      continue;
    }
    const std::string rest = line.substr(at + type.size());
    tocEntries.push_back(parseEntry(line, keyword, rest));
    const DBObject& entry = tocEntries.back();
    log.DebugLvl(kTag, 5, "Type = [%s], Name = [%s]", entry.type.c_str(), entry.name.c_str());

    for (const auto& wanted : ObjectsToRestore) {
      log.DebugLvl(kTag, 3, "ObjectsToRestore = [%s] [%s]", wanted.name.c_str(), wanted.schema.c_str());
      if (type == "FUNCTION " && namesObject(rest, wanted.schema, wanted.name, '(')) {
        log.Debug(kTag, "will shall try restore these objects = %s %s", entry.name.c_str(), line.c_str());
        written = writeLine(out, line) && written;
      }
      if (type == "SCHEMA " && wanted.name != "public" && namesObject(rest, entry.schema, wanted.name, ' ')) {
        const int present = schemaPresent(wanted.name);
        if (present < 0) return -1;
        if (present == 1) {
          log.Debug(kTag, "This SChema is present int he DB, so dont add this line");
        } else {
          log.Debug(kTag, "This SChema is not present int he DB, will shall try restore these objects = %s %s",
                    entry.name.c_str(), line.c_str());
          written = writeLine(out, line) && written;
        }
      }
      if (namesObject(rest, wanted.schema, wanted.name, ' ')) {
        log.Debug(kTag, "will shall try restore these objects = %s %s", entry.name.c_str(), line.c_str());
        written = writeLine(out, line) && written;
      }
    }
  }
  in.close();
  for (const auto& entry : tocEntries)
    log.DebugLvl(kTag, 5, "All the Objects Info in the ObjectList [%s] [%s] [%s] [%s]", entry.type.c_str(),
                 entry.schema.c_str(), entry.name.c_str(), entry.owner.c_str());
  for (const auto& wanted : ObjectsToRestore)
    log.DebugLvl(kTag, 3, "ObjectsToRestore = [%s] [%s] [%s]", wanted.name.c_str(), wanted.type.c_str(),
                 wanted.schema.c_str());
  const bool closed = std::fclose(out.release()) == 0;
  if (!written || !closed) {
    log.Error(kTag, "Cannot write %s", NeededObjectListfile.c_str());
    return -1;
  }
  ObjectsToRestore.clear();
  tocEntries.clear();
  return 0;
}
