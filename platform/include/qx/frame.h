#pragma once
// Framed record files: the archive files and the index records of the local
// platform. Each record is a fixed header followed by `length` payload bytes,
// untouched, appended with one write so several processes can share a file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qx {

enum QxFrameKind : uint32_t {
  QX_FRAME_BUFFER = 1,     // a pipeline buffer; type = the buffer type
  QX_FRAME_CONTROL = 2,    // a control record; type = QxControlCode, payload = "key=value\n" lines
  QX_FRAME_INDEX = 3,      // an index record; type chosen by the indexing service
  QX_FRAME_VIOLATION = 4,  // misuse of a protocol; payload = text saying what
};

struct QxFrameHeader_t {
  uint32_t magic;   // QX_FRAME_MAGIC
  uint32_t kind;    // QxFrameKind
  uint32_t type;    // buffer type, control code or index record type
  uint32_t pid;     // process that wrote the record
  uint64_t length;  // payload bytes that follow the header
};
static_assert(sizeof(QxFrameHeader_t) == 24, "frame header is 24 bytes");
static_assert(offsetof(QxFrameHeader_t, magic) == 0, "magic at 0");
static_assert(offsetof(QxFrameHeader_t, kind) == 4, "kind at 4");
static_assert(offsetof(QxFrameHeader_t, type) == 8, "type at 8");
static_assert(offsetof(QxFrameHeader_t, pid) == 12, "pid at 12");
static_assert(offsetof(QxFrameHeader_t, length) == 16, "length at 16");

constexpr uint32_t QX_FRAME_MAGIC = 0x52465851;  // "QXFR" little-endian

struct QxFrame {
  QxFrameHeader_t header;
  std::string payload;
};

// Appends one record (header and payload in one write), whole or not at all
// (qx::appendParts). Returns 0 or -errno.
int appendFrame(const std::string& path, uint32_t kind, uint32_t type, const void* payload,
                size_t length);
// The same, to the file open on `fd` (for appending: O_APPEND).
int appendFrame(int fd, uint32_t kind, uint32_t type, const void* payload, size_t length);

// Appends records to one framed file at a time, keeping its O_APPEND
// descriptor open between records. Switching to another path writes what is
// held for the old one and closes it. Not copyable.
//
// A record given to `hold` may stay in the process and go to the file later
// with others in one write: records held are written, in the order given,
// before any record appended after them, by `flush`, `close`, a switch to
// another path, a FrameReader of any path opened in this process, fork (so a
// child starts with nothing held), process exit through exit(), and the next
// `hold` once what is held is 256 KiB. A record held as the end of a unit (an
// item: `endsUnit`) makes what is held up to it whole: the whole units held
// are written without the records after them (`flushWhole`) by a message to
// another process (qx::writeAll), a test's hold (qx::knob::hold), and, once
// they are a second old, by the next unit's end or else by the process's
// clock, a thread of the platform that runs while whole units are held
// (whatever the holding thread does meanwhile: a long read). A loss the
// clock meets fails the next `flushWhole` (the next message), as if that had
// met it. A record
// is held only while room for everything held is reserved in the file
// (fallocate beyond its end), so writing it later cannot find the disk full;
// otherwise, or when it is large, it is written at once. Every write stays
// whole-record: records of other processes never interleave with these, and
// a write that fails part-way keeps only the records that reached the file
// whole (qx::appendParts). Should a failed write lose records of earlier
// calls all the same, every later call for that path fails with the same
// error, so a file that lost records is never completed as good.
// Knob (counted once per record): "append.shortWrite" as for appendParts;
// the records held before it are written whole first.
// The writeback of what an appender wrote is started every few MiB, so that
// `sync` at the file's end waits for little more than the last of it.
// Each write passes the write gate (qx/write_gate.h): behind a closed gate
// records, those held among them, are dropped and answered 0, and a file
// not open yet is not opened; a record under a WritePass is written alone,
// what was held is dropped.
class FrameAppender {
 public:
  FrameAppender();
  ~FrameAppender();
  FrameAppender(const FrameAppender&) = delete;
  FrameAppender& operator=(const FrameAppender&) = delete;

  // Writes the record now, after the records held. Returns 0 or -errno.
  int append(const std::string& path, uint32_t kind, uint32_t type, const void* payload, size_t length);
  // Keeps the record for a later write, or writes it now as append does;
  // `endsUnit`: the record ends a unit (see above). Returns 0 or -errno.
  int hold(const std::string& path, uint32_t kind, uint32_t type, const void* payload, size_t length,
           bool endsUnit = false);
  // Writes the records held. Returns 0 or -errno (also when an earlier write
  // lost records).
  int flush();
  // Writes the whole units held; the records after them stay held. Returns 0,
  // or -errno when they could not be written now (a loss met before was
  // answered to the call that met it; every later call fails with it).
  int flushWhole();
  // Writes the records held and flushes the data of the file at `path` to
  // stable storage (qx::syncDescriptor), through the descriptor in use when
  // it is that file's, else through one of its own. Returns 0 or -errno
  // (also when an earlier write lost records).
  int sync(const std::string& path);
  // Writes the records held, gives back the room reserved beyond the end of
  // the file, and closes it.
  void close();

 private:
  int use(const std::string& path);
  int write(const QxFrameHeader_t& header, const void* payload, size_t length, bool failLast);
  void wroteBytes(size_t bytes);
  bool reserve(size_t bytes);
  void closeLocked();
  int flushLocked();
  int flushWholeLocked();
  int64_t writeDue();
  void dropHeld();
  friend struct FrameAppenderRegistry;

  struct State;
  State* m_state;
};

// Writes the records every FrameAppender of this process holds (see
// FrameAppender::hold). Returns 0, or the first error.
int flushHeldRecords();
// Writes the whole units every FrameAppender of this process holds (see
// FrameAppender::flushWhole). Returns 0, or the first error met now.
int flushWholeHeldRecords();

// Reads the records of a framed file one at a time, front to back, holding
// no more than the record just read: a file of any size is read in the
// memory of its largest record. Damage stops the reading: a header cut
// short, a bad magic, or a payload length larger than what is left of the
// file (which is never allocated). Not copyable.
class FrameReader {
 public:
  explicit FrameReader(const std::string& path);
  // Reads the file open on `fd` (for reading), from its start, through a
  // descriptor of its own that shares the file offset of `fd`; `path` only
  // names the file in error(). The caller keeps `fd`.
  FrameReader(int fd, const std::string& path);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Reads the next record into `frame` (its payload replaced). Returns 1 for
  // a record, 0 at the clean end of the file, -1 when the file cannot be
  // opened or read or is damaged there: error() says what and where, and
  // every later call answers -1 too.
  int next(QxFrame& frame);
  // As next, but the payload is read only when `wanted` answers true for
  // the record's header; otherwise it is passed over unread (frame.payload
  // is left empty) and still checked to lie within the file. Counting the
  // data of a large file this way reads little more than its headers.
  int next(QxFrame& frame, const std::function<bool(const QxFrameHeader_t&)>& wanted);
  // What stopped the reading; "" while nothing did.
  const std::string& error() const { return m_error; }
  // Records read so far.
  uint64_t records() const { return m_records; }

 private:
  int fail(const std::string& what);
  // Reads through `fd` (taken over; -1 when it could not be opened).
  void start(int fd);

  std::string m_path;
  struct Impl;
  Impl* m_impl;
  uint64_t m_offset = 0;   // byte offset of the next record
  uint64_t m_records = 0;
  std::string m_error;
};

// Reads every record of a file into `frames` (for files known to be small:
// index records, tests). Returns false when the file cannot be read or is
// damaged (see FrameReader); the records before that stay in `frames` and
// `error` says what is wrong.
bool readFrames(const std::string& path, std::vector<QxFrame>& frames, std::string* error = nullptr);

}  // namespace qx
