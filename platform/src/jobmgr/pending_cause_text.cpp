// The texts of the pending causes the engine's jobs set, by code.

#include "qx/pending_cause_text.h"

namespace qx {
namespace {

struct CauseText {
  uint32_t code;
  const char* text;
};

// Every code a job sets, as its completion or as a pending cause; the job
// adds what it knows (a path, an error, a database) as arguments.
const CauseText kCauseTexts[] = {
    {0x5, "the servers' roles changed: the job runs again against the server that now takes its backups"},
    {0x6000006, "the job could not set up its control by the job manager"},
    {0x600000B, "a collect file could not be opened or read"},
    {0x6000028, "the job had no item object to back up its items with"},
    {0x600002B, "an item could not be read, and the job tolerates no failed item"},
    {0x6000031, "a folder could not be opened, and the job tolerates no failed item"},
    {0x6000055, "could not locate collect files: the backup shall be restarted from the scan phase"},
    {0x6000056, "a marker file kept the job's data from the archive"},
    {0x70000DB, "the object-store migration failed: some of its items failed to back up"},
    {0x1300013C, "the job was asked to quit"},
    {0x130002C5, "the job was interrupted while it read an item"},
    {0x13000533, "the end of an item could not be sent to the archive"},
    {0x13000534, "opening the items for backup failed"},
    {0x1C000075, "the subclient's folder and files could not be found"},
    {0x48000023, "the subclient's setting for collecting object lists could not be read"},
    {0x5E00000D, "the PostgreSQL server failed the job"},
    {0x5E00000F, "a PostgreSQL client tool failed"},
    {0x5E000040, "the primary and standby servers are not in a state to back up from the standby"},
    // A stream that could not get the memory or buffer an item's data needed.
    {0xFFFFFFFF, "an item's data could not be sent: no buffer for it"},
};

}  // namespace

const char* pendingCauseText(uint32_t code) {
  for (const CauseText& c : kCauseTexts)
    if (c.code == code) return c.text;
  return nullptr;
}

}  // namespace qx
