#pragma once
// The job-manager journal: one append-only text file per job,
// "<root>/jobs/<jobId>/journal", one line per platform call that the job
// manager would see (check-in, pending causes, events, status updates,
// completions, restart strings, stream requests and releases).
//
// Line layout, tab separated: time (seconds since the epoch), pid, call name,
// then "key=value" arguments in the order given. Tabs, line feeds and
// backslashes inside values are written as \t, \n and \\.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qx {

typedef std::vector<std::pair<std::string, std::string>> JournalArgs;

// "<root>/jobs/<jobId>" (not created).
std::string jobDirectory(uint64_t jobId);

// Appends one journal line for the job, whole or not at all (qx::appendLine:
// behind a closed write gate, qx/write_gate.h, the line is dropped and the
// answer is 0). Returns 0 or -errno.
int journal(uint64_t jobId, const std::string& call, const JournalArgs& args);

constexpr size_t kMostJournalEntries = 500;

// One line of journalAll.
struct JournalEntry {
  std::string call;
  JournalArgs args;
};

// Appends a line for each entry, in order, in one append: the lines that
// stay are whole and lead those that do not (as journal() each, but the
// file is reached and locked once). At most kMostJournalEntries entries
// (-EINVAL beyond: nothing appended). Returns 0 or -errno.
int journalAll(uint64_t jobId, const std::vector<JournalEntry>& entries);

struct JournalLine {
  long long time = 0;
  int pid = 0;
  std::string call;
  JournalArgs args;
  // Value of the first argument named `key`, or "" when absent.
  std::string arg(const std::string& key) const;
  bool has(const std::string& key) const;
};

// Reads a job's journal into `lines` (added to). Returns false when it
// cannot be opened, when a read fails, or when a line is not a journal
// line: such a line is skipped and, with `damaged`, described there
// ("line N: <text>").
bool readJournal(uint64_t jobId, std::vector<JournalLine>& lines, std::vector<std::string>* damaged = nullptr);
// Parses one journal line; false when it is malformed.
bool parseJournalLine(const std::string& text, JournalLine& line);

}  // namespace qx
