#pragma once
// Helpers shared by the archive pipeline's source files.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qx/archive.h"
#include "qx/archive_check.h"
#include "qx/frame.h"

namespace qx {
namespace archive_detail {

typedef std::vector<std::pair<std::string, std::string>> ControlValues;

// "key=value\n" lines; backslashes and line feeds in values escaped.
std::string formatControl(const ControlValues& values);
// Appends one control record. 0 or -errno.
int appendControl(const std::string& path, uint32_t code, const ControlValues& values);
// Looks an archive id up in the catalog. False when absent or unreadable.
bool findCatalogEntry(uint32_t archiveId, ArchiveCatalogEntry& entry);
// Sets the state of a catalog line. 0 or a kArchive* code.
int setCatalogState(uint32_t archiveId, const std::string& state);

// Reads the archive file at `path` to its end, checking it against its
// catalog line as checkArchiveFile does, and hands every record to
// `onFrame`, its payload read only when `wanted` answers true for its
// header (every payload when `wanted` is empty).
ArchiveFileStatus readArchiveFile(const ArchiveCatalogEntry& entry, const std::string& path,
                                  const std::function<bool(const QxFrameHeader_t&)>& wanted,
                                  const std::function<void(const QxFrame&)>& onFrame);

}  // namespace archive_detail
}  // namespace qx
