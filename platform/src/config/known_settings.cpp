/*
 * Checks the text of a settings file against a table of known names and tells the person, on
 * standard error and in the log, of each one it doesn't find. The file's name picks the table
 * entries that apply; if none does, nothing is read. The text is then walked line by line, each
 * section header choosing the entry that the lines below it are held against. An unknown name is
 * matched by edit distance to suggest a known one. A set shared by all calls and guarded by a
 * mutex keeps a repeated reading from repeating the message.
 */
#include "known_settings.h"

#include <errno.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "qx/event.h"
#include "qx/log.h"
#include "qx/strings.h"

namespace qx {

namespace {

// The settings of each section the platform reads, by the file's name.
struct KnownSection {
  const char* file;     // the file's name ("platform.ini"), or its start ("app_")
  const char* section;
  std::vector<const char*> names;  // empty: any name (a list, as [Content] Path lines)
};

// Section and setting names are compared exactly, case included, so "clientname" in [Platform] is
// reported, with ClientName as the suggestion.
const KnownSection kKnown[] = {
    {"platform.ini", "Platform",
     {"AgentTypes", "BaseHomeDirectory", "ClientId", "ClientName", "HivemarkGUID", "HivemarkId", "HivemarkNumber",
      "HostName", "IndexCacheDirectory", "IndexLogsCacheDirectory", "InstallDirectory", "JobResultsDirectory",
      "LogFilesDirectory", "LogLevel", "ManagementClientName", "ManagementHost", "PhysicalMachine", "PlatformType",
      "RemoteCommandProgram", "StubCacheRoot"}},
    {"app_", "Application",
     {"HivemarkId", "AppType", "ClientName", "InstanceId", "IndexingV2", "EnableArchiveProperties"}},
    {"app_", "Subclient",
     {"Id", "Name", "GUID", "SetATime", "BackupOnlyArchivingFiles", "ReadBufferSizeInKB", "UseBlockLevelBackup",
      "DMRuleFlag", "SRMDataCollectionOptions", "OnDemand", "DataBackupStreams", "HonorArchiverAgentRetention",
      "SnapEngine", "EnableSnapBackups", "DefaultSubclient", "CommandLineSubclient", "VolumeSnapshot", "ClusterType",
      "BkpRefTime", "FSSubclient", "CollectMetadata"}},
    {"app_", "BackupSet", {"Name", "SingleInstanceSilo", "OnDemand", "ArchivingEnabled"}},
    {"app_", "Content", {"Path"}},
};

std::string trimmed(const std::string& text) {
  // The carriage return is here so that lines ending in CR LF give the same names as lines ending
  // in LF.
  const char* blanks = " \t\r";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string lowered(std::string text) {
  // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// The edits (a letter put in, taken out or changed) from `a` to `b`.
size_t distance(const std::string& a, const std::string& b) {
  // One row of the edit-distance table is kept and overwritten: before pass i, row[j] holds the
  // edits from the first i-1 letters of a to the first j letters of b.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, since the next column needs it as its diagonal.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known name `name` is most like (letters' case aside, a few edits at
// most); "" when none is.
std::string likeliest(const std::string& name, const std::vector<const char*>& known) {
  std::string best;
  // One more than the edits allowed, as the test below is strict. ReadBufferSizeKB has 16 letters,
  // so 4 edits are allowed and ReadBufferSizeInKB, 2 away, is found; a 4-letter name is allowed 2.
  size_t fewest = std::max<size_t>(2, name.size() / 4) + 1;
  for (const char* candidate : known) {
    const size_t edits = distance(lowered(name), lowered(candidate));
    // On a tie the candidate listed first stays.
    if (edits < fewest) {
      fewest = edits;
      best = candidate;
    }
  }
  return best;
}

}  // namespace

void nameUnknownSettings(const std::string& path, const std::string& text) {
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole path is the file's name.
  const std::string file = path.substr(path.rfind('/') + 1);
  std::vector<const KnownSection*> sections;
  // An entry ending in '_' matches as a prefix and also needs the ".ini" ending, as app_12.ini
  // does; other entries must match the whole name.
  for (const KnownSection& known : kKnown)
    if (file == known.file || (known.file[std::char_traits<char>::length(known.file) - 1] == '_' &&
                               file.compare(0, std::char_traits<char>::length(known.file), known.file) == 0 &&
                               file.size() > 4 && file.compare(file.size() - 4, 4, ".ini") == 0))
      sections.push_back(&known);
  if (sections.empty()) return;
  static std::mutex lock;
  static std::set<std::tuple<std::string, std::string, std::string>> named;
  const KnownSection* in = nullptr;  // the section the lines are in, when known
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = trimmed(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.rfind(']');
      if (close == std::string::npos || close == 0) continue;
      const std::string section = trimmed(line.substr(1, close - 1));
      in = nullptr;
      // A section outside the table leaves this null, and its lines are skipped.
      for (const KnownSection* known : sections)
        if (section == known->section) in = known;
      continue;
    }
    const size_t equals = line.find('=');
    if (in == nullptr || equals == std::string::npos) continue;
    const std::string name = trimmed(line.substr(0, equals));
    if (name.empty() ||
        std::find_if(in->names.begin(), in->names.end(), [&name](const char* known) { return name == known; }) !=
            in->names.end())
      continue;
    {
      // Held just for the set, so that no thread waits for another's log or terminal output. The
      // path is part of the key: the same name in two files is told twice.
      std::lock_guard<std::mutex> held(lock);
      if (!named.emplace(path, in->section, name).second) continue;
    }
    const std::string like = likeliest(name, in->names);
    const std::string said = name + " in [" + in->section + "] of " + path +
                             " is not a setting the platform knows: it is not used" +
                             (like.empty() ? std::string() : " (did you mean " + like + "?)");
    // Passed as an argument to "%s", since a name from the file may hold percent signs.
    QX_LOG(0, EvDebug::getJobId(), "%s", said.c_str());
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, escapeForTerminal(said).c_str());
    fflush(stderr);
  }
}

}  // namespace qx
