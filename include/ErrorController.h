#pragma once
// Says whether an item error (an errno met while opening, reading or
// describing an item) is reported: the item recorded as failed and written to
// the failures file, or passed over quietly. Process-wide and all static.

#include <cstdint>
#include <string>
#include <vector>

class QXJobCtrlClient;
class QxErrorControl;

class ErrorController {
 public:
  // Reads the errno values that are never reported from the "FileSystemAgent"
  // registry value "backupDoNotReportFileError" (a comma-separated list of
  // numbers from 1 to 2147483647; any other piece is logged as an unexpected
  // value and skipped). Only the first call in a process does anything; the
  // arguments are not used. Always returns 0.
  static int initialize(int appId, QXJobCtrlClient* jobControl, unsigned clientId, unsigned appType,
                        const std::string& subclientDir);

  // ENOENT is passed over while both switches are on. Otherwise, after
  // initialize: false for a listed errno, true for any other; before
  // initialize: true (and one "not initialized" error in the log).
  static bool shouldReportError(int err);
  // ENOENT is passed over while both switches are on; everything else is
  // reported. The registry list is not consulted.
  static bool shouldReportError(const std::string& path, const int& err);

  static void setIgnoreENOENT(bool ignore) { m_bIgnoreENOENT = ignore; }
  static void setErrorsTolerated(bool tolerated) { m_bToleratedErrors = tolerated; }

  // The job error-decision rules play no part in this filter: always null.
  static QxErrorControl* GetQxErrorControl() { return nullptr; }

  // Forgets the list and restores the load-time switches, so a test can run
  // initialize again. Tests only.
  static void resetForTests();

 private:
  ErrorController() = default;
  ErrorController(const ErrorController&) = delete;
  ErrorController& operator=(const ErrorController&) = delete;

  static ErrorController* _inst;
  static bool m_bIgnoreENOENT;
  static bool m_bToleratedErrors;
  static bool m_bComplainUninitialized;

  std::vector<int32_t> m_ignoredErrors;
};
