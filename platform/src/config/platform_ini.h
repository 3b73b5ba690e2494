#pragma once
// Reading "<root>/platform.ini" (section [Platform]) for the installation
// facts and the configuration objects. Private to the platform library.

#include <string>

namespace qx {

// Path of platform.ini in the current root.
std::string platformIniPath();
// True when platform.ini can be read.
bool platformIniReadable();
// A [Platform] value; false when the file or the value is missing or empty.
bool platformValue(const char* key, std::string& out);
// A [Platform] value as a number: false when the file or the value is
// missing or empty, and when it is not a number, which is then named with
// the file (nameUnusableIniValue).
bool platformNumber(const char* key, unsigned long long& out);
// A [Platform] value with a default.
std::string platformValueOr(const char* key, const std::string& def);
// The local client name: ClientName, else the host name.
std::string localClientName();
// A copy of text that lives as long as the process (equal texts share one
// copy), for answers handed out as const char*.
const char* internText(const std::string& text);

}  // namespace qx
