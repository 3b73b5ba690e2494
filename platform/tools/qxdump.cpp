// qxdump: shows a person what the local platform holds.
//   qxdump                 what the platform root holds, with what each
//                          known entry is, and whether its archive files
//                          are whole
//   qxdump FILE            an archive file item by item (kind, mode, owner,
//                          time, name; size, holes, end) with its control
//                          records, violations and whether it is whole for
//                          its catalog line; the records of an index file;
//                          the lines of a journal; a catalog; a platform root
//   qxdump --records FILE  every record of a framed file, buffers included;
//                          any other file as without --records
//   qxdump --catalog       the catalog of archive files, each checked
//   qxdump --jobs          every job: id, start, tree, outcome, items, bytes
//   qxdump --verify JOB DIR
//                          compares what job JOB archived with the tree at
//                          DIR: every entry one item, with its name, type,
//                          mode, owner, group, size, modification time,
//                          link target, contents and holes
//   qxdump --job JOB [--follow PID | --all]
//                          the job's outcome and cause, items and bytes backed up
//                          (each item once), failed and unfinished items,
//                          every copy sent, time, throughput and archive
//                          files; with --follow, first its progress while
//                          process PID, the job's parent or single process
//                          on this root, runs; its failed and changed items
//                          with their reasons, the first 20 (all with --all)
//   qxdump --job JOB --gone
//                          the items the job's scan listed that were gone
//                          when the job came to read them, one a line
//   qxdump --help          this usage, and the platform root it uses
// Options come in any order; each form is one line of the table kForms.
// Files are read as streams, once, in the memory of their largest record:
// item data is counted, never kept, and holes are listed by length.
// Exit status: 0 when all was shown and nothing is wrong; 1 when a problem
// was reported (damage, a violation, a malformed item or line, a difference
// from the tree, a job that did not succeed) or a file cannot be read or is
// none of the above, or the platform root is of another account (for the
// forms that read it); 2 for a bad command line.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qx/archive.h"
#include "qx/jobmgr.h"
#include "qx/journal.h"
#include "qx/platform.h"
#include "qx/strings.h"
#include "qxdump.h"

namespace {

using qxdump::Words;

// An option of a form: its name and what its value is, or nullptr when it
// takes none.
struct Option {
  const char* name;
  const char* value;
};

// A form of the command line: the options it takes, all of them and no
// other, in any order; the word it takes besides, if any; its line of the
// usage; and what runs it (a form of a file of its own declares its run in
// qxdump.h). A new form is one more line of kForms.
struct Form {
  std::vector<Option> options;
  const char* operand;  // "FILE", "DIR"; nullptr for none
  const char* usage;
  int (*run)(const Words&);
};

int showRoot(const Words&);
int showFile(const Words&);
int showRecords(const Words&);
int showHelp(const Words&);
int showCatalog(const Words&);
int showJobs(const Words&);
int verify(const Words&);
int showJob(const Words&);

const Form kForms[] = {
    {{}, nullptr, "qxdump                          what the platform root holds", showRoot},
    {{}, "FILE", "qxdump FILE                     an archive file, journal, catalog or platform root", showFile},
    {{{"--records", "FILE"}}, nullptr,
     "qxdump --records FILE           the same, with every record of an archive or index file", showRecords},
    {{{"--catalog", nullptr}}, nullptr, "qxdump --catalog                the archive files of every job", showCatalog},
    {{{"--jobs", nullptr}}, nullptr, "qxdump --jobs                   every job: id, start, tree, outcome, items, bytes", showJobs},
    {{{"--job", "JOB"}}, nullptr,
     "qxdump --job JOB                a job's outcome, what it backed up, its first 20 failed items", showJob},
    {{{"--job", "JOB"}, {"--follow", "PID"}}, nullptr,
     "qxdump --job JOB --follow PID   the same, after its progress while process PID runs", showJob},
    {{{"--job", "JOB"}, {"--all", nullptr}}, nullptr,
     "qxdump --job JOB --all          the same with all its failed items", showJob},
    {{{"--job", "JOB"}, {"--gone", nullptr}}, nullptr,
     "qxdump --job JOB --gone         the items that were gone when the job came to read them", showJob},
    {{{"--verify", "JOB"}}, "DIR", "qxdump --verify JOB DIR         what job JOB archived, compared with the tree at DIR",
     verify},
    {{{"--help", nullptr}}, nullptr, "qxdump --help                   this usage", showHelp},
};

std::string usage() {
  std::string text;
  for (const Form& form : kForms) text += std::string(text.empty() ? "usage: " : "       ") + form.usage + "\n";
  return text;
}

// The option `name` as the forms take it; nullptr when none does.
const Option* optionNamed(const std::string& name) {
  for (const Form& form : kForms)
    for (const Option& option : form.options)
      if (name == option.name) return &option;
  return nullptr;
}

// A whole number from `least` to `most`, in decimal digits only.
bool wholeNumber(const std::string& text, uint64_t least, uint64_t most, uint64_t& value) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  value = strtoull(text.c_str(), nullptr, 10);
  return errno == 0 && value >= least && value <= most;
}

int badCommandLine(const std::string& why) {
  fprintf(stderr, "qxdump: %s\n%s", why.c_str(), usage().c_str());
  return 2;
}

bool isOption(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// The words of `args` read into `words`, and the form they make; nullptr
// with `wrong` saying why when they make none.
const Form* formOf(const std::vector<std::string>& args, Words& words, std::string& wrong) {
  std::vector<size_t> at;  // where each operand stands in `args`
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string name = args[i] == "-h" ? std::string("--help") : args[i];
    if (!isOption(name)) {
      words.operands.push_back(name);
      at.push_back(i);
      continue;
    }
    const Option* option = optionNamed(name);
    if (option == nullptr) {
      wrong = "unknown option " + escapeForTerminal(name);
      return nullptr;
    }
    if (words.has(option->name)) {
      wrong = std::string(option->name) + " is given twice";
      return nullptr;
    }
    std::string value;
    if (option->value != nullptr) {
      if (i + 1 == args.size()) {
        wrong = std::string("too few words for ") + option->name + ": it takes " + option->value;
        return nullptr;
      }
      value = args[++i];
    }
    words.values[option->name] = value;
  }
  // The form with these options, all of them and no other.
  for (const Form& form : kForms) {
    if (form.options.size() != words.values.size()) continue;
    bool same = true;
    for (const Option& option : form.options) same = same && words.has(option.name);
    if (!same) continue;
    const size_t operands = form.operand == nullptr ? 0 : 1;
    if (words.operands.size() > operands) {
      const size_t extra = at[operands];
      wrong = "unexpected '" + escapeForTerminal(args[extra]) + "'" +
              (extra == 0 ? std::string() : " after " + escapeForTerminal(args[extra - 1]));
      continue;  // a form of the same options may take it (FILE)
    }
    if (words.operands.size() < operands) {
      wrong = std::string("too few words for ") + form.options.front().name + ": it takes " + form.options.front().value +
              " and " + form.operand;
      return nullptr;
    }
    wrong.clear();
    return &form;
  }
  if (!wrong.empty()) return nullptr;
  // Options no form takes together: what one of them needs besides, or
  // that they do not go together.
  std::string given;
  for (const auto& option : words.values) given += (given.empty() ? "" : ", ") + option.first;
  for (const Form& form : kForms) {
    std::string missing;
    size_t found = 0;
    for (const Option& option : form.options) {
      if (words.has(option.name))
        ++found;
      else
        missing += std::string(missing.empty() ? "" : " ") + option.name + (option.value ? std::string(" ") + option.value : "");
    }
    if (found == words.values.size()) {
      wrong = given + " needs " + missing;
      return nullptr;
    }
  }
  wrong = given + " do not go together";
  return nullptr;
}

// Whether the platform root may not be read, as every program judges it,
// or what the form reads there (`refusal` of the store's entries) is not
// what the platform keeps; says why. Judged before anything there is
// opened.
bool rootRefused(const std::function<std::string()>& refusal = nullptr) {
  std::string refused = qxdump::rootRefusal();
  if (refused.empty() && refusal) refused = refusal();
  if (refused.empty()) return false;
  fprintf(stderr, "qxdump: %s\n", escapeForTerminal(refused).c_str());
  return true;
}

// What --job and --verify read of job `jobId`: its archive files, its
// journal and its results (every hivemark's).
// `read`, when not null, gets the job's catalog as it was read.
std::string jobRefusal(uint64_t jobId, qxdump::CatalogRead* read = nullptr) {
  std::string why = qxdump::archiveFilesRefusal(qx::archiveCatalogPath(), true, jobId, read);
  if (why.empty()) why = qxdump::storeEntryRefusal(qx::jobDirectory(jobId) + "/journal", false);
  const std::string top = qx::jobResultsHivemarksDirectory();
  if (why.empty()) why = qxdump::storeEntryRefusal(top, true);
  std::vector<std::string> hivemarks;
  if (why.empty()) qx::listDirectory(top, hivemarks);
  for (const std::string& hivemark : hivemarks) {
    if (!why.empty()) break;
    if (hivemark.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string results = top + "/" + hivemark + "/0/" + std::to_string(jobId);
    why = qxdump::storeEntryRefusal(results, true);
    std::vector<std::string> names, files;
    if (why.empty()) qx::listDirectory(results, names);
    for (const std::string& name : names) files.push_back(results + "/" + name);
    if (why.empty()) why = qxdump::storeFilesRefusal(files);
  }
  return why;
}

// The forms' runs: each judges the root, and what it reads there, before
// anything there is opened.
std::string allArchiveFiles() { return qxdump::archiveFilesRefusal(qx::archiveCatalogPath(), false, 0); }

int showRoot(const Words&) { return rootRefused(allArchiveFiles) ? 1 : qxdump::listRoot(qx::platformRoot()); }

int showFile(const Words& words) { return qxdump::dumpPath(words.operands[0], false); }

int showRecords(const Words& words) {
  const std::string& file = words.value("--records");
  if (isOption(file)) return badCommandLine("--records takes a file, not the option " + escapeForTerminal(file));
  return qxdump::dumpPath(file, true);
}

int showHelp(const Words&) {
  fputs(usage().c_str(), stdout);
  fputs(qx::platformRootUsage().c_str(), stdout);
  return 0;
}

int showCatalog(const Words&) {
  return rootRefused(allArchiveFiles) ? 1 : qxdump::dumpCatalog(qx::archiveCatalogPath());
}

int showJobs(const Words&) { return rootRefused(allArchiveFiles) ? 1 : qxdump::listJobs(); }

// The job the option `option` names; false, having said why, when it names none.
bool jobOf(const Words& words, const char* option, uint64_t& jobId) {
  // Job ids start at 0, as the host program takes them.
  if (wholeNumber(words.value(option), 0, UINT64_MAX, jobId)) return true;
  badCommandLine("a job is a whole number from 0, not '" + escapeForTerminal(words.value(option)) + "'");
  return false;
}

int verify(const Words& words) {
  uint64_t jobId = 0;
  if (!jobOf(words, "--verify", jobId)) return 2;
  return rootRefused([jobId] { return jobRefusal(jobId); }) ? 1 : qxdump::verifyJob(jobId, words.operands[0]);
}

int showJob(const Words& words) {
  uint64_t jobId = 0, pid = 0;
  if (!jobOf(words, "--job", jobId)) return 2;
  if (words.has("--follow") && !wholeNumber(words.value("--follow"), 1, INT32_MAX, pid))
    return badCommandLine("--follow takes a process id, not '" + escapeForTerminal(words.value("--follow")) + "'");
  // What the job's report reads beside its journal and archive files (its
  // results, its failures file, the log) is judged where it is read.
  qxdump::CatalogRead catalog;
  if (rootRefused([jobId, &catalog] { return jobRefusal(jobId, &catalog); })) return 1;
  if (words.has("--gone")) return qxdump::listGoneItems(jobId);
  return qxdump::reportJob(jobId, static_cast<pid_t>(pid), words.has("--all"), &catalog);
}

}  // namespace

int main(int argc, char** argv) {
  Words words;
  std::string wrong;
  const Form* form = formOf(std::vector<std::string>(argv + 1, argv + argc), words, wrong);
  return form == nullptr ? badCommandLine(wrong) : form->run(words);
}
