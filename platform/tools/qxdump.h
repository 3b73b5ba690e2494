#pragma once
// The parts of qxdump (qxdump.cpp has its command line): what each form
// shows, and how names, modes and times are written for a person.
//
// Exit status of every form: 0 when all was shown and nothing is wrong, 1
// when a problem was reported or something could not be read, 2 for a bad
// command line (main's part).

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qx/archive_check.h"
#include "qx/journal.h"

namespace qxdump {

// A command line as qxdump.cpp reads it, whatever the order of its options:
// each option with its value, and the words that are no option, in order;
// what a form's run gets.
struct Words {
  std::map<std::string, std::string> values;  // option -> its value ("" for one that takes none)
  std::vector<std::string> operands;
  bool has(const char* option) const { return values.count(option) != 0; }
  const std::string& value(const char* option) const { return values.at(option); }
};

// Shown for a person (qxdump_text.cpp).
// A name as collect lines write it ('%', '|', carriage return and line feed
// as "%XX"), and besides every byte that would break the line or act on a
// terminal (other control characters, bytes that are not UTF-8 such as a
// Latin-1 byte, the Unicode line separators) as "%XX" too: one name, one
// line, and the collect-line decoder gives the name back.
std::string shownName(const std::string& name);
// Text that is not a name (record lines, journal values): the bytes that
// would break the line or act on a terminal as "%XX", the rest as it is.
std::string shownText(const std::string& text);
// "2023-11-14 22:13:20 UTC".
std::string utcTime(int64_t seconds);
// Permission bits in octal: "0644", "4755".
std::string octalMode(uint64_t mode);
// "file", "directory", "symlink", ...
const char* kindOfMode(uint64_t mode);
// "8.4 MB" (10^6 bytes).
std::string megabytes(uint64_t bytes);
// "1 item", "2 items": `count` with `one` or `many`.
std::string counted(uint64_t count, const char* one, const char* many);
// `count` per `seconds` as a rate is shown: whole from 10 on, with a
// tenth below ("0.3" for 1 in 3 seconds, not "0").
std::string perSecond(double count, double seconds);
// What the mark of a writer killed with an archive file open says: "its
// writer, pid N, was killed with it open: marked after its R whole records"
// and, when a record cut short was cut away, its bytes.
std::string killedWriterText(const qx::ArchiveFileStatus& status);

// What qxdump reads under the root (qxdump_store.cpp).
// Why this process may not read the platform root, judged as every program
// judges it (qx::platformRootRefusal: the same roots refused, with the same
// words, the command that closes one others may use among them), changing
// nothing: one not made yet is only judged at the folder it would be made
// in. "" when it may be read.
std::string rootRefusal();
// Opens `path` (a file, or a folder with `folder`) as the platform keeps it:
// every folder from the root on (from the folder that holds `path` for a
// name outside the root) and the entry itself opened without following a
// link or waiting on what stands there, and checked on its descriptor (an
// entry of another account is refused, naming it).
// Returns the descriptor, -EPERM with `why` saying what stands there
// instead, or another -errno (-ENOENT for a name that is not there).
int openStoreEntry(const std::string& path, bool folder, std::string& why);
// Why `path` may not be read as openStoreEntry judges it; "" when it may, or
// when it is not there.
std::string storeEntryRefusal(const std::string& path, bool folder);
// The first refusal of storeEntryRefusal among `files`; "" when none.
std::string storeFilesRefusal(const std::vector<std::string>& files);
// The catalog as a judgment read it: whether it could be read (a missing
// catalog is read, empty), and its entries.
struct CatalogRead {
  bool read = false;
  std::vector<qx::ArchiveCatalogEntry> entries;
  std::vector<qx::CatalogDamage> damage;  // its damaged lines, passed over
};
// Prints a "DAMAGE" line for each damaged line of the catalog at
// `catalogPath`; returns how many.
size_t reportCatalogDamage(const std::string& catalogPath, const std::vector<qx::CatalogDamage>& damage);
// The line that names archive file `archiveId` of job `jobId`, at `path`, as
// missing, with the command that lets the job go.
std::string missingFileText(uint32_t archiveId, uint64_t jobId, const std::string& path);
// The archive catalog at `catalogPath` and the archive files beside it that
// it names (those of job `jobId` only, when `oneJob`), as storeFilesRefusal
// judges them. The catalog is read once, through the descriptor judged;
// `read`, when not null, gets what was read (the job's entries alone when
// `oneJob`), for the form to use without reading it again.
std::string archiveFilesRefusal(const std::string& catalogPath, bool oneJob, uint64_t jobId,
                                CatalogRead* read = nullptr);
// A command line a person can paste as it is, from any folder: this
// program by its absolute path, preceded by QX_PLATFORM_ROOT=<the root's
// absolute path> when the root was given so, then `args`, each quoted for
// the shell where it needs it. With `program`, the program of that name
// beside this one instead.
std::string pasteableCommand(const std::vector<std::string>& args, const char* program = nullptr);
// The same of qxdrop, beside this program, letting job `job` go.
std::string qxdropCommand(const std::string& job);

// The forms.
// `root` and what it holds, to a few levels, walking only into the
// platform's own directories; then its archive files' health.
int listRoot(const std::string& root);
// The catalog file at `catalogPath` with the health of each archive file
// (the files beside it).
int dumpCatalog(const std::string& catalogPath);
// FILE: whatever `path` is (an archive or other framed file, a journal, a
// catalog, a platform root), or a refusal saying what it is. With
// `records`, every record of a framed file, buffers included.
int dumpPath(const std::string& path, bool records);
// --job: the job's outcome, the pending cause the job manager holds for its
// last run, and what it backed up; with `follow` not 0,
// first its progress while that process runs, once it is known to be the
// job on this root (said so while waited for; a process that is not is told
// and not followed).
// The job's failed and changed items are named with their reasons, at most
// kNamedItems of them unless `all`.
// `judged`, when not null, is the job's catalog as its judgment read it,
// used when there is nothing to follow (a followed job's catalog is read
// once it has ended).
int reportJob(uint64_t jobId, pid_t follow, bool all, const CatalogRead* judged = nullptr);
// The job's outcome in one word (succeeded, completed-with-errors, FAILED,
// running, unreported), as --job's first line tells it, and the time of
// its first journal record (0 when it has none). `lines` gets the journal
// as read for it, for the caller to read nothing again.
std::string jobOutcomeWord(uint64_t jobId, std::vector<qx::JournalLine>& lines, int64_t& started);
// How job `jobId` stands, for a tool that gives back what it holds: its
// outcome word (as jobOutcomeWord), the words --job's first line tells it
// in after the job's id ("FAILED: its processes ended without reporting
// its end"), and the items its last run's scan listed (0 when its journal
// names none).
struct JobEnd {
  std::string word, text;
  uint64_t listed = 0;
};
JobEnd jobEnd(uint64_t jobId);
// --jobs: every job of the root, one line each (qxdump_jobs.cpp).
int listJobs();
constexpr size_t kNamedItems = 20;
// --job JOB --gone: the items the job's scan listed that were gone when
// the job came to read them (listed in its collect files, no copy in its
// archive files, nothing at their names in the tree now), one a line as
// names are shown; 1, saying why, when that cannot be told.
int listGoneItems(uint64_t jobId);
// --verify: what the job archived against the tree at `directory`, each
// item judged by the copy --job counts it by.
int verifyJob(uint64_t jobId, const std::string& directory);

}  // namespace qxdump
