#pragma once
// The test hold of the calls that set an item's times (knob "times.hold",
// qx/timepreserve.h).

namespace qx {
namespace detail {

// Waits while the file named by the knob "times.hold.while" exists when the
// counted knob "times.hold" picks this call; `path` names the item in the
// log line. Returns at once without knobs.
void holdTimesChange(const char* path);

}  // namespace detail
}  // namespace qx
