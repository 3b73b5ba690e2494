/*
 * Sets up, for the snapshot-job tests, a platform root and a job command line, and reads back what
 * the job left behind. SnapRoot has to exist before initialize runs, because it writes the
 * settings the job starts from. The readers work on what is stored under the root: the instance's
 * file, the index records and the job's journal, so a test calls them after the step it checks.
 */
#include "pg_snap_fixture.h"

#include <gtest/gtest.h>

#include "kit.h"
#include "qx/log.h"

namespace pgsnaptest {

SnapRoot::SnapRoot(const std::string& instanceExtra, const std::string& appExtra, const std::string& subclientExtra)
    : config(instanceExtra, appExtra, "[BackupSet]\nName = defaultBackupSet\n", subclientExtra) {
  config.root.write("platform.ini",
                    "[Platform]\nClientName = pghost\nClientId = 42\nManagementHost = mgmt.example\nLogLevel = 3\n");
  // Without the reload, the LogLevel just written would not be taken up by a process that runs
  // many tests in turn.
  qx::reloadLogLevel();
}

void SnapRoot::registry(const std::string& values) const {
  config.root.write("registry.ini", "[PostGres]\n" + values);
}

std::string SnapRoot::instanceProperty(const std::string& name) const {
  const std::string prefix = name + " = ";
  std::string value;
  // The prefix includes " = ", so a property whose name merely begins with `name` does not match;
  // of repeated lines the last one wins.
  for (const std::string& line :
       qxtest::lines(qxtest::readText(config.root.file("config/instance_" + std::to_string(qxtest::kPgInstanceId) +
                                                       ".ini"))))
    if (line.compare(0, prefix.size(), prefix) == 0) value = line.substr(prefix.size());
  return value;
}

std::vector<std::string> snapArgs(uint64_t jobId, const std::vector<std::string>& extra, const std::string& indexWard,
                                  const std::string& dataWard) {
  std::vector<std::string> args = {"pgsnap", "-j", std::to_string(jobId), "-a", "2:9", "-t", "1",
                                   "-jt",    std::to_string(jobId) + ":0:0:0"};
  if (!indexWard.empty()) args.insert(args.end(), {"-idxvq", indexWard});
  if (!dataWard.empty()) args.insert(args.end(), {"-vq", dataWard});
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

int initialize(PostGresSnapBackup& job, const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  // argv points into `copy`, which must not change size or be freed while Initialize runs. The
  // closing null is left out of the count.
  for (std::string& a : copy) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return job.Initialize(static_cast<int>(copy.size()), argv.data());
}

std::vector<std::string> SentPaths::paths() const {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

SentPaths sentPaths() {
  SentPaths sent;
  std::vector<qxtest::IndexRecord> records;
  qxtest::readIndexRecords(records);
  // Later records overwrite earlier ones, so a job that sends twice is judged by its last record.
  for (const auto& r : records)
    if (r.type == qx::QX_IDX_BROWSE_PATHS) {
      sent.found = true;
      sent.record = r;
    }
  if (sent.found) sent.entries = qxtest::browseEntries(sent.record);
  return sent;
}

qxtest::KitMessage meta(const qxtest::BrowseEntry& entry) {
  qxtest::KitMessage m;
  std::string error;
  // A parse failure is reported without stopping the test; the caller then gets whatever was
  // parsed.
  EXPECT_TRUE(qxtest::parseMessageXml(entry.metadata, m, &error)) << entry.path << ": " << error;
  return m;
}

std::vector<qx::JournalLine> journalCalls(uint64_t jobId, const std::string& call) {
  std::vector<qx::JournalLine> found;
  for (const auto& line : qxtest::readJobJournal(jobId))
    if (line.call == call) found.push_back(line);
  return found;
}

std::vector<std::string> pendingCauses(uint64_t jobId) {
  std::vector<std::string> causes;
  for (const auto& line : journalCalls(jobId, "setPendingCause"))
    causes.push_back(line.arg("code") + " " + line.arg("arg1"));
  return causes;
}

}  // namespace pgsnaptest
