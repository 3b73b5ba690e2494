#pragma once
// Job events: `EvEvent`, the event connection of a job driver or file
// object, which is also its debug log, and the process check-in. Events and
// check-ins are written to the job's journal (qx/journal.h) under the
// process's job id (EvDebug::setJobId):
//   "event"    severity=critical|major|minor, code=0x%08X, arg1=..., arg2=...
//              (texts as given; numbers in decimal)
//   "checkIn"  name=<name the process checked in under>
//   "returnItem" kind=, name=, mtime=, size= (EvBackupReturn)
//
// Knob: "EvEvent.initialize = refuse" makes initialize answer 0 (not ready).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qx/log.h"

// Argument types of an event message.
enum EvArgumentType {
  EV_ARG_INT = 5,        // 32-bit signed, little-endian
  EV_ARG_UINT = 6,       // 32-bit unsigned, host order
  EV_ARG_LONGLONG = 9,   // 64-bit signed, little-endian
  EV_ARG_TEXT = 11,      // NUL-terminated text
};

// Called by the event system for messages addressed to the process.
typedef void (*EvEventCallback)(void* context);

class EvEvent : public EvDebug {
 public:
  EvEvent() {}
  explicit EvEvent(const EvDebugFileInstance& file) : EvDebug(file) {}
  explicit EvEvent(const EvDebugFileInstance* file) : EvDebug(file) {}

  // Connects to the event system. Returns 1 when ready, 0 when the
  // connection is refused. The mode, the constant, the callback and the name
  // are accepted as the event system's parameters and not otherwise used.
  int initialize(int mode, uint32_t constant, int flags, EvEventCallback callback,
                 const char* name);
  bool isInitialized() const { return m_initialized; }
  // Ends the connection; events raised afterwards are still recorded.
  void disconnect() { m_initialized = false; }

  // Queues one argument of the next event, copying the value by its type:
  // a text up to its NUL (null queues ""), 4 bytes for types 5 and 6, 8
  // bytes for 9. Other types are ignored.
  void addArgument(const void* value, int type);
  // The queued arguments, as texts, in order.
  std::vector<std::string> queuedArguments() const;
  size_t argumentCount() const { return m_arguments.size(); }

  // Byte-order conversions of the event wire: numbers travel little-endian.
  static int littleEndianInt(int value);
  static long long littleEndianLongLong(long long value);

  EvEvent& operator<<(const char* text) {
    addArgument(text, EV_ARG_TEXT);
    return *this;
  }
  EvEvent& operator<<(int value) {
    int wire = littleEndianInt(value);
    addArgument(&wire, EV_ARG_INT);
    return *this;
  }
  EvEvent& operator<<(unsigned int value) {
    addArgument(&value, EV_ARG_UINT);
    return *this;
  }
  EvEvent& operator<<(long value) {
    long long wire = littleEndianLongLong(value);
    addArgument(&wire, EV_ARG_LONGLONG);
    return *this;
  }
  EvEvent& operator<<(long long value) {
    long long wire = littleEndianLongLong(value);
    addArgument(&wire, EV_ARG_LONGLONG);
    return *this;
  }

  // Raise a job event with the queued arguments, which are then cleared.
  // Return 0, or -errno when the event could not be recorded.
  int CriticalEvent(uint32_t code, int reserved1, int reserved2);
  int MajorEvent(uint32_t code, int reserved1, int reserved2);
  int MinorEvent(uint32_t code, int reserved1, int reserved2);

  // Writes the platform's message text for `code` into buffer (at most
  // size - 1 characters, always terminated when size > 0): an installation
  // error's text (QXPI_ErrorText), else "Platform message 0x%08X". Returns
  // buffer.
  char* evPrintf(uint32_t code, char* buffer, size_t size, int flags);

 private:
  struct Argument {
    int type;
    std::string bytes;
  };
  int raise(const char* severity, uint32_t code);

  bool m_initialized = false;
  std::vector<Argument> m_arguments;
};

// Checks the process in with the job manager under `name` (written to the
// journal of the process's job) and makes it the process name of its log
// lines. Returns 0, or -errno when it could not be recorded.
int uxsvc_checkin(const char* name);

// Receiver of the items a backup object backed up, for whoever started the
// backup. Each item is written to the journal of the process's job.
class EvBackupReturn {
 public:
  EvBackupReturn() {}
  virtual ~EvBackupReturn() {}
  EvBackupReturn(const EvBackupReturn&) = delete;
  EvBackupReturn& operator=(const EvBackupReturn&) = delete;

  // Reports one item: its kind (1 = a backed-up item), name (null is ""),
  // modification time and size. The reserved values are not used. Returns 0,
  // or -errno when it could not be recorded.
  virtual int returnItem(int kind, const char* name, int64_t mtime, uint64_t size, int reserved1,
                         int reserved2);
};
