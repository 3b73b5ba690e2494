// What a restore says of a job that did not succeed (qxrestore_outcome.h).

#include "qxrestore_outcome.h"

namespace qxrestore {

namespace {

bool saidOf(const qxdump::JobEnd& end) {
  return end.word == "FAILED" || end.word == "running" || end.word == "completed-with-errors";
}

// "its scan listed 65370 items", or "" when its journal names no count.
std::string listedText(const qxdump::JobEnd& end) {
  return end.listed == 0 ? std::string() : "its scan listed " + qxdump::counted(end.listed, "item", "items");
}

// Where a person reads why: the job's report, and for a job that completed
// with errors every item it names.
std::string whyCommand(uint64_t jobId, const qxdump::JobEnd& end) {
  if (end.word == "completed-with-errors")
    return qxdump::pasteableCommand({"--job", std::to_string(jobId), "--all"}, "qxdump");
  return qxdump::pasteableCommand({"--job", std::to_string(jobId)}, "qxdump");
}

}  // namespace

std::string outcomeFirst(uint64_t jobId, const qxdump::JobEnd& end) {
  if (!saidOf(end)) return std::string();
  const std::string listed = listedText(end);
  std::string what;
  if (end.word == "running")
    what = "what it has archived so far is restored";
  else if (end.word == "FAILED")
    what = "only what it archived before it stopped is restored";
  else
    what = "what it could not back up is not in its archive, and is not restored";
  // "FAILED: its processes ended ..." as "FAILED (its processes ended ...)".
  std::string outcome = end.text;
  const size_t colon = outcome.find(": ");
  if (colon != std::string::npos) outcome = outcome.substr(0, colon) + " (" + outcome.substr(colon + 2) + ")";
  return "job " + std::to_string(jobId) + " " + outcome + ": " + (listed.empty() ? "" : listed + ", and ") + what +
         " (" + whyCommand(jobId, end) + ")";
}

std::string outcomeLast(uint64_t jobId, const qxdump::JobEnd& end, uint64_t archived, bool paths) {
  if (!saidOf(end)) return std::string();
  const std::string id = std::to_string(jobId);
  const std::string word = end.word == "running" ? "had not ended when it was read"
                           : end.word == "FAILED" ? "FAILED"
                                                  : "completed with errors";
  std::string held;
  if (paths)
    held = "its archive holds " + qxdump::counted(archived, "item", "items") + " at the paths given" +
           (end.listed == 0 ? std::string() : ", of the " + std::to_string(end.listed) + " its scan listed in all") +
           "; what the job did not back up there is not restored";
  else if (end.listed != 0)
    held = "its archive holds " + std::to_string(archived) + " of the " +
           qxdump::counted(end.listed, "item", "items") + " its scan listed; the rest were never backed up, and " +
           "are not restored";
  else
    held = "its archive holds " + qxdump::counted(archived, "item", "items") +
           "; what the job did not back up is not restored";
  return "job " + id + " " + word + ": " + held + " (" + whyCommand(jobId, end) + ")";
}

}  // namespace qxrestore
