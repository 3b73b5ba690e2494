#pragma once
// Items read back from archive files: the buffers of each writing process
// grouped into the items the backup sent, in the order it sent them.
//
// The item stream of a process, by buffer type:
//   0x149  hard-link dedupe command: at most once per process, before its
//          first item (not an item); 4 bytes, the value 1 big-endian
//   0x80   the item's file header, network byte order, version 3 and magic
//          0x50C0, in one of two lengths:
//            1160 bytes, the whole header;
//            133 + h_namelen bytes (never more than 1160), the header cut
//            after its name, as sent through a pipelayer.
//          h_namelen is what the writer stores: the per-file writer counts
//          the name's NUL (strlen + 1), the volume and browse-view writers
//          do not (strlen). Both are read.
//   0x9F   index metadata, 0x81 and 0x13A optional headers, 0x122
//          object-server metadata: kept with the item, in order
//   0x02   data; 0x125 a hole: 4 bytes, the length of a run of zero bytes not
//          sent (big-endian)
//   0x82   end of an item backed up, 0x86 end of an item that failed; an
//          optional NUL-terminated text (a link target, for example)
// Buffers of several processes in one file are told apart by the writer's
// pid; each process's items keep their order.
//
// Names too long for the header: an item whose path does not fit the name
// field (a path of 1024 bytes or more, a directory of more than 959) is sent
// under a permissible ancestor of the path and a GUID, with the portable
// flag kItemLongPathFlag set and its whole path in its 0x9F metadata as the
// text entry kItemMetaRealPath (qx/index.h gives the entry layout).
//
// Damage (each reported as a problem, none stopping the reading): a buffer
// outside an item, a malformed header (length, version, magic, or a name
// that does not match h_namelen) or hole, a hard-link command sent twice or
// after the process's first header, an item left without its end record,
// and an item whose contents do not match its header (below).
//
// Contents against the header: an item of the per-file writer (platform
// flag kItemPerFileWriter) that ended as backed up carries, in data records
// and holes, exactly what its header announces: a regular file its size, a
// symbolic link its target and a NUL (size + 1 bytes, the same target as
// its end record's text, when it has one), a directory nothing. A member of
// a hard-link group, an item under a phony name, a pseudo item and an item
// hidden in browse may carry nothing instead (their data goes with another
// item, or they have none); a stub carries its stub data, whatever its size.
// Other writers are not held to their header's size: a dump through a pipe
// announces 0 or a nominal size, browse and volume items announce a size
// and send no data; nor is an item that ended as failed (0x86), whose
// reading stopped part-way.
//
// Header-only items: the alternative views of a volume are published as
// bare headers, each followed directly by the next header with no end
// record. A header is read as such an item (headerOnly set, endType 0, not a
// problem) when nothing but the next header or the end of the records
// follows it and it is a directory (mode S_IFDIR) that either lies at or
// below the view root kItemViewRoot, or is "/" directly followed by the view
// root's own header. Any other item left without its end record (a regular
// file under the view root, a directory elsewhere, an item with metadata or
// data) is damage and reported.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qx/frame.h"

namespace qx {

enum ItemBufferType : uint32_t {
  kItemData = 0x02,
  kItemHeader = 0x80,
  kItemOptionalHeader = 0x81,
  kItemEnd = 0x82,
  kItemEndFailed = 0x86,
  kItemMetadata = 0x9F,
  kItemObjectMetadata = 0x122,
  kItemHole = 0x125,
  kItemOptionalHeader4 = 0x13A,
  kItemHardLinkDedupe = 0x149,
};

// Where the fields read here lie in a file header.
constexpr size_t kItemHeaderSize = 1160;
constexpr size_t kItemHeaderVersion = 0x00;   // u32, 3
constexpr size_t kItemHeaderMagic = 0x04;     // u32, 0x50C0
constexpr size_t kItemHeaderNlink = 0x08;     // u32
constexpr size_t kItemHeaderNameLen = 0x0C;   // u32, with or without the NUL (see above)
constexpr size_t kItemHeaderMode = 0x10;      // u64
constexpr size_t kItemHeaderUid = 0x18;       // u64
constexpr size_t kItemHeaderGid = 0x20;       // u64
constexpr size_t kItemHeaderPlatformFlags = 0x30;  // u64
constexpr size_t kItemHeaderSizeField = 0x38; // u64, h_filesize
constexpr size_t kItemHeaderMtime = 0x40;     // u64
constexpr size_t kItemHeaderCtime = 0x48;     // u64
constexpr size_t kItemHeaderFlags = 0x64;     // u32
constexpr size_t kItemHeaderPortableFlags = 0x6C;  // u32
constexpr size_t kItemHeaderAtime = 0x7C;     // u32
constexpr size_t kItemHeaderName = 0x84;      // char[1028]
constexpr size_t kItemHeaderNameSize = 1028;
// The short form of a header: its first 133 + h_namelen bytes.
constexpr size_t kItemHeaderShortFixed = 133;
constexpr uint32_t kItemHeaderVersionValue = 3;
constexpr uint32_t kItemHeaderMagicValue = 0x50C0;
// Portable flag of an item sent under a GUID name for a path too long for
// the header, and the metadata entry that carries its whole path.
constexpr uint32_t kItemLongPathFlag = 0x20;
constexpr uint32_t kItemMetaRealPath = 0x5EB743E8;
// Platform flags (h_platform_flags) read here: set on every header of the
// per-file writer; a stub; a pseudo item; an item hidden in browse; a
// member of a hard-link group (two bits, always together).
constexpr uint64_t kItemPerFileWriter = 0x100000000000000ull;
constexpr uint64_t kItemStub = 0x200000000000000ull;
constexpr uint64_t kItemPseudo = 0x20000000000000ull;
constexpr uint64_t kItemHiddenInBrowse = 0x8000000000ull;
constexpr uint64_t kItemHardLinkMember = 0x6000000000000000ull;
// Portable flags (h_portable_flags) read here: a stub, a stub sent with its
// data GUID, not countable (a later member of a hard-link group or a
// job-results item), a phony hard-link name, the head of a new hard-link
// group.
constexpr uint32_t kItemPortableStub = 0x4;
constexpr uint32_t kItemPortableStubWithGuid = 0x8;
constexpr uint32_t kItemPortableNotCountable = 0x200;
constexpr uint32_t kItemPortablePhonyName = 0x400;
constexpr uint32_t kItemPortableNewHardLinkGroup = 0x8000;

// The hidden directory directly below "/" under which alternative views are
// published.
constexpr const char kItemViewRoot[] = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}";

struct ArchiveItem {
  uint32_t pid = 0;             // the process that sent it
  uint64_t index = 0;           // its place among the items read, from 0, in the order of the headers
  uint64_t record = 0;          // its header's place among the records given to the reader, from 0
  std::string header;           // the header bytes as sent
  // Fields of the header, in host order.
  std::string name;
  uint32_t nlink = 0;
  uint64_t mode = 0, uid = 0, gid = 0, size = 0, mtime = 0, ctime = 0, platformFlags = 0;
  uint32_t flags = 0, atime = 0, portableFlags = 0;
  // Metadata and optional headers, as (buffer type, payload), in order.
  std::vector<std::pair<uint32_t, std::string>> extras;
  // The item's contents as sent: data records and holes, in order. `data`
  // holds the bytes of the data records only (a hole is never expanded into
  // it), and only when the reader keeps data, or, for a symbolic link, when
  // their payloads were read (up to kItemLinkDataKept bytes); `dataBytes`
  // counts them always. `holes` lists each run of zero bytes not sent as
  // (offset in the contents, length), holes sent back to back merged into
  // one.
  // `contentSize` is the data bytes plus the hole bytes.
  std::string data;
  uint64_t dataBytes = 0;
  std::vector<std::pair<uint64_t, uint64_t>> holes;
  uint64_t contentSize = 0;
  uint32_t endType = 0;         // kItemEnd or kItemEndFailed; 0 when none came
  bool headerOnly = false;      // a view header sent without an end record (above)
  std::string endText;          // the end record's text, without its NUL

  // The contents with every hole as zero bytes: `data` and the holes put
  // together. For items small enough to hold in memory, read with their
  // data kept.
  std::string contents() const;
  // Total bytes of the holes.
  uint64_t holeBytes() const;
  // The path the item stands for: its name, or for an item sent under a
  // GUID name (kItemLongPathFlag) the whole path its metadata carries; the
  // name when that metadata is missing.
  std::string path() const;
  // An item handed out without an end record that is not a header-only
  // view item: its sending was cut short.
  bool cutShort() const { return endType == 0 && !headerOnly; }
  // A member of a hard-link group, or an item sent under a phony
  // hard-link name: its data, and the text of its end record, may be
  // those of its group.
  bool hardLinked() const;
};

// The data a reader keeps of a symbolic link when it keeps no data: more
// than any link target the writers send.
constexpr size_t kItemLinkDataKept = 65536;

// Groups buffer records into items as they come, holding only the items
// still open: read with `keepData` false, a file of any size is gone
// through in the memory of its largest record. Control, index and violation
// records are passed over. Feed the records of the files of one job in
// order through one reader: a process's hard-link command counts across
// them. Not copyable.
class ArchiveItemReader {
 public:
  // `onItem` receives each item once it is over: at its end record, when
  // the next header of its process cuts it short, or at finish().
  ArchiveItemReader(std::function<void(ArchiveItem&)> onItem, bool keepData = true);
  ~ArchiveItemReader();
  ArchiveItemReader(const ArchiveItemReader&) = delete;
  ArchiveItemReader& operator=(const ArchiveItemReader&) = delete;

  void take(const QxFrame& frame);
  // The contents of each item as they come, before the item is over (a
  // restore writes them out in the memory of one record): `onContents` gets
  // the item as read so far (its header, the extras before its data), the
  // offset in its contents and, for a data record, its bytes (null for a
  // hole: `length` zero bytes not sent). With it, take() needs every data
  // record's payload (wants).
  typedef std::function<void(const ArchiveItem& item, uint64_t offset, const char* bytes, uint64_t length)>
      ContentsSink;
  void setContentsSink(ContentsSink onContents);
  // Whether take() needs the payload of the record with this header: with
  // `keepData` false, the payload of a data record is needed only for a
  // symbolic link (FrameReader::next can pass the others over unread).
  bool wants(const QxFrameHeader_t& header) const;
  // The end of the records: items still open are reported and handed out.
  void finish();
  // What was found damaged, one text each ("pid N: ..."), in order.
  const std::vector<std::string>& problems() const;
  // The problems other than items left without their end record (items
  // cut short, see ArchiveItem::cutShort): damage to records that were
  // written, rather than a sending that stopped.
  std::vector<std::string> damage() const;
  // The other problems: items left without their end record.
  std::vector<std::string> cutShort() const;

 private:
  struct Impl;
  Impl* m_impl;
};

// The items of `frames`, in the order of their headers. Records out of place
// are described in `problems`, one text each, and do not stop the reading.
std::vector<ArchiveItem> readArchiveItems(const std::vector<QxFrame>& frames,
                                          std::vector<std::string>* problems = nullptr);

// The name of an item buffer type ("data", "file header", ...); "" when unknown.
const char* itemBufferTypeName(uint32_t type);

}  // namespace qx
