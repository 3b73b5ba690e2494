#pragma once
// The appends of the index record files, shared by the indexing family.

#include <cstdint>
#include <string>

namespace qx {
namespace index_detail {

// Appends one QX_FRAME_INDEX record of `type` to the record file at `path`
// (qx::appendFrame) and notes the file for the process's flush when it
// reports its work done (qx::syncWritten). Returns 0 or -errno.
int appendIndexRecord(const std::string& path, uint32_t type, const std::string& payload);
// A record of index/records written by no connection: connection 0, then
// `text`. Returns 0 or -errno.
int appendUnattachedRecord(uint32_t type, const std::string& text);

}  // namespace index_detail
}  // namespace qx
