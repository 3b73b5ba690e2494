// Job events and check-in, recorded in the job's journal.

#include "qx/event.h"

#include <endian.h>

#include <cstdio>

#include "qx/installation.h"
#include "qx/journal.h"
#include "qx/platform.h"

// Collects typed arguments for a job event and writes the event as one journal entry under the
// current job id. addArgument queues raw bytes, and the severity methods go through raise, which
// turns the queue into text and empties it, so arguments must be added before the event they
// belong to. The check-in and returned-item calls write entries of their own and leave that queue
// alone.
int EvEvent::initialize(int, uint32_t, int, EvEventCallback, const char*) {
  if (qx::knob::refuses("EvEvent.initialize")) {
    m_initialized = false;
    return 0;
  }
  m_initialized = true;
  return 1;
}

// Copies the bytes at once, so the caller's variable may change or go away afterwards. A null text
// is still queued, as an empty one, and keeps its place in the numbering; an integer pointer must
// lead to 4 readable bytes, or 8 for EV_ARG_LONGLONG.
void EvEvent::addArgument(const void* value, int type) {
  Argument argument{type, std::string()};
  switch (type) {
    case EV_ARG_TEXT:
      if (value != nullptr) argument.bytes = static_cast<const char*>(value);
      break;
    case EV_ARG_INT:
    case EV_ARG_UINT:
      argument.bytes.assign(static_cast<const char*>(value), 4);
      break;
    case EV_ARG_LONGLONG:
      argument.bytes.assign(static_cast<const char*>(value), 8);
      break;
    default:
      return;  // not a type the event wire carries
  }
  m_arguments.push_back(std::move(argument));
}

std::vector<std::string> EvEvent::queuedArguments() const {
  std::vector<std::string> texts;
  for (const Argument& argument : m_arguments) {
    switch (argument.type) {
      case EV_ARG_INT: {
        uint32_t wire;
        memcpy(&wire, argument.bytes.data(), 4);
        // Signed values are held in little-endian order, as littleEndianInt gives them: the bytes
        // FE FF FF FF become "-2".
        texts.push_back(std::to_string(static_cast<int32_t>(le32toh(wire))));
        break;
      }
      case EV_ARG_UINT: {
        uint32_t value;
        memcpy(&value, argument.bytes.data(), 4);
        // Taken in the host's own byte order, with no conversion.
        texts.push_back(std::to_string(value));
        break;
      }
      case EV_ARG_LONGLONG: {
        uint64_t wire;
        memcpy(&wire, argument.bytes.data(), 8);
        texts.push_back(std::to_string(static_cast<int64_t>(le64toh(wire))));
        break;
      }
      default:
        texts.push_back(argument.bytes);
    }
  }
  return texts;
}

int EvEvent::littleEndianInt(int value) {
  return static_cast<int>(htole32(static_cast<uint32_t>(value)));
}

long long EvEvent::littleEndianLongLong(long long value) {
  return static_cast<long long>(htole64(static_cast<uint64_t>(value)));
}

int EvEvent::raise(const char* severity, uint32_t code) {
  char codeText[16];
  snprintf(codeText, sizeof codeText, "0x%08X", code);
  qx::JournalArgs args{{"severity", severity}, {"code", codeText}};
  std::vector<std::string> texts = queuedArguments();
  // Numbered from 1 in the order queued: two arguments become arg1 and arg2.
  for (size_t i = 0; i < texts.size(); ++i) args.emplace_back("arg" + std::to_string(i + 1), texts[i]);
  // Emptied whatever the journal answers, so a failed write does not carry its arguments into the
  // next event.
  m_arguments.clear();
  return qx::journal(static_cast<uint64_t>(getJobId()), "event", args);
}

int EvEvent::CriticalEvent(uint32_t code, int, int) { return raise("critical", code); }

int EvEvent::MajorEvent(uint32_t code, int, int) { return raise("major", code); }

int EvEvent::MinorEvent(uint32_t code, int, int) { return raise("minor", code); }

char* EvEvent::evPrintf(uint32_t code, char* buffer, size_t size, int) {
  // With no room even for the terminator, nothing is written.
  if (buffer == nullptr || size == 0) return buffer;
  if (code >= QXPI_ERROR_NO_PLATFORM_FILE && code <= QXPI_ERROR_BUFFER_TOO_SMALL)
    snprintf(buffer, size, "%s", QXPI_ErrorText(code).c_str());
  else
    snprintf(buffer, size, "Platform message 0x%08X", code);
  return buffer;
}

int uxsvc_checkin(const char* name) {
  std::string text = name ? name : "";
  // An empty or null name keeps the process name as it is, but the check-in is still recorded.
  if (!text.empty()) qx::setProcessName(text);
  return qx::journal(static_cast<uint64_t>(EvDebug::getJobId()), "checkIn", {{"name", text}});
}

int EvBackupReturn::returnItem(int kind, const char* name, int64_t mtime, uint64_t size, int, int) {
  return qx::journal(static_cast<uint64_t>(EvDebug::getJobId()), "returnItem",
                     {{"kind", std::to_string(kind)},
                      {"name", name != nullptr ? name : ""},
                      {"mtime", std::to_string(mtime)},
                      {"size", std::to_string(size)}});
}
