// qxdump --job and --verify: a job's outcome and what it backed up, read
// from its journal and its archive files, and what it archived compared
// with a tree.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "qx/archive.h"
#include "qx/archive_check.h"
#include "qx/files.h"
#include "qx/job_run.h"
#include "qx/jobmgr.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "qx/name_trust.h"
#include "qx/pending_cause_text.h"
#include "qx/platform.h"
#include "qx/store_door.h"
#include "qx/strings.h"
#include "qx/tree_compare.h"
#include "qxdump.h"

namespace qxdump {

namespace {

// What a job's journal says of its last run (a run begins where the parent,
// or the single process, checks in; a restart is a run of its own).
struct PendingCause {
  int pid = 0;
  std::string code;                // as journaled: "0x600000B"
  std::vector<std::string> texts;  // its arguments, in order
};

struct JobRuns {
  int runs = 0;
  long long first = 0, last = 0;  // times of the last run's first and last records
  uint64_t items = 0, bytes = 0;  // written by the last run's streams
  uint64_t failedFiles = 0, failedFolders = 0;
  uint64_t listed = 0;            // the items the last run's scan listed, as its parent counted them
  std::string status, restart;    // of the last run's completion
  std::vector<int> pids;          // the last run's processes, in the order they first wrote
  std::string completedCause;     // the pending cause its completion gave ("" for none)
  // The pending causes the last run set, in order (the job manager holds the
  // last one); calls refused are not among them.
  std::vector<PendingCause> causes;
  // For a last run without its end: what of it may still report it ("" when
  // nothing does: it failed). Set by settledRuns.
  std::string live;
};

bool startsRun(const qx::JournalLine& line) {
  return line.call == "checkIn" && line.arg("name").compare(0, 12, "merrowChild_") != 0;
}

JobRuns readRuns(const std::vector<qx::JournalLine>& lines) {
  JobRuns runs;
  // Each stream's archive client reports its own running totals.
  std::map<std::pair<int, std::string>, std::pair<uint64_t, uint64_t>> streams;
  int starts = 0;
  for (const qx::JournalLine& line : lines) {
    // Lines before the first check-in belong to the first run.
    if (startsRun(line) && starts++ > 0) {
      runs = JobRuns();
      streams.clear();
    }
    if (runs.first == 0) runs.first = line.time;
    if (std::find(runs.pids.begin(), runs.pids.end(), line.pid) == runs.pids.end()) runs.pids.push_back(line.pid);
    runs.last = line.time;
    if (line.call == "streamProgress") {
      streams[{line.pid, line.arg("resourceId")}] = {strtoull(line.arg("items").c_str(), nullptr, 10),
                                                     strtoull(line.arg("bytes").c_str(), nullptr, 10)};
    } else if (line.call == "updateInfo") {
      if (line.has("filesToXfer")) runs.listed = strtoull(line.arg("filesToXfer").c_str(), nullptr, 10);
      runs.failedFiles += strtoull(line.arg("fileFailures").c_str(), nullptr, 10);
      runs.failedFolders += strtoull(line.arg("folderFailures").c_str(), nullptr, 10);
    } else if (line.call == "complete") {
      runs.status = line.arg("status");
      runs.restart = line.arg("flag");
      const std::string cause = line.arg("pendingCause");
      runs.completedCause = cause == "0x0" ? std::string() : cause;
    } else if ((line.call == "setPendingCause" || line.call == "setPendingCauseAndEvent") &&
               line.arg("refused") != "1") {
      PendingCause cause;
      cause.pid = line.pid;
      cause.code = line.arg("code");
      for (int n = 1; line.has("arg" + std::to_string(n)); ++n)
        cause.texts.push_back(line.arg("arg" + std::to_string(n)));
      runs.causes.push_back(cause);
    }
  }
  runs.runs = lines.empty() ? 0 : std::max(starts, 1);
  for (const auto& stream : streams) {
    runs.items += stream.second.first;
    runs.bytes += stream.second.second;
  }
  return runs;
}

std::string journalPath(uint64_t jobId) { return qx::jobDirectory(jobId) + "/journal"; }

unsigned long long ull(uint64_t n) { return static_cast<unsigned long long>(n); }

// A job exists when it has a journal or an archive file. Says so, the same
// way for every form, when it has neither.
// `judged`, when not null, is the job's catalog as already read.
bool jobExists(uint64_t jobId, const CatalogRead* judged = nullptr) {
  struct stat st;
  if (stat_utf(journalPath(jobId).c_str(), &st) == 0) return true;
  std::vector<qx::ArchiveCatalogEntry> entries;
  if (judged != nullptr ? !judged->entries.empty()
                        : qx::readArchiveCatalogOfJob(jobId, entries) && !entries.empty())
    return true;
  fprintf(stderr,
          "qxdump: there is no job %llu under %s: it has neither a journal nor an archive file (the jobs with "
          "archive files: %s)\n",
          static_cast<unsigned long long>(jobId), shownName(qx::platformRoot()).c_str(),
          pasteableCommand({"--catalog"}).c_str());
  return false;
}

// The streams process `parent` asked for ("-numstreams N" on its command
// line, 1 without it); 0 when its command line cannot be read.
unsigned long streamsAsked(pid_t parent) {
  std::string text;
  if (!qx::readFile("/proc/" + std::to_string(parent) + "/cmdline", text)) return 0;
  unsigned long streams = 1;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\0', at), text.size());
    const size_t next = end + 1;
    if (text.compare(at, end - at, "-numstreams") == 0 && next < text.size())
      streams = strtoul(text.c_str() + next, nullptr, 10);
    at = next;
  }
  return streams;
}

// True once every worker of the current run has started and has closed its
// stream (its last update of failed items) or ended: the job then only
// waits for its processes, closes its archive files and reports its
// outcome. A run whose workers have not all started yet has data to read,
// however quickly the first ones were done. The workers are known by the
// pids of their journal lines alone, and are followed from the namespace of
// the run that started them (a hint for the progress line; whether their
// archive files are written is told by the files' locks).
bool finishing(const std::vector<qx::JournalLine>& lines, pid_t parent, unsigned long streams) {
  std::map<int, bool> open;  // worker pid -> stream not closed yet
  for (const qx::JournalLine& line : lines) {
    if (startsRun(line)) open.clear();
    if (line.pid == parent) continue;
    if (line.call == "checkIn") open[line.pid] = true;
    if (line.call == "updateInfo" && line.has("fileFailures")) open[line.pid] = false;
  }
  if (open.empty() || streams == 0 || open.size() < streams) return false;
  for (const auto& worker : open)
    if (worker.second && qx::processRuns(worker.first)) return false;
  return true;
}

// Shows the progress of the job's current run while process `pid` runs, as
// what its streams sent (one updating line on a terminal, a line every
// second otherwise), says when the job is finishing, and ends with a line of
// the run's totals and the time they took: from the start of the follow to
// the last growth of the totals, so the job's closing steps do not dilute
// them. Returns that time in seconds, 0 for a run shorter than a second
// (the totals are looked at four times a second: a time of less would say
// more than was measured); the report's rates are taken over it.
double followJob(uint64_t jobId, pid_t pid) {
  using Clock = std::chrono::steady_clock;
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  const Clock::time_point start = Clock::now();
  Clock::time_point nextLine = start + std::chrono::seconds(1);
  Clock::time_point grown = start;
  uint64_t items = 0, bytes = 0;
  const unsigned long streams = streamsAsked(pid);
  bool running = true;
  while (running) {
    running = qx::processRuns(pid);
    std::vector<qx::JournalLine> lines;
    qx::readJournal(jobId, lines);
    const JobRuns runs = readRuns(lines);
    const Clock::time_point now = Clock::now();
    if (runs.items != items || runs.bytes != bytes) {
      items = runs.items;
      bytes = runs.bytes;
      grown = now;
    }
    if (!running) break;
    // What the streams sent: the outcome counts what the job stored.
    std::string text = counted(items, "item", "items") + ", " + megabytes(bytes) + " sent";
    if (finishing(lines, pid, streams)) text += "; finishing: closing its archive files, reporting its outcome";
    if (terminal) {
      printf("\r  %-100s", text.c_str());
      fflush(stdout);
    } else if (now >= nextLine) {
      printf("  %s\n", text.c_str());
      fflush(stdout);
      while (nextLine <= now) nextLine += std::chrono::seconds(1);
    }
    usleep(250000);
  }
  const double seconds =
      std::chrono::duration<double>((items != 0 || bytes != 0 ? grown : Clock::now()) - start).count();
  char took[64];
  if (seconds < 1)
    snprintf(took, sizeof took, "in under a second");
  else
    snprintf(took, sizeof took, "in %.1f s", seconds);
  const std::string totals = counted(items, "item", "items") + ", " + megabytes(bytes) + " sent " + took;
  // On a terminal the totals replace the updating line.
  printf(terminal ? "\r  %-100s\n" : "  %s\n", totals.c_str());
  fflush(stdout);
  return seconds < 1 ? 0 : seconds;
}

// How long a process to follow may take to write its first journal record,
// and to take a command line naming the job (a process just forked by a
// shell runs the shell until it has started the program).
constexpr int kStartSeconds = 60;
constexpr int kExecSeconds = 2;

// Whether the command line of process `pid` names job `jobId` as the host
// program takes it ("-j JOB"); true when it cannot be read.
bool namesJob(pid_t pid, uint64_t jobId) {
  std::string text;
  if (!qx::readFile("/proc/" + std::to_string(pid) + "/cmdline", text)) return true;
  std::vector<std::string> words;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\0', at), text.size());
    words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& value = words[i + 1];
    if (words[i] == "-j" && !value.empty() && value.size() <= 20 &&
        value.find_first_not_of("0123456789") == std::string::npos && strtoull(value.c_str(), nullptr, 10) == jobId)
      return true;
  }
  return false;
}

// Whether process `pid` is job `jobId` of this root: its command line names
// the job and it writes to the job's journal under this root, waited for
// (saying so) up to kExecSeconds and kStartSeconds. Says why not when it is
// not.
bool awaitJob(uint64_t jobId, pid_t pid) {
  const std::string root = shownName(qx::platformRoot());
  const auto start = std::chrono::steady_clock::now();
  for (bool said = false;; usleep(100000)) {
    std::vector<qx::JournalLine> lines;
    qx::readJournal(jobId, lines);
    for (const qx::JournalLine& line : lines)
      if (line.pid == static_cast<int>(pid)) return true;
    if (!qx::processRuns(pid)) return false;
    const auto waited = std::chrono::steady_clock::now() - start;
    if (!namesJob(pid, jobId)) {
      if (waited < std::chrono::seconds(kExecSeconds)) continue;
      fprintf(stderr, "qxdump: process %d is not job %llu: its command line has no \"-j %llu\"; not following it\n",
              static_cast<int>(pid), ull(jobId), ull(jobId));
      return false;
    }
    if (waited >= std::chrono::seconds(kStartSeconds)) {
      fprintf(stderr,
              "qxdump: process %d wrote nothing to the journal of job %llu under %s in %d s: it is not a job of this "
              "root; not following it\n",
              static_cast<int>(pid), ull(jobId), root.c_str(), kStartSeconds);
      return false;
    }
    if (!said) {
      printf("  waiting for process %d to start job %llu under %s\n", static_cast<int>(pid), ull(jobId), root.c_str());
      fflush(stdout);
      said = true;
    }
  }
}

// What of the job's last run may still report its end, "" when nothing
// does. The process that holds the job's run lock (its parent or single
// process, which writes the end) is alive by that lock, whatever the pids
// of the journal's lines; a process of the run that holds no such lock (a
// worker whose parent was killed, a run by hand) by its pid.
std::string stillRunning(uint64_t jobId, const JobRuns& runs) {
  pid_t holder = 0;
  if (qx::jobRunHolder(jobId, &holder) == 1)
    return holder != 0 ? "process " + std::to_string(holder) + ", which holds its run lock, still runs"
                       : std::string("its run lock is held");
  for (int pid : runs.pids)
    if (qx::processRuns(pid)) return "process " + std::to_string(pid) + " of its last run still runs";
  return std::string();
}

// The job's runs as its journal tells them once they can be judged, the
// journal's lines in `lines`. The job's run lock is looked at before the
// journal is read: a holder that had let it go by then had written the
// run's end, if it wrote one, so a run read without its end then, of which
// nothing still runs when looked at after the read, failed; one whose lock
// was held at first and let go since has ended between the looks, and its
// journal is read again. Else the journal is read once.
JobRuns settledRuns(uint64_t jobId, std::vector<qx::JournalLine>& lines) {
  const bool heldBefore = qx::jobRunHolder(jobId) != 0;  // held, or cannot be told
  lines.clear();
  qx::readJournal(jobId, lines);
  JobRuns runs = readRuns(lines);
  if (!runs.status.empty() || runs.runs == 0) return runs;
  // A test holds this look here, after the read (knob qxdump.outcome.hold).
  qx::knob::hold("qxdump.outcome.hold", static_cast<int64_t>(jobId),
                 "the look at the processes of job %llu, its journal read", ull(jobId));
  runs.live = stillRunning(jobId, runs);
  if (!runs.live.empty() || !heldBefore) return runs;
  lines.clear();
  qx::readJournal(jobId, lines);
  runs = readRuns(lines);
  if (runs.status.empty()) runs.live = stillRunning(jobId, runs);
  return runs;
}

// The job's outcome as its last run reported it (runs as settledRuns read
// them). A run that reported no end has failed once nothing of it runs (a
// failed set-up, a killed parent): every tool says so in the same word.
std::string outcomeOf(const JobRuns& runs) {
  if (runs.status == "1") return "succeeded";
  if (runs.status == "3") return "completed with errors";
  if (runs.status == "2") return "FAILED";
  if (runs.runs == 0) return "did not report its end";
  if (!runs.live.empty()) return "has not reported its end yet: " + runs.live;
  return "FAILED: its processes ended without reporting its end";
}

// How an archive file of the job stands, for its "archive" line.
std::string standing(const qx::ArchiveCatalogEntry& entry, const qx::ArchiveFileStatus& status) {
  if (!status.exists) return entry.state + ", MISSING";
  if (!status.damage.empty()) return entry.state + ", DAMAGED";
  const std::string torn =
      status.tornBytes == 0 ? std::string()
                            : "; its last record is cut short after record " + std::to_string(status.records) +
                                  " (" + std::to_string(status.tornBytes) + " bytes)";
  if (status.leftOpen(entry))
    return "open, left by pid " + std::to_string(status.writer) + ", which no longer runs" + torn;
  if (entry.state == "open" && status.writerHolds)
    return "open, being written by pid " + std::to_string(status.writer) + torn;
  if (status.killedWriter != 0) return entry.state + ", " + killedWriterText(status);
  return entry.state + torn;
}

// How much of the log's end is looked through for a job's last error: the
// log of every job on the root grows without bound.
constexpr off_t kLogTail = 8 << 20;

// What the log's end says of a job's failure.
struct LoggedError {
  std::string cause;       // its last error that names a cause
  std::string parentGone;  // its last error of a worker that found its parent gone
  int parent = 0;          // that parent's pid
  std::string parentsOwn;  // the last error that names a cause the parent logged itself
};

// The last error among those seen: the last that gives the system's reason
// ("... (errno 28)") says more than the ones after it that only pass the
// failure on ("Backup Failed"); without one, the last.
struct LastError {
  std::string found, withReason;
  void see(const std::string& message) {
    found = message;
    if (message.find("(errno ") != std::string::npos) withReason = message;
  }
  const std::string& text() const { return withReason.empty() ? found : withReason; }
};

// The log's last errors of job `jobId` (records of level -1) that name a
// cause (qx::namesNoJobFailureCause) within its last kLogTail bytes, and a
// worker's last finding that its parent is gone with what that parent
// logged itself; "" where there is none or the log cannot be read as the
// platform keeps it.
// The last `most` bytes of the file at `path` of the store, opened as the
// platform keeps it; "" when it is not there or is refused.
std::string storeFileTail(const std::string& path, off_t most) {
  std::string why;
  const int fd = openStoreEntry(path, false, why);
  if (fd < 0) return std::string();
  struct stat st;
  std::string text;
  if (fstat(fd, &st) == 0) {
    const off_t from = st.st_size > most ? st.st_size - most : 0;
    text.resize(static_cast<size_t>(st.st_size - from));
    size_t got = 0;
    for (ssize_t n; got < text.size() && (n = pread(fd, &text[got], text.size() - got, from + got)) > 0;)
      got += static_cast<size_t>(n);
    text.resize(got);
  }
  close(fd);
  return text;
}

LoggedError lastLoggedError(uint64_t jobId) {
  LoggedError logged;
  std::string text = storeFileTail(qx::logFilePath(), kLogTail);
  // A log that was let grow no further lately has its last records before
  // that in its older part.
  if (static_cast<off_t>(text.size()) < kLogTail)
    text = storeFileTail(qx::olderLogFilePath(), kLogTail - static_cast<off_t>(text.size())) + text;
  LastError all;
  std::map<int, LastError> ofProcess;  // the errors each process logged, but a parent's absence
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    qx::LogRecord record;
    if (qx::parseLogLine(text.substr(at, end - at), record) && record.level == -1 &&
        record.jobId == static_cast<int64_t>(jobId) && !qx::namesNoJobFailureCause(record.message)) {
      all.see(record.message);
      if (const int parent = qx::parentGoneIn(record.message)) {
        logged.parentGone = record.message;
        logged.parent = parent;
      } else {
        ofProcess[record.pid].see(record.message);
      }
    }
    at = end + 1;
  }
  logged.cause = all.text();
  const auto own = ofProcess.find(logged.parent);
  if (logged.parent != 0 && own != ofProcess.end()) logged.parentsOwn = own->second.text();
  return logged;
}

// Why the file system that holds the platform root takes no more data ("" when
// it does, or cannot be asked): what a job that ran out of room there may have
// had no room left to record.
std::string rootFull() {
  struct statvfs fs;
  const std::string& root = qx::platformRoot();
  if (qx::heldRootFileSystem(fs) != 0 || fs.f_bavail != 0) return std::string();
  // The advice in the words scripts/run gives it.
  return std::string(strerror(ENOSPC)) + ": the file system of the platform root " + shownName(root) +
         " is full: free space there (let a job no longer needed go: " +
         pasteableCommand({"--job", "N"}, "qxdrop") + "; the jobs it keeps: " + pasteableCommand({"--jobs"}) + ")";
}

// A pending cause as journaled ("0x6000055") with its text; a code no job
// sets is shown as it is, "with no text" unless the job gave it arguments.
std::string withCauseText(const std::string& code, bool arguments) {
  char* end = nullptr;
  const unsigned long value = strtoul(code.c_str(), &end, 16);
  const char* text = end != code.c_str() && *end == '\0' && value <= UINT32_MAX
                         ? qx::pendingCauseText(static_cast<uint32_t>(value))
                         : nullptr;
  if (text == nullptr) return arguments ? code : code + ", with no text";
  return code + ": " + text;
}

// The failure the job manager holds for the last run: its last pending cause
// with its texts, else the one its completion gave; where it holds none, the
// failed items named below, the log's last error of the job or a full file
// system under the root. "" when the run succeeded and gave none.
std::string causeOf(const JobRuns& runs, const std::string& journal, uint64_t jobId, size_t named) {
  const bool succeeded = runs.status == "1";
  const std::string full = rootFull();
  const std::string alsoFull = full.empty() ? std::string() : "; " + full;
  if (runs.causes.empty()) {
    if (!runs.completedCause.empty()) return withCauseText(runs.completedCause, false) + "; the log has the details: " +
                                             shownName(qx::logFilePath()) + alsoFull;
    if (succeeded) return std::string();
    if (named != 0 && runs.status == "3") return "its failed and changed items, named below" + alsoFull;
    const LoggedError logged = lastLoggedError(jobId);
    const std::string inLog = " (" + shownName(qx::logFilePath()) + ")" + alsoFull;
    // A parent killed or interrupted before it reported logs nothing of it;
    // its workers then say they found it gone, which is why they stopped,
    // not why the job did: what the parent logged itself says more.
    if (runs.status.empty() && logged.parent != 0) {
      if (!logged.parentsOwn.empty()) return "the log's last error of the job: " + shownText(logged.parentsOwn) + inLog;
      return "the job's parent (pid " + std::to_string(logged.parent) +
             ") ended before it reported the job's end (it was killed or interrupted), and its workers stopped: " +
             shownText(logged.parentGone) + inLog;
    }
    if (!logged.cause.empty()) return "the log's last error of the job: " + shownText(logged.cause) + inLog;
    if (!full.empty()) return full;
    return "none given; the log has the details: " + shownName(qx::logFilePath());
  }
  const PendingCause& last = runs.causes.back();
  std::string text = withCauseText(last.code, !last.texts.empty());
  if (last.texts.empty()) {
    text += "; the log has the details: " + shownName(qx::logFilePath());
  } else {
    for (size_t i = 0; i < last.texts.size(); ++i) text += (i == 0 ? ": " : ", ") + shownText(last.texts[i]);
  }
  text += " (pid " + std::to_string(last.pid) + ")";
  if (runs.causes.size() > 1)
    text += "; " + std::to_string(runs.causes.size() - 1) + " earlier pending cause(s) in " + shownName(journal);
  return text + alsoFull;
}

// The failures file of a subclient ("<hivemark>/<app>/Failures.qxf" under
// the job results) that the job's last run wrote: the one whose last change
// falls within that run. "" when there is none (a job without failures, or
// one whose file a later job of the subclient has written since).
std::string failuresFileOf(const JobRuns& runs) {
  const std::string top = qx::jobResultsHivemarksDirectory();
  std::vector<std::string> hivemarks;
  qx::listDirectory(top, hivemarks);
  for (const std::string& hivemark : hivemarks) {
    std::vector<std::string> apps;
    if (!storeEntryRefusal(top + "/" + hivemark, true).empty()) continue;
    qx::listDirectory(top + "/" + hivemark, apps);
    for (const std::string& app : apps) {
      if (app == "0") continue;  // the jobs' own results
      const std::string path = top + "/" + hivemark + "/" + app + "/Failures.qxf";
      std::string why;
      const int fd = openStoreEntry(path, false, why);
      if (fd < 0) continue;
      struct stat st;
      const bool within = fstat(fd, &st) == 0 && st.st_mtime >= runs.first && st.st_mtime <= runs.last + 1;
      close(fd);
      if (within) return path;
    }
  }
  return std::string();
}

// '%XX' undone: a name as a failures-file line writes it, as it is.
std::string decodedName(const std::string& written) {
  std::string name;
  for (size_t i = 0; i < written.size(); ++i) {
    if (written[i] == '%' && i + 2 < written.size() && isxdigit(static_cast<unsigned char>(written[i + 1])) &&
        isxdigit(static_cast<unsigned char>(written[i + 2]))) {
      name += static_cast<char>(std::stoi(written.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      name += written[i];
    }
  }
  return name;
}

// A line of the job's results, "<name> <reason>", written as every failed
// item is named: "<name>: <reason>". The name may hold spaces: the reason is
// told by its words (the system's text for an error number, or one of the
// job's own), and a line whose reason is none of them is shown as it is.
std::string resultShown(const std::string& line) {
  auto endsWith = [&line](const std::string& end) {
    return line.size() > end.size() + 1 && line[line.size() - end.size() - 1] == ' ' &&
           line.compare(line.size() - end.size(), end.size(), end) == 0;
  };
  std::vector<std::string> reasons = {qx::kMayHaveChangedWhileReadReason, qx::kChangedWhileReadReason,
                                      "was cut short while it was read"};
  for (int error = 1; error < 134; ++error) reasons.push_back(strerror(error));
  for (const std::string& reason : reasons)
    if (endsWith(reason))
      return shownText(line.substr(0, line.size() - reason.size() - 1)) + ": " + shownText(reason);
  return shownText(line);
}

// The job's failed and changed items, one line each with its reason: every
// line of its results ("<name>: changed while it was read", "<name>: was
// cut short while it was read", ...) but a migration's notes of what it
// left on the disk, then every item of `failuresFile` they do not name, with
// the system's reason for its error number ("/etc/shadow: Permission
// denied").
std::vector<std::string> namedItems(uint64_t jobId, const std::string& failuresFile) {
  std::vector<std::string> results, named;
  qx::readJobRawResults(jobId, 1, results);
  const std::string notDeleted = std::string(" ") + qx::kNotDeletedAfterBackup;
  for (const std::string& line : results)
    if (!line.empty() && line.find(notDeleted) == std::string::npos) named.push_back(resultShown(line));
  std::string text;
  if (failuresFile.empty() || !qx::readFile(failuresFile, text)) return named;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\t')) line.pop_back();
    if (line.empty()) continue;
    // "<name>:<error number>"; a line of the scan phase may have none.
    int error = 0;
    const size_t colon = line.rfind(':');
    if (colon != std::string::npos && colon + 1 < line.size() &&
        line.find_first_not_of("0123456789", colon + 1) == std::string::npos && line.size() - colon < 8) {
      error = atoi(line.c_str() + colon + 1);
      line.erase(colon);
    }
    const std::string name = decodedName(line);
    bool inResults = false;
    for (const std::string& result : results)
      inResults = inResults || (result.size() > name.size() && result.compare(0, name.size(), name) == 0 &&
                                result[name.size()] == ' ');
    if (inResults) continue;
    named.push_back(shownName(name) + ": " + (error > 0 ? strerror(error) : "failed, with no reason recorded"));
  }
  return named;
}

// What a job left out because it was gone by the time the job came to read
// it, told from what the job leaves: the collect files its scan wrote, the
// items its archive files hold, and the tree as it stands now.
struct GoneItems {
  std::string unknown;             // why they cannot be told; "" when they can
  std::vector<std::string> names;  // in the order the collect files list them
};

// 64-bit FNV-1a of a path: the job's archived paths are kept as these, 8
// bytes each whatever their length.
uint64_t pathHash(const std::string& path) {
  uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : path) hash = (hash ^ c) * 1099511628211ULL;
  return hash;
}

// Whether anything stands at `path` (absolute) in the tree now, looked at
// beneath its folder, reached from "/" a folder at a time and never through
// a link. The folder last reached is kept for the next path, and so is the
// last folder found missing, beneath which nothing is looked for again.
class TreeLook {
 public:
  TreeLook() = default;
  ~TreeLook() {
    if (m_folder >= 0) close(m_folder);
  }
  TreeLook(const TreeLook&) = delete;
  TreeLook& operator=(const TreeLook&) = delete;

  // False when nothing is there: the name, or a folder on its way, is
  // missing, or a link or something else than a folder stands on its way.
  // True when something is, or when it cannot be told (no search right).
  bool present(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos) return true;
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    if (name.empty()) return true;  // "/" itself
    if (!m_missing.empty() && (folder == m_missing || folder.compare(0, m_missing.size() + 1, m_missing + "/") == 0))
      return false;
    if (m_folder < 0 || folder != m_folderPath) {
      if (m_folder >= 0) close(m_folder);
      m_folderPath = folder;
      m_folder = openFolder(folder);
    }
    if (m_folder < 0) return m_folder != -ENOENT && m_folder != -ENOTDIR;
    struct stat st;
    return fstatat_utf(m_folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
  }

 private:
  // The folder's descriptor (O_PATH), or -errno: -ENOENT when a name on the
  // way is missing (the shortest such folder is kept in m_missing), -ENOTDIR
  // where a link or anything but a folder stands.
  int openFolder(const std::string& folder) {
    qx::OpenCheck check = qx::OpenCheck::of(S_IFDIR);
    check.blocking = qx::OpenCheck::Blocking::kNever;
    int at = qx::openBeneath(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0, check);
    for (size_t begin = 1; at >= 0 && begin < folder.size();) {
      size_t end = folder.find('/', begin);
      if (end == std::string::npos) end = folder.size();
      const std::string name = folder.substr(begin, end - begin);
      begin = end + 1;
      if (name.empty() || name == ".") continue;
      if (name == ".." || name.find('\0') != std::string::npos) {
        close(at);
        return -EINVAL;
      }
      const int next = qx::openBeneath(at, name.c_str(), O_PATH | O_DIRECTORY, 0, check);
      close(at);
      at = next == -ELOOP ? -ENOTDIR : next;
      if (at == -ENOENT || at == -ENOTDIR) m_missing = folder.substr(0, end);
    }
    return at;
  }

  int m_folder = -1;
  std::string m_folderPath;
  std::string m_missing;
};

// The job's gone items: every item its collect files list of which its
// archive files hold no copy and of which the tree now holds nothing. The
// collect files are those of the subclient folder the job's create-index
// step named ("sendDirChange" in its journal), named for the backup level
// it gave ("CollectTot<N>.qxf" for a full backup, else "CollectInc<N>.qxf",
// N from 1 on), each read only when it was written before the job's first
// record: one written since is a later scan's. Told only of a job that
// ended as it should: of one that did not, what it never came to read
// cannot be told apart. Memory: 8 bytes per copy the job archived (a hash
// of its path: a gone item whose hash an archived path shares, at odds of
// about one in 2^64 a pair, is missed), and the names found gone.
GoneItems goneItemsOf(uint64_t jobId, const std::vector<qx::JournalLine>& lines, const JobRuns& runs) {
  GoneItems gone;
  if (runs.status != "1" && runs.status != "3") {
    gone.unknown = "it did not end as it should, so the items it never came to read cannot be told from those "
                   "that were gone";
    return gone;
  }
  const qx::JournalLine* created = nullptr;
  for (const qx::JournalLine& line : lines)
    if (line.call == "sendDirChange" && line.has("dirChangeFile")) {
      created = &line;
      break;
    }
  const std::string dirChange = created != nullptr ? created->arg("dirChangeFile") : std::string();
  const size_t slash = dirChange.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    gone.unknown = "its journal names no subclient folder, so its collect files are not known";
    return gone;
  }
  const std::string folder = dirChange.substr(0, slash);
  const std::string stem = folder + (created->arg("level") == "1" ? "/CollectTot" : "/CollectInc");

  std::vector<uint64_t> archived;
  std::vector<std::string> problems;
  if (!qx::readJobArchiveItems(
          jobId, false, [&archived](qx::ArchiveItem& item) { archived.push_back(pathHash(item.path())); },
          problems)) {
    gone.unknown = "its archive files cannot be read";
    return gone;
  }
  std::sort(archived.begin(), archived.end());

  TreeLook tree;
  for (int n = 1;; ++n) {
    const std::string path = stem + std::to_string(n) + ".qxf";
    std::string why;
    const int fd = openStoreEntry(path, false, why);
    if (fd == -ENOENT) {
      if (n == 1) gone.unknown = "its collect files are no longer there (" + shownName(path) + ")";
      break;
    }
    if (fd < 0) {
      gone.unknown = why.empty() ? shownName(path) + ": " + strerror(-fd) : why;
      return gone;
    }
    struct stat st;
    FILE* in = fstat(fd, &st) == 0 && st.st_mtime <= runs.first ? fdopen(fd, "r") : nullptr;
    if (in == nullptr) {
      close(fd);
      gone.unknown = "its collect files were replaced by a later scan (" + shownName(path) + ")";
      gone.names.clear();
      return gone;
    }
    char* text = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&text, &capacity, in)) > 0) {
      std::string line(text, static_cast<size_t>(length));
      if (line.back() == '\n') line.pop_back();
      std::string item = decodedName(line);
      if (item.empty() || item[0] != '/') continue;  // no item: an instruction line
      while (item.size() > 1 && item.back() == '/') item.pop_back();
      if (std::binary_search(archived.begin(), archived.end(), pathHash(item))) continue;
      if (!tree.present(item)) gone.names.push_back(item);
    }
    const bool failed = ferror(in) != 0;
    free(text);
    fclose(in);
    if (failed) {
      gone.unknown = shownName(path) + " cannot be read";
      gone.names.clear();
      return gone;
    }
  }
  if (!gone.unknown.empty()) gone.names.clear();
  return gone;
}

// The kinds of what --verify finds, weightiest first, each with its word
// and the words of the comparison's text that tell it ("PATH: what").
struct FindingKind {
  const char* word;
  const char* text;
  bool atEnd;  // the text ends the finding, else it follows the path
};
const FindingKind kFindingKinds[] = {
    {"UNWALKED", ": cannot walk the whole tree", false},
    {"UNWALKED", ": folder cannot be read whole (", false},
    {"MISSING", ": no item", true},
    {"CONTENT", ": data differs from the file's contents at ", false},
    {"REPLACED", ": replaced while compared: ", false},
    {"CONTENT", ": cannot be read at ", false},
    {"CONTENT", ": cannot be read", true},
    {"CONTENT", ": cannot be read (", false},
    {"SIZE", ": size ", false},
    {"SIZE", ": contents of ", false},
    {"UNENDED", ": item not ended as backed up", true},
    {"LINK", ": link target '", false},
    {"EXTRA", ": item for no entry of the tree", true},
    {"TWICE", ": sent more than once", true},
    {"MODE", ": mode ", false},
    {"OWNER", ": owner ", false},
    {"GROUP", ": group ", false},
    {"TIME", ": modification time ", false},
};
constexpr size_t kFindingKindCount = sizeof kFindingKinds / sizeof kFindingKinds[0];

// The index in kFindingKinds of the kind of `finding`; kFindingKindCount
// for one of no known kind.
size_t kindOf(const std::string& finding) {
  for (size_t i = 0; i < kFindingKindCount; ++i) {
    const std::string text = kFindingKinds[i].text;
    const bool found = kFindingKinds[i].atEnd
                           ? finding.size() > text.size() &&
                                 finding.compare(finding.size() - text.size(), text.size(), text) == 0
                           : finding.rfind(text) != std::string::npos;
    if (found) return i;
  }
  return kFindingKindCount;
}

}  // namespace

int listGoneItems(uint64_t jobId) {
  if (!jobExists(jobId)) return 1;
  std::vector<qx::JournalLine> lines;
  const JobRuns runs = settledRuns(jobId, lines);
  const GoneItems gone = goneItemsOf(jobId, lines, runs);
  if (!gone.unknown.empty()) {
    fprintf(stderr, "qxdump: which items job %llu found gone cannot be told: %s\n", ull(jobId),
            gone.unknown.c_str());
    return 1;
  }
  for (const std::string& name : gone.names) printf("%s\n", shownName(name).c_str());
  if (gone.names.empty())
    printf("job %llu: no item the scan listed was gone when the job came to read it\n", ull(jobId));
  return 0;
}

namespace {

// The one word of an outcome as outcomeOf tells it.
std::string outcomeWord(const std::string& outcome) {
  if (outcome == "completed with errors") return "completed-with-errors";
  if (outcome.compare(0, 6, "FAILED") == 0) return "FAILED";
  if (outcome.compare(0, 3, "has") == 0) return "running";
  if (outcome.compare(0, 3, "did") == 0) return "unreported";
  return outcome;
}

}  // namespace

std::string jobOutcomeWord(uint64_t jobId, std::vector<qx::JournalLine>& lines, int64_t& started) {
  const JobRuns runs = settledRuns(jobId, lines);
  started = lines.empty() ? 0 : lines.front().time;
  return outcomeWord(outcomeOf(runs));
}

JobEnd jobEnd(uint64_t jobId) {
  std::vector<qx::JournalLine> lines;
  const JobRuns runs = settledRuns(jobId, lines);
  JobEnd end;
  end.text = outcomeOf(runs);
  end.word = outcomeWord(end.text);
  end.listed = runs.listed;
  return end;
}

int reportJob(uint64_t jobId, pid_t follow, bool all, const CatalogRead* judged) {
  double followed = -1;  // the seconds the job was followed; -1 when it was not
  if (follow != 0 && awaitJob(jobId, follow)) followed = followJob(jobId, follow);
  // The catalog as the judgment read it, unless a job was followed: it was
  // read before the job ended.
  if (follow != 0 || (judged != nullptr && !judged->read)) judged = nullptr;
  if (!jobExists(jobId, judged)) return 1;
  std::vector<qx::JournalLine> lines;
  const JobRuns runs = settledRuns(jobId, lines);
  qx::JobItemTally tally;
  // The catalog's damaged lines are named apart, each with the command that
  // removes it.
  std::vector<qx::CatalogDamage> damagedLines;
  std::vector<qx::ArchiveCatalogEntry> read;
  const std::vector<qx::ArchiveCatalogEntry>* entries = &read;
  if (judged != nullptr) {
    entries = &judged->entries;
    damagedLines = judged->damage;
  } else if (!qx::readArchiveCatalogOfJob(jobId, read, &damagedLines)) {
    fprintf(stderr, "qxdump: cannot read %s\n", shownName(qx::archiveCatalogPath()).c_str());
    return 1;
  }
  // Against the journal as read above: it is not read again.
  qx::tallyJobItems(*entries, lines, tally);
  const std::string failuresFile = failuresFileOf(runs);
  const std::vector<std::string> named = namedItems(jobId, failuresFile);

  printf("job %llu %s%s\n", ull(jobId), outcomeOf(runs).c_str(),
         runs.status == "2" && runs.restart == "1" ? " (to restart from the scan phase)" : "");
  const std::string cause = causeOf(runs, journalPath(jobId), jobId, named.size());
  if (!cause.empty()) printf("  cause        %s\n", cause.c_str());
  // Items come from every run's archive files; the job's own figures from
  // its last run.
  const bool restarted = runs.runs > 1;
  const char* whose = restarted ? "the last run" : "the job";
  if (restarted)
    printf("  runs         %d: items and copies from every run; reported failures, time and throughput of the "
           "last\n",
           runs.runs);
  printf("  backed up    %s, %s (each item once: its last copy with an end record)\n",
         counted(tally.backedUp, "item", "items").c_str(), megabytes(tally.backedUpBytes).c_str());
  // One count of failed items: what the job reported, or the items its
  // archive holds as failed where those are more; an item that failed
  // before any of it was sent is in the first only.
  const unsigned long long reportedFailed = ull(runs.failedFiles) + ull(runs.failedFolders);
  printf("  failed       %s: %s reported %s and %s failed; %llu of them sent and ended as failed in the archive\n",
         counted(std::max(reportedFailed, ull(tally.failed)), "item", "items").c_str(), whose,
         counted(runs.failedFiles, "file", "files").c_str(), counted(runs.failedFolders, "folder", "folders").c_str(),
         ull(tally.failed));
  qx::ChangedWhileReadCount changed;
  if (qx::countChangedWhileRead(jobId, changed)) {
    // Said only of a job where some did or may have.
    if (changed.changed != 0 || changed.mayHaveChanged != 0) {
      const bool one = changed.changed == 1, oneMay = changed.mayHaveChanged == 1;
      printf("  changed      %llu %s: %s, and the job names %s among its failures\n", ull(changed.changed),
             one ? "item changed while it was read" : "items changed while they were read",
             one ? "its copy is as it was read" : "their copies are as they were read", one ? "it" : "them");
      printf("               %llu %s: changed within %s time stamps' resolution before %s read, %s stamps cannot "
             "show a change during it; the job names %s among its failures\n",
             ull(changed.mayHaveChanged), oneMay ? "item may have changed while it was read" :
                                                   "items may have changed while they were read",
             oneMay ? "its" : "their", oneMay ? "its" : "their", oneMay ? "its" : "their", oneMay ? "it" : "them");
    }
  } else {
    printf("  changed      unknown: the job's results cannot be read\n");
  }
  if (!named.empty()) {
    printf("  named        %s, with their reasons (the job's results%s%s):\n",
           counted(named.size(), "failed or changed item", "failed or changed items").c_str(),
           failuresFile.empty() ? "" : " and ", failuresFile.empty() ? "" : shownName(failuresFile).c_str());
    const size_t shown = all ? named.size() : std::min(named.size(), kNamedItems);
    for (size_t i = 0; i < shown; ++i) printf("               %s\n", named[i].c_str());
    if (shown < named.size())
      printf("               ... and %zu more (all of them: %s)\n", named.size() - shown,
             pasteableCommand({"--job", std::to_string(jobId), "--all"}).c_str());
  }
  const std::vector<std::string> gone = goneItemsOf(jobId, lines, runs).names;
  if (!gone.empty())
    printf("  gone         %s (all of them: %s)\n",
           counted(gone.size(), "item the scan listed was gone when the job came to read it, and is left out",
                   "items the scan listed were gone when the job came to read them, and are left out")
               .c_str(),
           pasteableCommand({"--job", std::to_string(jobId), "--gone"}).c_str());
  printf("  unfinished   %s sent without an end record in any copy\n",
         counted(tally.unfinished, "item", "items").c_str());
  printf("  sent         %s, %s in all; %s sent more than once\n", counted(tally.copies, "copy", "copies").c_str(),
         megabytes(tally.copyBytes).c_str(), counted(tally.sentAgain, "item", "items").c_str());
  const long long seconds = runs.last - runs.first;
  if (runs.runs > 0)
    printf("  time         %lld s, %s to %s (first to last journal record of %s)\n", seconds,
           utcTime(runs.first).c_str(), utcTime(runs.last).c_str(), whose);
  // Over the time the job was followed when it was (the figures its
  // progress ended with), else over its journal's whole seconds.
  const double over = followed >= 0 ? followed : static_cast<double>(seconds);
  if (over > 0) {
    char after[64] = "";
    if (followed > 0) snprintf(after, sizeof after, ", over the %.1f s it was followed", followed);
    printf("  throughput   %.1f MB/s, %s items/s (what the streams of %s wrote%s)\n",
           static_cast<double>(runs.bytes) / 1e6 / over, perSecond(static_cast<double>(runs.items), over).c_str(),
           whose, after);
  }
  for (const auto& file : tally.files)
    printf("  archive      %s (%s)\n", shownName(qx::archiveFilePath(file.first.archiveId)).c_str(),
           standing(file.first, file.second).c_str());
  for (uint32_t archiveId : tally.missing)
    printf("%s\n", missingFileText(archiveId, jobId, qx::archiveFilePath(archiveId)).c_str());
  for (const std::string& damage : tally.damage) printf("DAMAGE %s\n", shownName(damage).c_str());
  for (const qx::CatalogDamage& line : damagedLines)
    printf("DAMAGE %s; to remove the line: %s\n",
           shownName(qx::catalogDamageText(qx::archiveCatalogPath(), line)).c_str(),
           pasteableCommand({"--damaged-line", std::to_string(line.offset)}, "qxdrop").c_str());
  const size_t damaged = tally.damage.size() + damagedLines.size();
  if (damaged != 0)
    fprintf(stderr, "qxdump: job %llu: %zu damaged archive file(s), record(s) or catalog line(s)\n", ull(jobId),
            damaged);
  if (tally.unfinished != 0)
    fprintf(stderr, "qxdump: job %llu: %llu item(s) never sent whole\n", ull(jobId), ull(tally.unfinished));
  // A job that completed with errors did not succeed.
  const bool succeeded = runs.status == "1";
  if (!tally.missing.empty())
    fprintf(stderr, "qxdump: job %llu: %zu archive file(s) missing\n", ull(jobId), tally.missing.size());
  return succeeded && damaged == 0 && tally.missing.empty() && tally.unfinished == 0 ? 0 : 1;
}

namespace {

// The comparison's progress, on a terminal only (standard error, so that
// the findings on standard output stay as they are wherever they go): one
// line updated at most five times a second, cleared once it is done.
class VerifyProgress {
 public:
  VerifyProgress() : m_shown(isatty(STDERR_FILENO) != 0), m_next(std::chrono::steady_clock::now()) {}
  ~VerifyProgress() { clear(); }
  VerifyProgress(const VerifyProgress&) = delete;
  VerifyProgress& operator=(const VerifyProgress&) = delete;

  void counted(uint64_t copies) { m_copies = copies; }
  void compared(uint64_t done) {
    if (!due()) return;
    if (m_copies != 0)
      show("comparing with the tree: " + std::to_string(done) + " of " + std::to_string(m_copies) + " copies (" +
           std::to_string(std::min<uint64_t>(100, done * 100 / m_copies)) + "%)");
    else
      show("comparing with the tree: " + std::to_string(done) + " copies");
  }
  void walked(uint64_t entries) {
    if (due()) show("looking for entries without an item: " + std::to_string(entries) + " entries walked");
  }
  void clear() {
    if (!m_drawn) return;
    fprintf(stderr, "\r%-102s\r", "");
    fflush(stderr);
    m_drawn = false;
  }

 private:
  bool due() {
    if (!m_shown) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < m_next) return false;
    m_next = now + std::chrono::milliseconds(200);
    return true;
  }
  void show(const std::string& text) {
    fprintf(stderr, "\r  %-100s", text.c_str());
    fflush(stderr);
    m_drawn = true;
  }

  bool m_shown;
  bool m_drawn = false;
  uint64_t m_copies = 0;
  std::chrono::steady_clock::time_point m_next;
};

// Why the tree at a folder cannot be compared, for a person, as openTreeTop
// refused it (`rc`; `atTop`: the folder itself).
std::string treeRefusal(int rc, bool atTop) {
  if (atTop && rc == -ELOOP)
    return "it is a symbolic link, which the comparison does not follow (whoever could put it there chose where it "
           "leads); name the folder itself";
  if (atTop && rc == -ENOTDIR) return "it is not a folder; name the folder the job backed up";
  if (rc == -ELOOP)
    return "a symbolic link on its way could have been put there by another account, and is not followed; name the "
           "folder by a path without it";
  if (rc == -EACCES)
    return "a symbolic link on its way leads out of the folders of the account that could have put it there, and is "
           "not followed; name the folder by a path without it";
  return strerror(-rc);
}

}  // namespace

int verifyJob(uint64_t jobId, const std::string& directory) {
  // The tree is held from here on by its folder's descriptor: a link there,
  // or on the way that another account could have put there, is named and
  // not entered, and what becomes of the path meanwhile changes nothing.
  std::string source;
  bool atTop = false;
  const int top = qx::openTreeTop(directory, source, atTop);
  if (top < 0) {
    fprintf(stderr, "qxdump: cannot read %s: %s\n", shownName(directory).c_str(),
            treeRefusal(top, atTop).c_str());
    return 1;
  }
  qx::TreeComparison comparison(top, source);
  if (!jobExists(jobId)) return 1;
  uint64_t items = 0, replaced = 0, copies = 0;
  std::vector<std::string> problems;
  VerifyProgress progress;
  // Each item is judged by its last copy with an end record, as --job counts
  // it: copies a later run sent again are no finding. The contents of each
  // copy are compared with its file as they are read; what was found is
  // kept for the copy judged.
  if (!qx::readJobItemCopiesWithContents(
          jobId,
          [&comparison](const qx::ArchiveItem& item, uint64_t offset, const char* bytes, uint64_t length) {
            comparison.contents(item, offset, bytes, length);
          },
          [&](qx::ArchiveItem& item, qx::CopyVerdict verdict) {
            progress.compared(++copies);
            switch (verdict) {
              case qx::CopyVerdict::kJudged:
                ++items;
                comparison.take(item);
                break;
              case qx::CopyVerdict::kSentAgain: comparison.takeAgain(item); break;
              case qx::CopyVerdict::kReplaced:
                ++replaced;
                comparison.passOver(item);
                break;
              case qx::CopyVerdict::kCutShort: comparison.passOver(item); break;  // among the problems
            }
          },
          problems, [&progress](uint64_t counted) { progress.counted(counted); })) {
    progress.clear();
    fprintf(stderr, "qxdump: cannot read %s\n", shownName(qx::archiveCatalogPath()).c_str());
    return 1;
  }
  std::vector<std::string> findings =
      items == 0 ? std::vector<std::string>() : comparison.finish([&progress](uint64_t n) { progress.walked(n); });
  progress.clear();
  for (const std::string& problem : problems) printf("PROBLEM %s\n", shownName(problem).c_str());
  if (items == 0) {
    printf("job %llu archived nothing\n", ull(jobId));
    return 1;
  }
  // Each finding under the word of its kind, the weightiest kinds first,
  // and the count of each kind in the summary: each item is named at most
  // once under a word, so the counts are of items.
  std::vector<std::pair<size_t, std::string>> differences;
  for (std::string& difference : findings) differences.emplace_back(kindOf(difference), difference);
  std::stable_sort(differences.begin(), differences.end(),
                   [](const std::pair<size_t, std::string>& a, const std::pair<size_t, std::string>& b) {
                     return a.first < b.first;
                   });
  std::vector<std::pair<std::string, size_t>> counts;  // word, findings, in order
  for (const auto& difference : differences) {
    const char* word = difference.first < kFindingKindCount ? kFindingKinds[difference.first].word : "DIFFERS";
    printf("%s %s\n", word, shownName(difference.second).c_str());
    if (counts.empty() || counts.back().first != word) counts.emplace_back(word, 0);
    ++counts.back().second;
  }
  if (!problems.empty()) counts.emplace_back("PROBLEM", problems.size());
  const bool same = differences.empty() && problems.empty();
  std::string found;
  for (const auto& count : counts) found += (found.empty() ? " (" : ", ") + std::to_string(count.second) + " " + count.first;
  if (!found.empty()) found += ")";
  // How many items differ, however many ways each does.
  const std::string where =
      differences.empty() ? std::string() : " in " + counted(comparison.differingItems(), "item", "items");
  printf("job %llu: %llu items, %llu of them under %s: %s", ull(jobId), ull(items), ull(comparison.itemsInTree()),
         shownName(source).c_str(),
         same ? "every entry archived exactly, once" : ("the archive does not match the tree" + where + found).c_str());
  if (comparison.socketsSkipped() != 0)
    printf("; %llu socket(s) without an item, as the engine skips sockets", ull(comparison.socketsSkipped()));
  if (replaced != 0) printf("; %llu earlier cop(ies) replaced by a later run", ull(replaced));
  printf("\n");
  return same ? 0 : 1;
}

}  // namespace qxdump
