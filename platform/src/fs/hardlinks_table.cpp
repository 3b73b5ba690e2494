// The persistent hard-link table: binary rows appended to one data file.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "core/private_store.h"
#include "qx/hardlinks.h"
#include "qx/files.h"
#include "qx/platform.h"
#include "qx/store_door.h"

namespace {

// One row on disk: this header, then the path and the GUID text (no NULs).
struct HardLinkRow_t {
  uint32_t magic;
  uint32_t ctime;
  uint64_t device;
  uint64_t inode;
  // Both lengths count bytes. A 10-byte path with a 36-byte GUID makes a row of 32 + 10 + 36 = 78
  // bytes.
  uint32_t pathLength;
  uint32_t guidLength;
};
// The header is copied to and from the file byte for byte, so its layout is the file format;
// padding or a moved field would make existing rows unreadable.
static_assert(sizeof(HardLinkRow_t) == 32, "hard-link row header is 32 bytes");
static_assert(offsetof(HardLinkRow_t, device) == 8, "device at 8");
static_assert(offsetof(HardLinkRow_t, pathLength) == 24, "path length at 24");

const uint32_t kRowMagic = 0x4b4e4c48;  // "HLNK" read as little-endian bytes

}  // namespace

std::string TCtreeTable::m_shellIndexCache;

TCtreeTable::TCtreeTable() : m_ready(false) {}

TCtreeTable::~TCtreeTable() {}

// Opens nothing itself: it reports whether an earlier load left the table ready.
int TCtreeTable::open(int /*access*/) { return m_ready ? 0 : -1; }

void TCtreeTable::shellPrompt() {
  std::vector<std::string> lines;
  listRows(lines);
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Starts read-only and not ready, so inserts and searches return -1 until setDirectory succeeds.
HardLinksTable::HardLinksTable() : m_readOnly(true), m_searchKey(0, 0) { m_next = m_byKey.end(); }

HardLinksTable::~HardLinksTable() {}

int HardLinksTable::setDirectory(const std::string& dir, bool readOnly, const std::string& name) {
  // Drops the old rows first, so a call that fails leaves the table not ready.
  close();
  if (dir.empty() || name.empty() || qx::knob::countedRefuses("HardLinksTable::setDirectory")) return -1;
  std::string file = dir + "/" + name + ".dat";
  if (!readOnly) {
    // Made when missing; its rows are appended through the write gate.
    const int fd = qx::openPastGate(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC);
    if (fd < 0) return -1;
    ::close(fd);
  }
  std::string data;
  if (!qx::readFile(file, data)) return -1;
  size_t at = 0;
  while (at < data.size()) {
    HardLinkRow_t header;
    bool whole = data.size() - at >= sizeof header;
    if (whole) {
      // Copied out because a row may start at any offset, with no alignment for the header's
      // 64-bit fields.
      memcpy(&header, data.data() + at, sizeof header);
      at += sizeof header;
      whole = header.magic == kRowMagic &&
              data.size() - at >= static_cast<size_t>(header.pathLength) + header.guidLength;
    }
    // One bad magic or cut-off row rejects the whole file, along with the rows already read.
    if (!whole) {
      close();
      return -1;
    }
    Row row{header.device, header.inode, header.ctime, data.substr(at, header.pathLength),
            data.substr(at + header.pathLength, header.guidLength)};
    at += static_cast<size_t>(header.pathLength) + header.guidLength;
    // The index stored is the position the row takes in the push_back that follows, so this order
    // matters.
    m_byKey.insert({{row.device, row.inode}, m_rows.size()});
    m_rows.push_back(row);
  }
  m_file = file;
  m_readOnly = readOnly;
  m_next = m_byKey.end();
  m_ready = true;
  return 0;
}

// Adds a row without looking for an equal key, so one device and inode pair can hold several
// paths. Null texts are stored as empty.
int HardLinksTable::insert(uint64_t device, uint64_t inode, uint32_t ctime, const char* path, const char* guid) {
  if (!m_ready || m_readOnly) return -1;
  std::string p = path ? path : "";
  std::string g = guid ? guid : "";
  HardLinkRow_t header = {kRowMagic, ctime, device, inode, static_cast<uint32_t>(p.size()),
                          static_cast<uint32_t>(g.size())};
  std::string record(reinterpret_cast<const char*>(&header), sizeof header);
  record += p;
  record += g;
  // The file comes first: if the append fails, the rows in memory stay unchanged.
  if (qx::appendRecord(m_file, record.data(), record.size()) != 0) return -1;
  m_byKey.insert({{device, inode}, m_rows.size()});
  m_rows.push_back(Row{device, inode, ctime, p, g});
  // Ends a running search; searchNext then returns 0 until searchFirst is called again.
  m_next = m_byKey.end();
  return 0;
}

// Returns 1 with the first match, 0 for none and -1 when not ready; the outputs are set only on 1.
int HardLinksTable::searchFirst(uint64_t device, uint64_t inode, std::string& path, uint64_t& ctime,
                                std::string& guid) {
  if (!m_ready) return -1;
  m_searchKey = {device, inode};
  auto it = m_byKey.lower_bound(m_searchKey);  // equal keys keep insertion order
  // lower_bound stops at the next greater key when the wanted one is absent: with (1,5) and (1,9)
  // stored, (1,7) lands on (1,9), which is no match.
  if (it != m_byKey.end() && it->first != m_searchKey) it = m_byKey.end();
  if (it == m_byKey.end()) {
    m_next = m_byKey.end();
    return 0;
  }
  const Row& row = m_rows[it->second];
  path = row.path;
  ctime = row.ctime;
  guid = row.guid;
  m_next = std::next(it);
  return 1;
}

int HardLinksTable::searchNext(std::string& path, uint64_t& ctime) {
  if (!m_ready) return -1;
  // Equal keys lie side by side, so the first different key ends the matches.
  if (m_next == m_byKey.end() || m_next->first != m_searchKey) return 0;
  const Row& row = m_rows[m_next->second];
  path = row.path;
  ctime = row.ctime;
  ++m_next;
  return 1;
}

// Leaves m_file set, which lets removeTable delete the file even after a close.
void HardLinksTable::close() {
  m_rows.clear();
  m_byKey.clear();
  // Clearing the map invalidates an iterator to one of its rows, so m_next must be reset.
  m_next = m_byKey.end();
  m_ready = false;
}

void HardLinksTable::removeTable() {
  std::string file = m_file;
  close();
  if (!file.empty()) unlink_utf(file.c_str());
  m_file.clear();
}

void HardLinksTable::listRows(std::vector<std::string>& lines) const {
  for (const Row& row : m_rows) {
    // An empty GUID prints as "-" to keep the field count, and the path goes last so that spaces
    // in it cannot shift the other fields.
    lines.push_back(std::to_string(row.device) + " " + std::to_string(row.inode) + " " + std::to_string(row.ctime) +
                    " " + (row.guid.empty() ? "-" : row.guid) + " " + row.path);
  }
}
