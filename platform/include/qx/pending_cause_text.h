#pragma once
// What the job manager tells a person of a pending cause: the text of each
// code a job can set, shown with the arguments the job gave it.

#include <cstdint>

namespace qx {

// The text of pending cause `code`, in plain words ("could not locate
// collect files: the backup shall be restarted from the scan phase"), or
// null for a code no job of this engine sets.
const char* pendingCauseText(uint32_t code);

}  // namespace qx
