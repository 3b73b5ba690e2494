// The PostgreSQL agent's job error-decision rules at the end of a job.

#include <string>

#include "MerrowBase.h"
#include "MerrowUNIX.h"
#include "qx/log.h"
#include "qx/subclient.h"
#include "workers/QxErrorControl.h"
#include "qx/appconfig.h"

namespace {

constexpr int kQuit = 10;
constexpr int kFail = 2;
constexpr int kCompleteWithErrors = 1;
constexpr int kSkip = 0;

// The PostgreSQL agent's rules over the failures file (delimiter ':'): 10
// quit, 2 fail, 1 complete with errors, 0 skip, -1 no rules could be had.
// `pattern` and `file` name the deciding rule and line.
int postgresJobDecision(QXJobCtrlClient* jobControl, const std::string& failuresFile, std::string& pattern,
                        std::string& file) {
  // Both outputs are emptied before the rules are fetched, so a return of -1 leaves no stale rule
  // or line with the caller.
  pattern.clear();
  file.clear();
  std::string rules;
  if (!OzuDBAgentsCommonUtils::GetPostgresJobDecisionXML(rules)) return -1;
  QxErrorControl control(rules, jobControl, QxErrorControl::PATH_UNIX);
  return control.GetJobDecisionFor(failuresFile, pattern, file, ':');
}

}  // namespace

// Returns the rules' decision, raised to 1 when contentFailed is set and the rules gave neither
// quit nor fail. completeWithErrors is true exactly when 1 is returned.
int MerrowUNIX::PostgresExitHere(QXJobCtrlClient* jobControl, subclientFiles& files, bool& completeWithErrors) {
  const int64_t jobId = owner != nullptr ? owner->bkArgs.jobId : 0;
  completeWithErrors = false;
  std::string pattern, file;
  int decision = postgresJobDecision(jobControl, files.failures, pattern, file);
  // Without rules the call ends here: contentFailed is not consulted and completeWithErrors stays
  // false.
  if (decision == -1) {
    QX_LOG(-1, jobId, "Error in obtaining job decision xml");
    return decision;
  }
  const std::string reason = "Failed file [" + file + "] matched user defined rule [" + pattern + "]";
  // Fail is tested ahead of contentFailed, so failed contents cannot soften a 2 into a 1.
  if (decision == kFail) {
    QX_LOG(0, jobId, "Job decision is FAIL. Setting pending reason '%s'.", (reason + " - Marking job as failed.").c_str());
  } else if (decision != kQuit && contentFailed) {
    // Failed contents override a milder answer: a skip (0) with contentFailed set is returned as
    // 1, while a quit (10) keeps its value.
    decision = kCompleteWithErrors;
    completeWithErrors = true;
    QX_LOG(0, jobId, "Job decision is CWE. Setting pending reason '%s'.",
           "One or more subclient contents failed - Marking phase as completed with error.");
  } else if (decision == kCompleteWithErrors) {
    completeWithErrors = true;
    QX_LOG(0, jobId, "Job decision is CWE. Setting pending reason '%s'.",
           (reason + " - Marking phase as completed with error.").c_str());
  } else if (decision == kSkip && !pattern.empty()) {
    // A non-empty pattern means a rule decided on the skip, so the log can name that rule and the
    // line it matched.
    QX_LOG(0, jobId, "Job decision is SUCCESS. Setting pending reason '%s'.", (reason + " - Marking phase as success.").c_str());
  } else {
    QX_LOG(0, jobId, "Job decision is SUCCESS.");
  }
  return decision;
}
