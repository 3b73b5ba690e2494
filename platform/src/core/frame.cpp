#include "qx/frame.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/private_store.h"
#include "core/record_append.h"
#include "qx/files.h"
#include "qx/durable.h"
#include "qx/platform.h"

namespace qx {

namespace {

QxFrameHeader_t frameHeader(uint32_t kind, uint32_t type, size_t length) {
  QxFrameHeader_t h;
  h.magic = QX_FRAME_MAGIC;
  h.kind = kind;
  h.type = type;
  h.pid = static_cast<uint32_t>(currentPid());
  h.length = length;
  return h;
}

}  // namespace

int appendFrame(const std::string& path, uint32_t kind, uint32_t type, const void* payload,
                size_t length) {
  QxFrameHeader_t h = frameHeader(kind, type, length);
  struct iovec parts[2] = {{&h, sizeof h}, {const_cast<void*>(payload), length}};
  return appendRecordv(path, parts, length ? 2 : 1);
}

int appendFrame(int fd, uint32_t kind, uint32_t type, const void* payload, size_t length) {
  QxFrameHeader_t h = frameHeader(kind, type, length);
  struct iovec parts[2] = {{&h, sizeof h}, {const_cast<void*>(payload), length}};
  return appendParts(fd, parts, length ? 2 : 1);
}

// ---- FrameAppender ----

namespace {

// A record larger than this is written at once, and what is held never grows
// beyond kMaxHeld: a large buffer goes out in place, without a copy.
constexpr size_t kMaxHeldRecord = 64 << 10;
constexpr size_t kMaxHeld = 256 << 10;
// Whole units held are written once they are this old: by the next unit's
// end, or by the process's clock (FrameAppenderRegistry) when no unit ends
// meanwhile (the next item's read is slow), so a reader in another process
// waits no longer than this for them.
constexpr int64_t kMaxHeldNs = 1000 * 1000 * 1000;
// The clock writes what comes due within this much of its waking: the
// coarse clock lags the one it sleeps on by up to a tick.
constexpr int64_t kClockSlackNs = 20 * 1000 * 1000;
// The clock's thread does little: a few frames and a locked write.
constexpr size_t kClockStackBytes = 128 * 1024;
constexpr char kClockName[] = "qx-frame-clock";
// Room reserved beyond the end of the file at a time.
constexpr off_t kReserve = 1 << 20;
// Writeback of what was written is started every this many bytes, so that
// the disk takes the data while more comes and flushing the file at its
// close waits only for the last of it.
constexpr size_t kWritebackEvery = 8 << 20;
// What use() answers for a file the write gate keeps closed: nothing opened.
constexpr int kDropped = 1;

}  // namespace

struct FrameAppender::State {
  std::mutex lock;  // against flushes from other threads (readers, fork, exit)
  std::string path;
  int fd = -1;
  std::string held;           // whole records, back to back
  std::vector<size_t> ends;   // where each held record ends in `held`
  off_t end = 0;              // the file's end as far as this appender knows
  off_t reservedEnd = 0;      // room reserved up to here
  bool canReserve = true;     // false once the file refused a reservation
  int error = 0;              // a write lost held records: later calls fail
  size_t sinceWriteback = 0;  // bytes written since writeback was last started
  size_t wholeRecords = 0;    // the held records up to the end of the last whole unit
  int64_t heldSince = 0;      // when the first record held now was held (coarseNs)
  // A loss the clock met writing whole units: no caller was answered it, so
  // the next message (flushWhole) is, as if that message had met it.
  int untold = 0;
};

namespace {

// Monotonic nanoseconds, coarse (a clock tick): enough to age what is held.
int64_t coarseNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Whether this process made an appender: a process that made none holds
// nothing, and a message it sends costs no look.
std::atomic<bool> g_appendersMade{false};

}  // namespace

// Every appender of the process, for the writes at a reader, fork and exit.
struct FrameAppenderRegistry {
  std::mutex lock;
  std::vector<FrameAppender*> appenders;

  static FrameAppenderRegistry& get() {
    static FrameAppenderRegistry* registry = [] {
      auto* r = new FrameAppenderRegistry;  // never freed: used until process exit
      pthread_atfork(&FrameAppenderRegistry::beforeFork, &FrameAppenderRegistry::afterForkInParent,
                     &FrameAppenderRegistry::afterForkInChild);
      atexit([] { flushHeldRecords(); });
      g_appendersMade.store(true, std::memory_order_release);
      return r;
    }();
    return *registry;
  }

  // Nothing held crosses a fork: the parent writes it first, so the child
  // neither writes it again nor gets ahead of it.
  static void beforeFork() {
    FrameAppenderRegistry& r = get();
    r.lock.lock();
    for (FrameAppender* a : r.appenders) {
      a->m_state->lock.lock();
      a->flushLocked();
    }
  }
  static void afterForkInParent() {
    FrameAppenderRegistry& r = get();
    for (FrameAppender* a : r.appenders) a->m_state->lock.unlock();
    r.lock.unlock();
  }
  static void afterForkInChild() {
    FrameAppenderRegistry& r = get();
    for (FrameAppender* a : r.appenders) {
      a->dropHeld();
      a->m_state->lock.unlock();
    }
    // The parent's clock is not in the child: the child's first whole unit
    // held starts one of its own.
    r.clock.store(kClockNone, std::memory_order_relaxed);
    r.lock.unlock();
  }

  // The clock: a thread that writes whole units once they are kMaxHeldNs
  // old, whatever the thread that holds them does meanwhile (a long read of
  // the next item). It runs while any appender holds a whole unit, and ends
  // when none does; the next one held starts it again.
  enum : int { kClockNone = 0, kClockRunning = 1, kClockWanted = 2, kClockUnavailable = 3 };
  std::atomic<int> clock{kClockNone};
  // Set once the clock's creator has named it.
  std::atomic<bool> clockNamed{false};

  // A whole unit is held now: the clock is to look at it. Starts the clock
  // when it does not run.
  void wantClock() {
    if (clock.load(std::memory_order_relaxed) == kClockWanted) return;
    int was = clock.exchange(kClockWanted);
    if (was == kClockUnavailable) {
      clock.store(kClockUnavailable);
      return;
    }
    if (was != kClockNone) return;
    // The thread takes no signal meant for the process.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kClockStackBytes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    clockNamed.store(false, std::memory_order_relaxed);
    const int rc = pthread_create(&thread, &attributes, &FrameAppenderRegistry::clockMain, this);
    // Named before it runs: a look at the process's threads never meets it
    // under the process's own name. It waits for this, so it is still there.
    if (rc == 0) {
      pthread_setname_np(thread, kClockName);
      clockNamed.store(true, std::memory_order_release);
    }
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Without a thread (no room for one), whole units age at the next
    // unit's end as they did before there was a clock.
    if (rc != 0) clock.store(kClockUnavailable);
  }

  static void* clockMain(void* self) {
    auto* r = static_cast<FrameAppenderRegistry*>(self);
    while (!r->clockNamed.load(std::memory_order_acquire)) sched_yield();
    r->runClock();
    return nullptr;
  }

  void runClock() {
    for (;;) {
      clock.store(kClockRunning);
      int64_t next = INT64_MAX;
      {
        std::lock_guard<std::mutex> guard(lock);
        for (FrameAppender* a : appenders) next = std::min(next, a->writeDue());
      }
      if (next == INT64_MAX) {
        // Nothing whole is held: the clock ends, unless a unit was held
        // since it looked.
        int running = kClockRunning;
        if (clock.compare_exchange_strong(running, kClockNone)) return;
        continue;
      }
      struct timespec until;
      until.tv_sec = static_cast<time_t>(next / 1000000000);
      until.tv_nsec = static_cast<long>(next % 1000000000);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
      }
    }
  }
};

FrameAppender::FrameAppender() : m_state(new State) {
  FrameAppenderRegistry& r = FrameAppenderRegistry::get();
  std::lock_guard<std::mutex> guard(r.lock);
  r.appenders.push_back(this);
}

FrameAppender::~FrameAppender() {
  {
    FrameAppenderRegistry& r = FrameAppenderRegistry::get();
    std::lock_guard<std::mutex> guard(r.lock);
    r.appenders.erase(std::remove(r.appenders.begin(), r.appenders.end(), this), r.appenders.end());
  }
  close();
  delete m_state;
}

namespace {

int flushEvery(int (FrameAppender::*flush)()) {
  if (!g_appendersMade.load(std::memory_order_acquire)) return 0;
  FrameAppenderRegistry& r = FrameAppenderRegistry::get();
  std::lock_guard<std::mutex> guard(r.lock);
  int first = 0;
  for (FrameAppender* a : r.appenders) {
    const int rc = (a->*flush)();
    if (first == 0) first = rc;
  }
  return first;
}

}  // namespace

int flushHeldRecords() { return flushEvery(&FrameAppender::flush); }

int flushWholeHeldRecords() { return flushEvery(&FrameAppender::flushWhole); }

// Makes `path` the file records go to. 0, kDropped when the write gate
// drops its records (the file is not opened: a dropped record makes no
// file), or -errno.
int FrameAppender::use(const std::string& path) {
  State& s = *m_state;
  if (s.fd >= 0 && path == s.path) return 0;
  if (s.fd >= 0) {
    const int rc = flushLocked();
    if (rc != 0) return rc;
    closeLocked();
  }
  if (!writeAllowed(path)) return kDropped;
  const int fd = openForAppend(path);
  if (fd < 0) return fd;
  s.fd = fd;
  s.path = path;
  s.end = 0;
  s.reservedEnd = 0;
  s.canReserve = true;
  s.error = 0;
  s.sinceWriteback = 0;
  return 0;
}

// Counts bytes that reached the file and, every kWritebackEvery of them,
// starts the writeback of its dirty pages without waiting for it. Only a
// hint: a write error shows at the file's flush.
void FrameAppender::wroteBytes(size_t bytes) {
  State& s = *m_state;
  s.sinceWriteback += bytes;
  if (s.sinceWriteback < kWritebackEvery) return;
  s.sinceWriteback = 0;
  ::sync_file_range(s.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Writes the records held and, unless `header` is null, one more record, in
// one write. 0 or -errno.
int FrameAppender::write(const QxFrameHeader_t& header, const void* payload, size_t length, bool failLast) {
  State& s = *m_state;
  // Behind a closed write gate nothing held goes to the file, and the record
  // only with a pass.
  const WriteVerdict verdict = writeVerdict(s.path);
  if (verdict != WriteVerdict::kWrite) dropHeld();
  if (verdict == WriteVerdict::kDrop) return 0;
  struct iovec parts[3];
  int count = 0;
  if (!s.held.empty()) parts[count++] = {&s.held[0], s.held.size()};
  parts[count++] = {const_cast<QxFrameHeader_t*>(&header), sizeof header};
  if (length != 0) parts[count++] = {const_cast<void*>(payload), length};
  const size_t heldRecords = s.ends.size();
  s.ends.push_back(s.held.size() + sizeof header + length);
  size_t kept = 0;
  const int rc = detail::appendRecords(s.fd, verdict, parts, count, s.ends.data(), s.ends.size(), failLast, kept);
  s.end += static_cast<off_t>(kept > 0 ? s.ends[kept - 1] : 0);
  wroteBytes(kept > 0 ? s.ends[kept - 1] : 0);
  if (rc != 0 && kept < heldRecords) s.error = rc;  // calls that were answered 0 lost their records
  dropHeld();
  return rc;
}

int FrameAppender::flushLocked() {
  State& s = *m_state;
  if (s.ends.empty()) return s.error;
  // Records held back never pass a closed write gate.
  const WriteVerdict verdict = writeVerdict();
  if (verdict == WriteVerdict::kDrop) {
    dropHeld();
    return s.error;
  }
  struct iovec part = {&s.held[0], s.held.size()};
  size_t kept = 0;
  const int rc = detail::appendRecords(s.fd, verdict, &part, 1, s.ends.data(), s.ends.size(), false, kept);
  s.end += static_cast<off_t>(kept > 0 ? s.ends[kept - 1] : 0);
  wroteBytes(kept > 0 ? s.ends[kept - 1] : 0);
  if (rc != 0) s.error = rc;
  dropHeld();
  return s.error;
}

// Writes the held records up to the end of the last whole unit; the others
// stay held, in their order. 0, or -errno when they could not be written
// now: then nothing stays held, and every later call fails (s.error). A
// loss met before was answered to the call that met it.
int FrameAppender::flushWholeLocked() {
  State& s = *m_state;
  if (s.wholeRecords == 0) return 0;
  // After a loss nothing is held (see above): this flush's own answer.
  if (s.wholeRecords == s.ends.size()) return flushLocked();
  const WriteVerdict verdict = writeVerdict();
  if (verdict == WriteVerdict::kDrop) {
    dropHeld();
    return 0;
  }
  const size_t bytes = s.ends[s.wholeRecords - 1];
  struct iovec part = {&s.held[0], bytes};
  size_t kept = 0;
  const int rc = detail::appendRecords(s.fd, verdict, &part, 1, s.ends.data(), s.wholeRecords, false, kept);
  s.end += static_cast<off_t>(kept > 0 ? s.ends[kept - 1] : 0);
  wroteBytes(kept > 0 ? s.ends[kept - 1] : 0);
  if (rc != 0) {
    s.error = rc;
    dropHeld();
    return rc;
  }
  s.held.erase(0, bytes);
  s.ends.erase(s.ends.begin(), s.ends.begin() + static_cast<std::ptrdiff_t>(s.wholeRecords));
  for (size_t& end : s.ends) end -= bytes;
  s.wholeRecords = 0;
  s.heldSince = coarseNs();
  return 0;
}

// For the clock: writes the whole units held once they are due, a loss kept
// for the next message (untold). The time the ones held then are due
// (coarseNs), INT64_MAX when no whole unit is held.
int64_t FrameAppender::writeDue() {
  std::lock_guard<std::mutex> guard(m_state->lock);
  State& s = *m_state;
  if (s.fd < 0 || s.wholeRecords == 0) return INT64_MAX;
  // Held since no later than the end of the first whole unit.
  const int64_t due = s.heldSince + kMaxHeldNs;
  if (coarseNs() + kClockSlackNs < due) return due;
  const int rc = flushWholeLocked();
  if (rc != 0) s.untold = rc;
  return INT64_MAX;
}

// Room in the file for `bytes` more than what is held, so that writing them
// later cannot find the disk full. False when the file system gives none.
bool FrameAppender::reserve(size_t bytes) {
  State& s = *m_state;
  if (!s.canReserve) return false;
  const off_t wanted = static_cast<off_t>(s.held.size() + bytes);
  if (s.end + wanted <= s.reservedEnd) return true;
  // Other processes may have appended meanwhile: reserve from the real end.
  struct stat st;
  if (::fstat(s.fd, &st) == 0) {
    s.end = st.st_size;
    if (s.end + wanted <= s.reservedEnd) return true;
    const off_t room = std::max(kReserve, wanted);
    if (::fallocate(s.fd, FALLOC_FL_KEEP_SIZE, s.end, room) == 0) {
      s.reservedEnd = s.end + room;
      return true;
    }
  }
  s.canReserve = false;
  return false;
}

int FrameAppender::append(const std::string& path, uint32_t kind, uint32_t type, const void* payload,
                          size_t length) {
  std::lock_guard<std::mutex> guard(m_state->lock);
  int rc = use(path);
  if (rc == kDropped) return 0;
  if (rc != 0) return rc;
  if (m_state->error != 0) return m_state->error;
  return write(frameHeader(kind, type, length), payload, length, knob::countedRefuses("append.shortWrite"));
}

int FrameAppender::hold(const std::string& path, uint32_t kind, uint32_t type, const void* payload, size_t length,
                        bool endsUnit) {
  std::lock_guard<std::mutex> guard(m_state->lock);
  State& s = *m_state;
  int rc = use(path);
  if (rc == kDropped) return 0;
  if (rc != 0) return rc;
  if (s.error != 0) return s.error;
  const QxFrameHeader_t header = frameHeader(kind, type, length);
  const bool failLast = knob::countedRefuses("append.shortWrite");
  const size_t size = sizeof header + length;
  if (failLast || length > kMaxHeldRecord) return write(header, payload, length, failLast);
  if (s.held.size() + size > kMaxHeld && (rc = flushLocked()) != 0) return rc;
  // Aged at the end of each unit: whole units wait at most a unit longer.
  if (endsUnit && s.wholeRecords != 0 && coarseNs() - s.heldSince >= kMaxHeldNs && (rc = flushWholeLocked()) != 0)
    return rc;
  if (!reserve(size)) return write(header, payload, length, false);
  if (s.ends.empty()) s.heldSince = coarseNs();
  s.held.append(reinterpret_cast<const char*>(&header), sizeof header);
  s.held.append(static_cast<const char*>(payload), length);
  s.ends.push_back(s.held.size());
  if (endsUnit) {
    const bool first = s.wholeRecords == 0;
    s.wholeRecords = s.ends.size();
    if (first) FrameAppenderRegistry::get().wantClock();
  }
  return 0;
}

int FrameAppender::flush() {
  std::lock_guard<std::mutex> guard(m_state->lock);
  return m_state->fd < 0 ? 0 : flushLocked();
}

int FrameAppender::flushWhole() {
  std::lock_guard<std::mutex> guard(m_state->lock);
  State& s = *m_state;
  if (s.untold != 0) {
    // The clock lost units this process held: this call is told of it, as
    // if it had met the loss itself.
    const int rc = s.untold;
    s.untold = 0;
    return rc;
  }
  return s.fd < 0 ? 0 : flushWholeLocked();
}

int FrameAppender::sync(const std::string& path) {
  std::lock_guard<std::mutex> guard(m_state->lock);
  State& s = *m_state;
  if (s.fd < 0 || s.path != path) return syncPath(path, true);
  const int rc = flushLocked();
  return rc != 0 ? rc : syncDescriptor(s.fd, path, true);
}

void FrameAppender::close() {
  std::lock_guard<std::mutex> guard(m_state->lock);
  if (m_state->fd < 0) return;
  flushLocked();
  closeLocked();
}

// Gives back the room reserved beyond the end of the file and closes it.
void FrameAppender::closeLocked() {
  State& s = *m_state;
  // A file the write gate keeps closed is not cut either: the room stays
  // reserved until the file goes.
  if (s.reservedEnd > 0 && writeAllowed(s.path)) {
    // Under the lock of the appends: whatever lies beyond the end now is
    // nobody's record.
    while (::flock(s.fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st;
    if (::fstat(s.fd, &st) == 0 && st.st_size < s.reservedEnd) {
      if (::ftruncate(s.fd, st.st_size) != 0) {
        // Nothing lost: the room stays reserved until the file goes.
      }
    }
    ::flock(s.fd, LOCK_UN);
  }
  ::close(s.fd);
  s.fd = -1;
  s.path.clear();
  dropHeld();
  s.error = 0;
}

void FrameAppender::dropHeld() {
  m_state->held.clear();
  m_state->ends.clear();
  m_state->wholeRecords = 0;
}

// Payloads passed over unread that are longer than this are sought past.
constexpr uint64_t kSkipBySeek = 16384;
// What one read asks of the file: many small records come in one call; a
// payload larger than this is read straight into its frame.
constexpr size_t kReadAhead = 128 << 10;

struct FrameReader::Impl {
  // A descriptor of the reader's own, closed with it.
  int fd = -1;
  uint64_t size = 0;  // of the file, as last seen
  std::unique_ptr<char[]> buffer;
  size_t begin = 0, end = 0;  // the bytes read ahead not taken yet
  bool failed = false;        // a read failed (not the end of the file)

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
  // Copies up to `length` bytes of the file into `to`: the bytes read ahead
  // first, then a large rest straight from the file. The bytes copied;
  // fewer at the end of the file or on a read error (`failed`).
  size_t take(char* to, size_t length) {
    size_t got = 0;
    while (got < length) {
      if (begin == end) {
        const size_t left = length - got;
        char* into = left >= kReadAhead ? to + got : buffer.get();
        const ssize_t n = ::read(fd, into, left >= kReadAhead ? left : kReadAhead);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          failed = n < 0;
          return got;
        }
        if (into != buffer.get()) {
          got += static_cast<size_t>(n);
          continue;
        }
        begin = 0;
        end = static_cast<size_t>(n);
      }
      const size_t part = std::min(end - begin, length - got);
      memcpy(to + got, buffer.get() + begin, part);
      begin += part;
      got += part;
    }
    return got;
  }
  // Passes `length` bytes over, within the file: by a seek when they are
  // not read ahead already. False on an error.
  bool skip(uint64_t length) {
    const size_t ahead = static_cast<size_t>(std::min<uint64_t>(length, end - begin));
    begin += ahead;
    length -= ahead;
    if (length == 0) return true;
    if (length > kSkipBySeek) return ::lseek(fd, static_cast<off_t>(length), SEEK_CUR) >= 0;
    char scratch[kSkipBySeek];
    return take(scratch, static_cast<size_t>(length)) == length;
  }
};

FrameReader::FrameReader(const std::string& path) : m_path(path), m_impl(new Impl) {
  // What this process holds back is part of what a reader here must see.
  flushHeldRecords();
  start(open_utf(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
}

FrameReader::FrameReader(int fd, const std::string& path) : m_path(path), m_impl(new Impl) {
  flushHeldRecords();
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own >= 0 && ::lseek(own, 0, SEEK_SET) != 0) {
    ::close(own);
    own = -1;
  }
  start(own);
}

void FrameReader::start(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    fail("cannot open " + m_path);
    return;
  }
  m_impl->size = static_cast<uint64_t>(st.st_size);
  m_impl->fd = fd;
  m_impl->buffer.reset(new char[kReadAhead]);
}

FrameReader::~FrameReader() { delete m_impl; }

int FrameReader::fail(const std::string& what) {
  if (m_error.empty()) m_error = what;
  return -1;
}

int FrameReader::next(QxFrame& frame) { return next(frame, nullptr); }

int FrameReader::next(QxFrame& frame, const std::function<bool(const QxFrameHeader_t&)>& wanted) {
  if (!m_error.empty()) return -1;
  Impl& in = *m_impl;
  auto where = [this] { return " at record " + std::to_string(m_records) + " (byte " + std::to_string(m_offset) + ")"; };
  const size_t got = in.take(reinterpret_cast<char*>(&frame.header), sizeof frame.header);
  if (in.failed) return fail("read error" + where());
  if (got == 0) return 0;
  if (got != sizeof frame.header) return fail("truncated record header" + where());
  if (frame.header.magic != QX_FRAME_MAGIC) return fail("bad magic" + where());
  const uint64_t left = in.size - std::min(in.size, m_offset + sizeof frame.header);
  if (frame.header.length > left) {
    // The file may have grown since it was opened; only what it holds now counts.
    struct stat st;
    if (::fstat(in.fd, &st) == 0) in.size = static_cast<uint64_t>(st.st_size);
    const uint64_t now = in.size - std::min(in.size, m_offset + sizeof frame.header);
    if (frame.header.length > now)
      return fail("record length " + std::to_string(frame.header.length) + " runs past the end of the file, " +
                  std::to_string(now) + " bytes after the header" + where());
  }
  if (wanted && !wanted(frame.header)) {
    // Within the file, as checked above: passed over without keeping it.
    frame.payload.clear();
    if (!in.skip(frame.header.length)) return fail("read error in the payload" + where());
  } else if (frame.header.length != 0) {
    frame.payload.resize(static_cast<size_t>(frame.header.length));
    if (in.take(&frame.payload[0], frame.payload.size()) != frame.header.length)
      return fail((in.failed ? "read error in the payload" : "truncated record payload") + where());
  } else {
    frame.payload.clear();
  }
  m_offset += sizeof frame.header + frame.header.length;
  ++m_records;
  return 1;
}

bool readFrames(const std::string& path, std::vector<QxFrame>& frames, std::string* error) {
  FrameReader reader(path);
  QxFrame frame;
  int rc;
  while ((rc = reader.next(frame)) == 1) frames.push_back(std::move(frame));
  if (rc == 0) return true;
  if (error) *error = reader.error();
  return false;
}

}  // namespace qx
