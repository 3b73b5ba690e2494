// The job's last PostgreSQL error text and code.

#include <atomic>
#include <mutex>
#include <string>

#include "qx/postgres.h"

namespace {

// Keeps one error text and one error code for the whole process; a mutex guards the text with its
// flag, while the code is a separate atomic.
std::mutex g_lastErrorMutex;
std::string g_lastErrorText;
// Tells a stored empty text from none at all, for which PGLastError returns null.
bool g_lastErrorSet = false;
std::atomic<int> g_lastErrorCode{0};

}  // namespace

const char* PGLastError(const char* text) {
  std::lock_guard<std::mutex> lock(g_lastErrorMutex);
  if (text) {
    g_lastErrorText = text;
    g_lastErrorSet = true;
  }
  return g_lastErrorSet ? g_lastErrorText.c_str() : nullptr;
}

void SetPGLastErrCode(int code) { g_lastErrorCode = code; }

int GetPGLastErrCode() { return g_lastErrorCode; }

void ResetPGLastErrorForTests() {
  std::lock_guard<std::mutex> lock(g_lastErrorMutex);
  g_lastErrorText.clear();
  g_lastErrorSet = false;
  g_lastErrorCode = 0;
}
