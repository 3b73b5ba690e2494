// Index look-ups, downloads of index files, index control files and the
// browse client, answered from files under <root>/index/.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/algorithm/string/trim.hpp>

#include <fstream>

#include "core/record_line.h"
#include "index_records.h"
#include "qx/files.h"
#include "qx/index.h"
#include "qx/platform.h"
#include "qx/read_stream.h"

// Forgets the items loaded for an earlier application, so that the next path look-up reads the
// file for the new id. A refusal leaves the previous setup usable.
int FetchIndexInfo::init(const std::string& server, int hivemarkId, int appId, int /*value*/,
                         int appType) {
  if (qx::knob::refuses("FetchIndexInfo::init")) return -1;
  m_server = server;
  m_hivemarkId = hivemarkId;
  m_appId = appId;
  m_appType = appType;
  m_items.clear();
  m_itemsLoaded = false;
  m_initialized = true;
  return 0;
}

int FetchIndexInfo::initBCDIndexBySubclient(int hivemarkId, int appId, int, int) {
  return init(std::string(), hivemarkId, appId, 0, 0);
}

// The answer is the content of the one lookup.out file, whatever the query asks. The query's
// arguments only go into the record.
int FetchIndexInfo::lookup(const std::string& input, const std::string& output,
                           const std::string& columns, const std::string& separator1,
                           const std::string& separator2, unsigned long flags,
                           const std::string& filter, int /*reserved*/) {
  if (!m_initialized || qx::knob::refuses("FetchIndexInfo::lookup")) return -1;
  std::string answer;
  qx::readFile(qx::rootPath("index/lookup.out"), answer);  // no answer: nothing found
  // Comes before the record is appended, so a return of -1 can still leave a new output file. With
  // nothing found, the output becomes an empty file.
  if (qx::replaceFile(output, answer) != 0) return -1;
  std::string t;
  qx::appendIndexLine(t, "server", m_server);
  qx::appendIndexLine(t, "hivemarkId", m_hivemarkId);
  qx::appendIndexLine(t, "appId", m_appId);
  qx::appendIndexLine(t, "appType", m_appType);
  qx::appendIndexLine(t, "initFlags", m_initFlags);
  qx::appendIndexLine(t, "input", input);
  qx::appendIndexLine(t, "output", output);
  qx::appendIndexLine(t, "columns", columns);
  qx::appendIndexLine(t, "separator1", separator1);
  qx::appendIndexLine(t, "separator2", separator2);
  qx::appendIndexLine(t, "flags", flags);
  qx::appendIndexLine(t, "filter", filter);
  return qx::index_detail::appendUnattachedRecord(qx::QX_IDX_LOOKUP, t) == 0 ? 0 : -1;
}

namespace {

// Written in the form parseItem reads back, so the two must change together. An item's metadata
// becomes one "meta" argument per entry, holding id, colon and value.
std::string itemLine(const FInfoRespItem& item) {
  qx::detail::RecordArgs args = {{"path", item.path},
                                 {"afile", std::to_string(item.afile)},
                                 {"agroup", std::to_string(item.agroup)},
                                 {"mtime", std::to_string(item.mtime)},
                                 {"offset", std::to_string(item.offset)}};
  for (const FInfoRespItem::MetaData& m : item.metadata)
    args.emplace_back("meta", std::to_string(m.id) + ":" + m.value);
  return "item" + qx::detail::formatRecordArgs(args) + "\n";
}

bool readNumber(const std::string& text, unsigned long long& out) {
  // A minus sign has to be refused by hand, because strtoull accepts it and turns -1 into the
  // largest value.
  if (text.empty() || text[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 follows the C prefixes: "0x10" reads as 16 and "010" as 8.
  out = strtoull(text.c_str(), &end, 0);
  return errno == 0 && *end == '\0';
}

// One line of an items file; false when it is not an item.
bool parseItem(const std::string& line, FInfoRespItem& item) {
  std::vector<std::string> fields = qx::detail::splitTabs(line);
  qx::detail::RecordArgs args;
  if (fields[0] != "item" || !qx::detail::parseRecordArgs(fields, 1, args)) return false;
  for (const auto& a : args) {
    unsigned long long n = 0;
    if (a.first == "path") {
      item.path = a.second;
    } else if (a.first == "meta") {
      // Split at the first colon only, so the value may contain more of them: "5:a:b" gives id 5
      // and value "a:b".
      size_t colon = a.second.find(':');
      if (colon == std::string::npos || !readNumber(a.second.substr(0, colon), n)) return false;
      FInfoRespItem::MetaData m;
      m.id = static_cast<uint32_t>(n);
      m.value = a.second.substr(colon + 1);
      item.metadata.push_back(m);
    } else {
      // Any other argument must be a number, even one with an unknown name, or the whole line is
      // rejected. Unknown names with a number are ignored.
      if (!readNumber(a.second, n)) return false;
      if (a.first == "afile") item.afile = static_cast<uint32_t>(n);
      else if (a.first == "agroup") item.agroup = static_cast<uint32_t>(n);
      else if (a.first == "mtime") item.mtime = static_cast<uint32_t>(n);
      else if (a.first == "offset") item.offset = n;
    }
  }
  return true;
}

}  // namespace

namespace qx {

std::string indexItemsPath(unsigned long appId) { return rootPath("index/items/" + std::to_string(appId)); }

// Replaces the application's whole list instead of adding to it, and an empty list produces an
// empty file. A FetchIndexInfo that has already loaded its items does not see the change until it
// is initialized again.
int writeIndexItems(unsigned long appId, const std::list<FInfoRespItem>& items) {
  int rc = makeDirs(rootPath("index/items"));
  if (rc != 0) return rc;
  std::string text;
  for (const FInfoRespItem& item : items) text += itemLine(item);
  return replaceFile(indexItemsPath(appId), text);
}

}  // namespace qx

// Reads the items file once per init. A file that cannot be opened counts as an empty list and is
// remembered as loaded.
bool FetchIndexInfo::loadItems() {
  if (m_itemsLoaded) return true;
  qx::ReadStream in(qx::indexItemsPath(static_cast<unsigned long>(m_appId)));
  if (in) {
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      FInfoRespItem item;
      if (!parseItem(line, item)) {
        // Drops the items read so far. The loaded flag is still false, so the next look-up reads
        // the file again and would otherwise add them a second time.
        m_items.clear();
        return false;
      }
      m_items.push_back(std::move(item));
    }
  }
  m_itemsLoaded = true;
  return true;
}

// Three results: 0 when found, 1 when the path is not listed, -1 when the call is not possible or
// the items file is malformed. If a path is listed twice, the first entry wins.
int FetchIndexInfo::lookup(const std::string& path, FInfoRespItem& item) {
  if (!m_initialized || qx::knob::refuses("FetchIndexInfo::lookup")) return -1;
  if (!loadItems()) return -1;
  for (const FInfoRespItem& candidate : m_items)
    if (candidate.path == path) {
      item = candidate;
      return 0;
    }
  return 1;
}

// Copies those files of the job's folder whose names match at least one pattern, then records the
// request with the names copied. Server, value, selector and flags do not influence the choice;
// they are only recorded.
int GetIndexFiles(const std::string& server, int hivemarkId, int appId, unsigned value,
                  long long jobId, unsigned selector, unsigned flags, const std::string& directory,
                  const std::list<std::string>& patterns, void* /*reserved*/) {
  if (qx::knob::refuses("GetIndexFiles")) return -1;
  struct stat st;
  // The target directory must already exist; it is not created here.
  if (stat_utf(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  std::string source = qx::rootPath("index/files/" + std::to_string(jobId));
  std::vector<std::string> names;
  // A job folder that cannot be opened yields no names, and the call still succeeds with nothing
  // copied.
  if (DIR* d = opendir_utf(source.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      for (const std::string& p : patterns)
        if (fnmatch(p.c_str(), name.c_str(), 0) == 0) {
          names.push_back(name);
          // Stops at the first match, so a name that fits two patterns is copied and listed once.
          break;
        }
    }
    closedir(d);
  }
  std::string copied;
  for (const std::string& name : names) {
    std::string contents;
    if (!qx::readFile(source + "/" + name, contents)) continue;  // a subdirectory
    // A failure here ends the call without a record, and files copied before it stay in the target
    // directory.
    if (qx::replaceFile(directory + "/" + name, contents) != 0) return -1;
    copied += (copied.empty() ? "" : ",") + name;
  }
  std::string t, list;
  for (const std::string& p : patterns) list += (list.empty() ? "" : ",") + p;
  qx::appendIndexLine(t, "server", server);
  qx::appendIndexLine(t, "hivemarkId", hivemarkId);
  qx::appendIndexLine(t, "appId", appId);
  qx::appendIndexLine(t, "value", value);
  qx::appendIndexLine(t, "jobId", jobId);
  qx::appendIndexLine(t, "selector", selector);
  qx::appendIndexLine(t, "flags", flags);
  qx::appendIndexLine(t, "directory", directory);
  qx::appendIndexLine(t, "patterns", list);
  qx::appendIndexLine(t, "copied", copied);
  return qx::index_detail::appendUnattachedRecord(qx::QX_IDX_GET_INDEX_FILES, t) == 0 ? 0 : -1;
}

// Returns -1 when the Control file cannot be read and -2 when a line is neither blank, a comment
// nor a name=value pair. In both cases no values remain, not even those of an earlier check.
int TCtrlFile::checkIndex(const std::string& directory) {
  m_values.clear();
  std::string text;
  if (!qx::readFile(directory + "/Control", text)) return -1;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its newline. It then ends at the end of the text, and the next start
    // lies beyond it, which ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string l = boost::algorithm::trim_copy(text.substr(start, end - start));
    start = end + 1;
    if (l.empty() || l[0] == '#') continue;
    size_t eq = l.find('=');
    if (eq == std::string::npos) {
      m_values.clear();
      return -2;
    }
    // Split at the first equals sign and trimmed on both sides, so "imageMode = 2" is stored as
    // imageMode and 2, and a value may itself contain an equals sign.
    m_values.emplace_back(boost::algorithm::trim_copy(l.substr(0, eq)),
                          boost::algorithm::trim_copy(l.substr(eq + 1)));
  }
  return 0;
}

// The first entry of a name counts. A missing name and an empty value both give an empty string.
std::string TCtrlFile::value(const std::string& name) const {
  for (const auto& v : m_values)
    if (v.first == name) return v.second;
  return std::string();
}

int TIdxCtrlFile::getImageMode() const {
  std::string v = value("imageMode");
  if (v.empty()) return -1;
  errno = 0;
  char* end = nullptr;
  long n = strtol(v.c_str(), &end, 10);
  // Refuses trailing text such as "2x" and numbers that would not fit an int once cast. Since -1
  // is also accepted as a value, a caller cannot tell it from a missing or malformed setting.
  if (errno != 0 || *end != '\0' || n < -1 || n > 0x7FFFFFFF) return -1;
  return static_cast<int>(n);
}

// The request is recorded before anything is stored, so a failure keeps the earlier request and
// callback. Only the callback pointer is stored, not the object behind it.
int IdxBrowseClient::Initialize(const CNMessageBase& request, IdxBrowseClientResp* callback,
                                int /*timeout*/, void*, void*) {
  if (qx::knob::countedRefuses("IdxBrowseClient::Initialize")) return -1;
  if (qx::index_detail::appendUnattachedRecord(qx::QX_IDX_BROWSE_INIT, request.serialize()) != 0) return -1;
  m_request = request;
  m_callback = callback;
  m_initialized = true;
  return 0;
}

// The path asked for is only recorded, as an empty string when request is null. The reply is the
// content of browse.xml, the same for any path.
int IdxBrowseClient::Browse(IdxBrowseClientReq* request, CNMessageBase& responses) {
  if (!m_initialized || qx::knob::countedRefuses("IdxBrowseClient::Browse")) return -1;
  std::string t;
  qx::appendIndexLine(t, "path", request != nullptr ? request->m_path : std::string());
  if (qx::index_detail::appendUnattachedRecord(qx::QX_IDX_BROWSE, t) != 0) return -1;
  std::string path = qx::rootPath("index/browse.xml");
  struct stat st;
  // No browse.xml means nothing to report: the call succeeds and responses is left as the caller
  // passed it.
  if (stat_utf(path.c_str(), &st) != 0) return 0;
  return responses.readXmlFromFile(path) == 0 ? 0 : -1;
}
