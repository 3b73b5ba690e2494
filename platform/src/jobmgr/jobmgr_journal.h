#pragma once
// Helpers shared by the job-manager clients: argument texts for journal lines.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "qx/journal.h"
#include "qx/log.h"

namespace qx {
namespace jm {

// Codes as the journal shows them: "0x" and upper-case hexadecimal.
inline std::string hex(uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(code));
  return buf;
}

inline std::string flag(bool b) { return b ? "1" : "0"; }

template <typename T>
inline std::string num(T value) {
  return std::to_string(value);
}

// Journals a call; a refused call carries "refused=1" after its arguments.
// True when the line was journaled: a call whose line could not be written
// did not reach the job manager, and answers failure; the log says why (a
// full file system, with the journal's path), so that the job's end can name
// it.
inline bool record(uint64_t jobId, const char* call, JournalArgs args, bool refused = false) {
  if (refused) args.emplace_back("refused", "1");
  const int rc = journal(jobId, call, args);
  if (rc != 0)
    QX_LOG(-1, static_cast<int64_t>(jobId), "The call %s of job %llu could not be recorded in %s/journal: %s", call,
           static_cast<unsigned long long>(jobId), jobDirectory(jobId).c_str(), std::strerror(-rc));
  return rc == 0;
}

}  // namespace jm
}  // namespace qx
