// qxdump: shows a person what the local platform holds.
//   qxdump                 what the platform root holds, with what each
//                          known entry is, and whether its archive files
//                          are whole
//   qxdump FILE            an archive file item by item (kind, mode, owner,
//                          time, name; size, holes, end) with its control
//                          records, violations and whether it is whole for
//                          its catalog line; the records of an index file;
//                          the lines of a journal; a catalog; a platform root
//   qxdump --records FILE  every record of a framed file, buffers included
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

const char kUsage[] =
    "usage: qxdump                          what the platform root holds\n"
    "       qxdump [--records] FILE         an archive file, journal, catalog or platform root\n"
    "       qxdump --catalog                the archive files of every job\n"
    "       qxdump --jobs                   every job: id, start, tree, outcome, items, bytes\n"
    "       qxdump --job JOB [--follow PID] a job's outcome, what it backed up, its first 20 failed items\n"
    "       qxdump --job JOB --all          the same with all its failed items\n"
    "       qxdump --job JOB --gone         the items that were gone when the job came to read them\n"
    "       qxdump --verify JOB DIR         what job JOB archived, compared with the tree at DIR\n"
    "       qxdump --help                   this usage\n";

// A whole number from `least` to `most`, in decimal digits only.
bool wholeNumber(const std::string& text, uint64_t least, uint64_t most, uint64_t& value) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  value = strtoull(text.c_str(), nullptr, 10);
  return errno == 0 && value >= least && value <= most;
}

int badCommandLine(const std::string& why) {
  fprintf(stderr, "qxdump: %s\n%s", why.c_str(), kUsage);
  return 2;
}

bool isOption(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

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

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto allArchiveFiles = [] { return qxdump::archiveFilesRefusal(qx::archiveCatalogPath(), false, 0); };
  if (args.empty()) return rootRefused(allArchiveFiles) ? 1 : qxdump::listRoot(qx::platformRoot());
  const std::string& form = args[0];
  // Every word after what a form takes is a mistake, not something to ignore.
  auto takes = [&args](size_t words) -> std::string {
    if (args.size() < words) return "too few words for " + escapeForTerminal(args[0]);
    if (args.size() > words)
      return "unexpected '" + escapeForTerminal(args[words]) + "' after " + escapeForTerminal(args[0]);
    return std::string();
  };
  uint64_t jobId = 0;
  auto job = [&jobId](const std::string& text) -> std::string {
    // Job ids start at 0, as the host program takes them.
    if (wholeNumber(text, 0, UINT64_MAX, jobId)) return std::string();
    return "a job is a whole number from 0, not '" + escapeForTerminal(text) + "'";
  };

  if (form == "--help" || form == "-h") {
    if (args.size() != 1) return badCommandLine(takes(1));
    fputs(kUsage, stdout);
    fputs(qx::platformRootUsage().c_str(), stdout);
    return 0;
  }
  if (form == "--catalog") {
    const std::string wrong = takes(1);
    if (!wrong.empty()) return badCommandLine(wrong);
    return rootRefused(allArchiveFiles) ? 1 : qxdump::dumpCatalog(qx::archiveCatalogPath());
  }
  if (form == "--jobs") {
    const std::string wrong = takes(1);
    if (!wrong.empty()) return badCommandLine(wrong);
    return rootRefused(allArchiveFiles) ? 1 : qxdump::listJobs();
  }
  if (form == "--verify") {
    std::string wrong = takes(3);
    if (wrong.empty()) wrong = job(args[1]);
    if (!wrong.empty()) return badCommandLine(wrong);
    return rootRefused([jobId] { return jobRefusal(jobId); }) ? 1 : qxdump::verifyJob(jobId, args[2]);
  }
  if (form == "--job") {
    const bool follow = args.size() >= 3 && args[2] == "--follow";
    const bool all = args.size() >= 3 && args[2] == "--all";
    const bool gone = args.size() >= 3 && args[2] == "--gone";
    std::string wrong = takes(follow ? 4 : all || gone ? 3 : 2);
    if (wrong.empty()) wrong = job(args[1]);
    uint64_t pid = 0;
    if (wrong.empty() && follow && !wholeNumber(args[3], 1, INT32_MAX, pid))
      wrong = "--follow takes a process id, not '" + escapeForTerminal(args[3]) + "'";
    if (!wrong.empty()) return badCommandLine(wrong);
    // What the job's report reads beside its journal and archive files (its
    // results, its failures file, the log) is judged where it is read.
    qxdump::CatalogRead catalog;
    if (rootRefused([jobId, &catalog] { return jobRefusal(jobId, &catalog); })) return 1;
    return gone ? qxdump::listGoneItems(jobId) : qxdump::reportJob(jobId, static_cast<pid_t>(pid), all, &catalog);
  }
  if (form == "--records") {
    std::string wrong = takes(2);
    if (wrong.empty() && isOption(args[1]))
      wrong = "--records takes a file, not the option " + escapeForTerminal(args[1]);
    return wrong.empty() ? qxdump::dumpPath(args[1], true) : badCommandLine(wrong);
  }
  if (isOption(form)) return badCommandLine("unknown option " + escapeForTerminal(form));
  const std::string wrong = takes(1);
  return wrong.empty() ? qxdump::dumpPath(form, false) : badCommandLine(wrong);
}
