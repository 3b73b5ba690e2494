#pragma once
// What the collect-file and restart tests share: a job whose collect files
// live in "<root>/collect" (named Collect<n>.qxf), and readers of the events
// it raised.

#include <cstdint>
#include <string>
#include <vector>

#include "job_fixture.h"
#include "qx/event.h"

namespace collecttest {

// A job driver parsed for job `jobId` of application 2:33 with `extra`
// options, its events routed to that job, its collect path set to
// "<root>/collect/Collect.qxf" and its collect-file names taken from it.
struct CollectJob {
  CollectJob(const jobtest::JobRoot& root, int64_t id, std::vector<std::string> extra = {}) : jobId(id) {
    std::vector<std::string> args = {"-a", "2:33", "-j", std::to_string(id)};
    args.insert(args.end(), extra.begin(), extra.end());
    parsed = jobtest::parse(job, args) == 0;
    EvDebug::setJobId(id);
    dir = root.file("collect");
    root.write("collect/.keep", "");
    snprintf(job.subclientInfo.collect, sizeof job.subclientInfo.collect, "%s/Collect.qxf", dir.c_str());
    snprintf(job.subclientInfo.failures, sizeof job.subclientInfo.failures, "%s/failures.qxf", dir.c_str());
    attrib = job.getCollectFileAttrib();
  }
  // Path of collect file n.
  std::string collectFile(int n) const { return MerrowBase::getCollectFileName(dir.c_str(), "Collect", n, "qxf"); }

  MerrowBase job;
  int64_t jobId;
  std::string dir;
  bool parsed = false;
  int attrib = -1;
};

// Events of a job with the given code, in order ("event" journal lines).
inline std::vector<qx::JournalLine> events(int64_t jobId, uint32_t code) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", code);
  std::vector<qx::JournalLine> found;
  for (const auto& line : jobtest::calls(jobId, "event"))
    if (line.arg("code") == text) found.push_back(line);
  return found;
}

}  // namespace collecttest
