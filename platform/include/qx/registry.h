#pragma once
// The agent's registry: named values in sections, read and written through a
// short-lived `QXPlatformInfo`.
//
// Storage: "<root>/registry.ini", one "[Section]" line per section and one
// "name = value" line per value. Blanks around names and values are dropped;
// a line whose first non-blank character is '#' or ';' is a comment. Section
// and value names are compared exactly (case matters) and may hold any
// character but '=' and line ends (dots included). When a value occurs twice
// in a section the first one counts.
//
// Readers never lock: every writer replaces the whole file through a
// temporary that is renamed over it, so a reader sees the old or the new file,
// never a part of one. Writers serialise on flock of "<root>/registry.ini.lock",
// so concurrent writers of several processes lose no update.
//
// Knob: "registry.setNumber = refuse" makes setNumber fail without writing.

#include <cstdint>
#include <string>

class QXPI_Focus;

class QXPlatformInfo {
 public:
  // A reader focused on the local client (the only client of this platform).
  QXPlatformInfo();
  ~QXPlatformInfo();
  QXPlatformInfo(const QXPlatformInfo&) = delete;
  QXPlatformInfo& operator=(const QXPlatformInfo&) = delete;

  // Focuses the reader on a client. Every client of this platform shares the
  // one registry, so the focus changes no answer.
  void setFocus(const QXPI_Focus& focus);

  // Each getter returns true when the value exists (and, for numbers and
  // booleans, reads as one) and only then writes *out; otherwise *out keeps
  // the caller's default. A null out is allowed and only tests for the value.
  bool getString(const char* section, const char* name, std::string* out);
  // Decimal, or hexadecimal with "0x"; a leading '-' stores the two's
  // complement. Blanks around the number are allowed, anything else is not.
  bool getNumber(const char* section, const char* name, unsigned long* out);
  // The 64-bit form, truncated to 32 bits; stores only when that form succeeds.
  bool getNumber(const char* section, const char* name, unsigned int* out) {
    unsigned long value = 0;
    if (!getNumber(section, name, &value)) return false;
    if (out) *out = static_cast<unsigned int>(value);
    return true;
  }
  // "1", "true", "yes", "y", "on" read as true; "0", "false", "no", "n",
  // "off" as false (any case). Any other text counts as absent.
  bool getBoolean(const char* section, const char* name, bool* out);

  // Writes the number in decimal, creating the file and the section when
  // missing. Returns true when the new file is in place; false (and the old
  // file unchanged) on any failure.
  bool setNumber(const char* section, const char* name, unsigned long value);

  // Name of the physical machine this process runs on: the environment
  // variable QX_PHYSICAL_MACHINE when set (a process started by a remote
  // command, qx/network.h, or a test playing another client), else
  // [Platform] PhysicalMachine of platform.ini, else the local client name.
  // Never null.
  static const char* getPhysicalMachine();
  // Mangled network host name of a client (this platform does not mangle: the
  // client's network host name). True when the client is known.
  static bool getClientHostNameMangled(const char* clientName, std::string& out);
  // Installation kind as a bit set: 1 management server, 2 media server,
  // 4 client ([Platform] PlatformType of platform.ini, 4 when absent).
  static unsigned int getQXPlatformType();
  // Mangled host name of the management server into buffer (size bytes,
  // always NUL-terminated). True when the installation names one.
  static bool findHelmsteaderHostNameMangled(char* buffer, size_t size);
  // Client name of the management server ([Platform] ManagementClientName,
  // else the management host name) into buffer. True when known.
  static bool getHelmsteaderClientName(char* buffer, size_t size);

 private:
  std::string m_focusClient;
};

// Splits a mangled host-name text, "<host>*<second name>*<number>*<number>"
// (trailing parts may be left out), into its parts. A text without '*' is a
// plain host name, which this platform's own texts are: both names are the
// text. A missing second name is the host name; a missing or non-numeric
// number is 0. Returns 0, or -1 (outputs untouched) for a null or empty text.
int DemangleHostName(const char* text, std::string& host, std::string& second, int& number1,
                     int& number2);
