// The item-error filter: which errno values of an item are reported.

#include "ErrorController.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "qx/config.h"
#include "qx/log.h"
#include "qx/strings.h"

ErrorController* ErrorController::_inst = nullptr;
bool ErrorController::m_bIgnoreENOENT = true;
bool ErrorController::m_bToleratedErrors = true;
bool ErrorController::m_bComplainUninitialized = true;

int ErrorController::initialize(int, QXJobCtrlClient*, unsigned, unsigned, const std::string&) {
  if (_inst != nullptr) return 0;
  _inst = new ErrorController();

  std::string value;
  QXPlatformInfo registry;
  if (!registry.getString("FileSystemAgent", "backupDoNotReportFileError", &value)) return 0;

  std::vector<std::string> pieces;
  FXString::Split(value, ",", pieces);
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    // Leading blanks skipped, the number ends at the first non-digit. A
    // value that does not fit a 32-bit errno would wrap into another one
    // (4294967309 into 13), so it is refused like any other unusable value.
    errno = 0;
    const long long number = strtoll(piece.c_str(), nullptr, 10);
    if (number > 0 && number <= INT32_MAX && errno != ERANGE)
      _inst->m_ignoredErrors.push_back(static_cast<int32_t>(number));
    else
      QX_LOG(0, 0, "Unexpected value '%s' in registry key backupDoNotReportFileError", piece.c_str());
  }
  std::string listed = "Will ignore these errors:";
  for (int32_t err : _inst->m_ignoredErrors) listed += " " + std::to_string(err);
  QX_LOG(0, 0, "%s", listed.c_str());
  return 0;
}

bool ErrorController::shouldReportError(int err) {
  if (err == ENOENT && m_bIgnoreENOENT && m_bToleratedErrors) {
    QX_LOG(7, 0, "Ignoring ENOENT");
    return false;
  }
  if (_inst == nullptr) {
    if (m_bComplainUninitialized) {
      m_bComplainUninitialized = false;
      QX_LOG(-1, 0, "not initialized");
    }
    return true;
  }
  for (int32_t listed : _inst->m_ignoredErrors)
    if (listed == err) return false;
  return true;
}

bool ErrorController::shouldReportError(const std::string& path, const int& err) {
  if (err == ENOENT && m_bIgnoreENOENT && m_bToleratedErrors) {
    QX_LOG(7, 0, "Ignoring ENOENT for [%s]", path.c_str());
    return false;
  }
  return true;
}

void ErrorController::resetForTests() {
  delete _inst;
  _inst = nullptr;
  m_bIgnoreENOENT = true;
  m_bToleratedErrors = true;
  m_bComplainUninitialized = true;
}
