// The process log: the file writer behind g_ptrLogWriter and the debug log
// EvDebug, both writing to "<root>/log/merrow.log".

#include "qx/files.h"
#include "qx/log.h"

#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>


#include "ini_file.h"
#include "qx/marker.h"
#include "qx/platform.h"
#include "qx/store_door.h"
#include "qx/strings.h"
#include "qx/write_gate.h"

namespace {

constexpr int kDefaultLogLevel = 1;

// Reads the log level from platform.ini ([Platform] LogLevel); the default
// when the file or the value is missing or empty, and when the value is not
// a level: then `unusable` holds it, to be named once the level is set (the
// naming writes a record, which asks the level).
int readConfiguredLevel(std::string& unusable) {
  qx::IniDocument ini;
  std::string text;
  if (!qx::loadIni(qx::rootPath("platform.ini"), ini) || !ini.get("Platform", "LogLevel", text) || text.empty())
    return kDefaultLogLevel;
  unsigned long long value = 0;
  if (!qx::parseIniNumber(text, value) || static_cast<long long>(value) < -1 ||
      static_cast<long long>(value) > 1000) {
    unusable = text;
    return kDefaultLogLevel;
  }
  return static_cast<int>(static_cast<long long>(value));
}

// Names a LogLevel that readConfiguredLevel could not use.
void nameUnusableLevel(const std::string& unusable) {
  if (!unusable.empty())
    qx::nameUnusableIniValue(qx::rootPath("platform.ini"), "Platform", "LogLevel", unusable,
                             "a log level (a number from -1 to 1000)");
}

// The name of this process in its records, and a counter bumped whenever it
// changes, so the writer escapes it again only then.
std::mutex& processNameMutex() {
  static std::mutex m;
  return m;
}

std::string& processNameStore() {
  static std::string name = program_invocation_short_name;
  return name;
}

std::atomic<uint64_t> m_processNameGeneration{1};

// The log file stays open in each process, in append mode. Records are
// formatted into one buffer of the process and leave it with one write(2)
// that holds only whole records; the kernel appends each write whole, so
// the records of a parent and its workers never interleave and nobody waits
// on a lock.
//
// Records of level 0, 1 and errors are written at once, together with any
// detail records waiting before them. Detail records (level 2 and above)
// may wait in the buffer until one of these comes first: a record of level
// 1 or below, kBatchBytes waiting, the oldest waiting one turning kMaxWaitNs
// old, flushLog(), a fork (in the parent, before it), exit(), or a change of
// root.
//
// The age bound holds while the process makes no more records, blocked in a
// read or a wait: a flusher thread of the process, started with the first
// record that waits, sleeps until the oldest waiting record is kMaxWaitNs
// old and writes what waits then. It sleeps without a time-out while nothing
// waits and is woken only by the first record of a batch, so a record costs
// no system call of its own. It does all its work under the lock, so a fork
// never finds it half-way, but for the rename of a file grown too large
// (below), made without it; a forked child starts its own when it needs one,
// and exit() stops it. It blocks every signal: signals meant to interrupt
// the process's own calls still reach those threads.
//
// The file is opened again when the root changes, when the name no longer
// holds the open file (it was removed, renamed away or replaced, looked at
// no more often than every kRecheckNs), and after a failed write; never
// through a link at its name (qx::openForAppend). The first open or
// write that fails is kept (failure()): a process whose log could not be
// written can still say why it is silent.
//
// The log keeps within a size: once a process finds the file holding
// kLogKeptBytes or more (its size looked at on the descriptor after each
// write), it renames it to "merrow.log.1" beside it, replacing the older
// part kept there (let go), and opens a new file; the other processes
// follow the name to the new file as above (at once when they find their
// file renamed), and their records written meanwhile go to the part
// renamed. The process's flusher thread renames (started for it when the
// process has none), holding no other lock a record may be made under. A
// process whose file was let go meanwhile (no name left) writes
// what it had just written there again into the new file: no record is
// lost to a rename. The file and the older part together hold about twice
// kLogKeptBytes at most. Only one process renames at a time (a lock on the
// log's folder, opened anew for it), and only the file it found too large:
// one another process renamed meanwhile is left alone. The rename goes
// through the store's door (qx/store_door.h: another account's entry at
// either name is refused, and tried again only once the file has grown as
// much again); a process whose write gate is closed (qx/write_gate.h)
// renames nothing, and its records still go to the file. The test knob
// "log.keepBytes" sets kLogKeptBytes (4096 at least).
constexpr long long kLogKeptBytes = 64LL * 1024 * 1024;
constexpr long long kSmallestKept = 4096;
constexpr char kOlderSuffix[] = ".1";
constexpr int kLowestWaitingLevel = 2;
constexpr size_t kBatchBytes = 32 * 1024;
constexpr int64_t kMaxWaitNs = 100LL * 1000 * 1000;
constexpr int64_t kRecheckNs = 500LL * 1000 * 1000;
constexpr int kHighDescriptor = 512;
// The flusher's stack: it only writes and reopens the file.
constexpr size_t kFlusherStackBytes = 128 * 1024;
// The flusher's name among the threads of the process.
constexpr char kFlusherName[] = "qx-log-flusher";
// Room asked for before a message is formatted: most messages fit in it,
// so most are formatted once.
constexpr size_t kMessageRoom = 512;

int64_t realtimeNs(struct timespec& now) {
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Decimal text of `value` at `out` (room for 20 characters); its length.
size_t unsignedDecimal(uint64_t value, char* out) {
  return static_cast<size_t>(std::to_chars(out, out + 20, value).ptr - out);
}

// Decimal text of `value` at `out` (room for 20 characters); its length.
size_t decimal(int64_t value, char* out) {
  return static_cast<size_t>(std::to_chars(out, out + 20, value).ptr - out);
}

// Tabs, line feeds and backslashes among the first `length` characters of
// `text`, which holds a NUL at text[length].
size_t countSpecials(const char* text, size_t length) {
  size_t count = 0;
  const char* end = text + length;
  for (const char* p = text; p < end; ++p) {
    p += strcspn(p, "\\\t\n");  // stops at a NUL too
    if (p >= end) break;
    if (*p != '\0') ++count;
  }
  return count;
}

// Whether the byte `c` may stand in a message as it is: a printable ASCII
// character, or a tab or line feed, which the log escapes itself.
inline bool plainByte(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n'; }

// Whether any of the eight bytes of `word` is a control byte, DEL or a byte
// past ASCII. Exact for the word as a whole: a carry or borrow crosses into
// a higher byte only from a byte that is one of these itself. Tabs and line
// feeds are control bytes here too; the caller looks at such a word byte by
// byte.
inline bool wordMayNeedEscaping(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  // below 0x20: the byte minus 0x20 wraps while the byte itself is below
  // 0x80; past ASCII: its high bit; DEL: the byte plus one reaches 0x80.
  return ((((word - 0x20 * kOnes) & ~word) | word | (word + kOnes)) & kHighBits) != 0;
}

// Whether any of the eight bytes of `word` is a backslash. Exact for the
// word as a whole: a borrow crosses into a higher byte only from a byte that
// is one itself.
inline bool wordHoldsBackslash(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  const uint64_t x = word ^ (static_cast<uint64_t>('\\') * kOnes);
  return ((x - kOnes) & ~x & kHighBits) != 0;
}

// One pass over the `length` bytes of a message: whether they hold nothing a
// terminal would act on beyond the tabs and line feeds the log escapes
// itself (no other control byte, no DEL, no byte past ASCII) and, when so,
// its tabs, line feeds and backslashes in `specials`. Eight bytes at a time;
// only a word that holds one of these is looked at byte by byte.
bool plainAscii(const char* text, size_t length, size_t& specials) {
  specials = 0;
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= length; i += sizeof(uint64_t)) {
    uint64_t word;
    memcpy(&word, text + i, sizeof word);
    if (!wordMayNeedEscaping(word) && !wordHoldsBackslash(word)) continue;
    for (size_t j = i; j < i + sizeof word; ++j) {
      const unsigned char c = static_cast<unsigned char>(text[j]);
      if (!plainByte(c)) return false;
      specials += c == '\\' || c == '\t' || c == '\n';
    }
  }
  for (; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!plainByte(c)) return false;
    specials += c == '\\' || c == '\t' || c == '\n';
  }
  return true;
}

// Writes the `length` characters of `text` with their `specials` tabs, line
// feeds and backslashes escaped, from the end backwards, so `out` may be
// `text` itself (with room for length + specials characters).
void escapeBackwards(const char* text, size_t length, size_t specials, char* out) {
  char* to = out + length + specials;
  for (const char* from = text + length; from > text;) {
    const char c = *--from;
    if (c == '\\' || c == '\t' || c == '\n') {
      *--to = c == '\t' ? 't' : c == '\n' ? 'n' : '\\';
      *--to = '\\';
    } else {
      *--to = c;
    }
  }
}

// Moves `fd` away from the low numbers that code about to run another
// program moves its own descriptors to (dup2 onto 3, say): the log must never
// write into one of them, nor they into the log. The new number is
// kHighDescriptor or the first free one above it; under a soft limit on open
// files at or below kHighDescriptor (no number at or past the limit can be
// had), a free number near the top of the limit, so the move works at any
// limit. Returns the descriptor to use: the moved one, close-on-exec, or
// `fd` itself when no higher number is free.
int moveAwayFromLowNumbers(int fd) {
  int top = kHighDescriptor;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur <= static_cast<rlim_t>(kHighDescriptor))
    top = static_cast<int>(limit.rlim_cur) - 1;
  // F_DUPFD gives the lowest free number at or above the one asked: asking
  // top, top - 1, top - 3, top - 7 ... finds a free number near the top in a
  // few calls even when the top ones are taken.
  for (int span = 1; top - span + 1 > fd; span *= 2) {
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, top - span + 1);
    if (high >= 0) {
      ::close(fd);
      return high;
    }
    if (errno != EMFILE && errno != EINVAL) break;
  }
  return fd;
}

// A byte buffer kept from record to record; one grown past kKeptBytes by a
// long record is given back when it is emptied.
constexpr size_t kKeptBytes = 4 * kBatchBytes;

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  char* data() { return m_data; }
  size_t size() const { return m_size; }
  char* end() { return m_data + m_size; }
  size_t room() const { return m_capacity - m_size; }
  // Makes room for `more` bytes past the end; false when memory ran out.
  bool reserve(size_t more) {
    if (m_capacity - m_size >= more) return true;
    size_t capacity = std::max<size_t>(m_capacity * 2, 2 * kBatchBytes);
    capacity = std::max(capacity, m_size + more);
    char* grown = static_cast<char*>(realloc(m_data, capacity));
    if (grown == nullptr) return false;
    m_data = grown;
    m_capacity = capacity;
    return true;
  }
  // Appends within the room reserved.
  void put(const char* bytes, size_t length) {
    memcpy(m_data + m_size, bytes, length);
    m_size += length;
  }
  void put(char c) { m_data[m_size++] = c; }
  void grow(size_t length) { m_size += length; }
  void resize(size_t size) { m_size = size; }
  void clear() {
    m_size = 0;
    if (m_capacity <= kKeptBytes) return;
    free(m_data);
    m_data = nullptr;
    m_capacity = 0;
  }

 private:
  char* m_data = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
};

class LogFile {
 public:
  // Formats one record and writes it, or lets it wait (see above).
  void record(int level, const char* function, int line, int64_t jobId, const char* format,
              va_list args) {
    bool wakeFlusher = false, large = false;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // The file of the root the record belongs to is the one it goes to,
      // whenever it is written.
      if (m_fd < 0 && !openLocked(qx::logFilePath())) return;
      struct timespec now;
      const int64_t nowNs = realtimeNs(now);
      const size_t begin = m_buffer.size();
      if (!formatRecord(level, function, line, jobId, format, args, now)) {
        m_buffer.resize(begin);
        return;
      }
      if (begin == 0) m_oldestNs = nowNs;
      const bool mayWait = level >= kLowestWaitingLevel && !m_atExit;
      if (!mayWait || m_buffer.size() >= kBatchBytes || nowNs - m_oldestNs >= kMaxWaitNs ||
          nowNs < m_oldestNs)
        writeWaiting(nowNs);
      else if (begin == 0)
        wakeFlusher = flusherToWakeLocked();
      large = renamerToWakeLocked();
    }
    if (wakeFlusher || large) m_flusherWake.notify_one();
  }

  // Writes the records that wait.
  void flush() {
    bool large = false;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      struct timespec now;
      writeWaiting(realtimeNs(now));
      large = renamerToWakeLocked();
    }
    if (large) m_flusherWake.notify_one();
  }

  // Around fork: the waiting records are written before it, so the child
  // starts with none and nothing is written twice; no thread holds the lock
  // while the process forks.
  void prepareFork() {
    m_lock.lock();
    struct timespec now;
    writeWaiting(realtimeNs(now));
  }
  void parentAfterFork() { m_lock.unlock(); }
  void childAfterFork() {
    m_buffer.clear();
    m_pidLength = 0;
    m_jobIdLength = 0;
    m_nameGeneration = 0;
    // The parent's flusher is not in the child; the condition it may have
    // been waiting on is made new (its state names that waiter), never
    // destroyed (that would wait for it).
    m_flusher = Flusher::kNone;
    m_flusherIdle = false;
    m_stopFlusher = false;
    new (&m_flusherWake) std::condition_variable();
    m_lock.unlock();
  }

  // At exit: what waits is written, records still to come (from destructors
  // run after this) are written at once, and the flusher ends.
  void atExit() {
    bool stopFlusher = false;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      struct timespec now;
      writeWaiting(realtimeNs(now));
      m_atExit = true;
      stopFlusher = m_flusher == Flusher::kRunning;
      if (stopFlusher) m_stopFlusher = true;
      m_flusher = Flusher::kUnavailable;
    }
    if (!stopFlusher) return;
    m_flusherWake.notify_one();
    pthread_join(m_flusherThread, nullptr);
  }

  // The waiting records go to the open file; the next record opens the file
  // again.
  void reopen() {
    std::lock_guard<std::mutex> guard(m_lock);
    struct timespec now;
    writeWaiting(realtimeNs(now));
    closeLocked();
    // Another root may keep another size.
    m_keptBytes.store(-1, std::memory_order_relaxed);
  }

  qx::LogFailure failure() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_failure;
  }

 private:
  // What a size check after a write found: the file and its size (-1 when
  // there is nothing to act on).
  struct FoundLarge {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    long long size = -1;
  };

  // Whether a file found too large waits for the flusher, which renames it
  // (keepWithinSize): started when the process has none yet.
  bool renamerToWakeLocked() {
    if (m_large.size < 0) return false;
    if (m_flusher == Flusher::kNone) startFlusherLocked();
    return m_flusher == Flusher::kRunning;
  }

  // The file found too large after a write (see above): renamed to the
  // older part, and this process's next record opens a new one; a file
  // another process renamed meanwhile is followed to the new one at once.
  // Run by the flusher without the lock, so that it holds no other lock
  // (a record may be made under any of the platform's), and the store's
  // door may log what it refuses. A rename refused (another account's
  // entry at the older part's name, say) is tried again only once the file
  // has grown as much again.
  void keepWithinSize() {
    FoundLarge found;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_large.size < 0) return;
      found = m_large;
      m_large = FoundLarge();
      // Noted before a rename of that file was refused.
      if (found.dev == m_refused.dev && found.ino == m_refused.ino && found.size < m_refused.size) return;
    }
    const long long kept = std::max(kSmallestKept, qx::knob::number("log.keepBytes", kLogKeptBytes));
    m_keptBytes.store(kept, std::memory_order_relaxed);
    if (found.size < kept) return;
    const Renamed done = qx::writeAllowed() ? renameLarge(found, kept) : Renamed::kNot;
    if (done != Renamed::kNot) {
      reopen();
      return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_refused = found;
    m_refused.size = found.size + kept;
  }

  enum class Renamed { kNot, kByThis, kByAnother };

  // Renames the file at `found.path` to its older part while it is still
  // the file found and holds at least `kept` bytes, under the lock of its
  // folder (a new open of it: the door's own descriptor of the folder may
  // stay open past this call).
  static Renamed renameLarge(const FoundLarge& found, long long kept) {
    std::string name;
    const int held = qx::openStoreFolderHolding(found.path, name);
    if (held < 0) return Renamed::kNot;
    const int folder = openat_utf(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, nullptr);
    ::close(held);
    if (folder < 0) return Renamed::kNot;
    Renamed done = Renamed::kNot;
    struct stat st;
    if (::flock(folder, LOCK_EX | LOCK_NB) == 0) {
      if (fstatat_utf(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != found.dev ||
          st.st_ino != found.ino)
        done = Renamed::kByAnother;
      else if (st.st_size >= kept && qx::renameInStore(found.path, found.path + kOlderSuffix) == 0)
        done = Renamed::kByThis;
    }
    ::close(folder);  // lets the lock go
    return done;
  }

  // After each write: the open file's size, noted when it may be past the
  // size kept (kSmallestKept until this process read that size). A file
  // with no name left (renamed away twice, the older part it became let
  // go) took what was just written: false then, and the file is closed.
  bool checkSizeLocked() {
    struct stat st;
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return true;
    if (st.st_nlink == 0) {
      closeLocked();
      return false;
    }
    const long long kept = m_keptBytes.load(std::memory_order_relaxed);
    if (st.st_size < (kept < 0 ? kSmallestKept : kept)) return true;
    if (st.st_dev == m_refused.dev && st.st_ino == m_refused.ino && st.st_size < m_refused.size) return true;
    if (kept >= 0 && movedAway(st)) {
      // Renamed by another process: the next record goes to the new file.
      closeLocked();
      return true;
    }
    m_large.path = m_path;
    m_large.dev = st.st_dev;
    m_large.ino = st.st_ino;
    m_large.size = st.st_size;
    return true;
  }

  enum class Flusher { kNone, kRunning, kUnavailable };

  // For the first record of a batch left waiting: starts the flusher when
  // the process has none yet; true when it sleeps without a time-out and
  // must be woken.
  bool flusherToWakeLocked() {
    if (m_flusher == Flusher::kNone) startFlusherLocked();
    return m_flusher == Flusher::kRunning && m_flusherIdle;
  }

  void startFlusherLocked() {
    // The thread inherits the creator's signal mask: every signal blocked.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kFlusherStackBytes);
    const int rc = pthread_create(&m_flusherThread, &attributes, &LogFile::flusherMain, this);
    // Named here as well, so it has its name by the time the record that
    // started it is logged, not only once it first runs.
    if (rc == 0) pthread_setname_np(m_flusherThread, kFlusherName);
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Without a thread, records wait as they did before one existed.
    m_flusher = rc == 0 ? Flusher::kRunning : Flusher::kUnavailable;
  }

  static void* flusherMain(void* self) {
    // Named, so a look at the process's threads tells it from the others.
    pthread_setname_np(pthread_self(), kFlusherName);
    static_cast<LogFile*>(self)->flushWhileWaiting();
    return nullptr;
  }

  // The flusher: writes what waits once the oldest record is kMaxWaitNs
  // old, and keeps the file within its size.
  void flushWhileWaiting() {
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stopFlusher) {
      if (m_large.size >= 0) {
        lock.unlock();
        keepWithinSize();
        lock.lock();
        continue;
      }
      if (m_buffer.size() == 0) {
        m_flusherIdle = true;
        m_flusherWake.wait(lock);
        m_flusherIdle = false;
        continue;
      }
      struct timespec now;
      const int64_t nowNs = realtimeNs(now);
      const int64_t age = nowNs - m_oldestNs;
      if (age < 0 || age >= kMaxWaitNs)
        writeWaiting(nowNs);
      else
        m_flusherWake.wait_for(lock, std::chrono::nanoseconds(kMaxWaitNs - age));
    }
  }

  // Appends the record's line to the buffer; false when memory ran out.
  bool formatRecord(int level, const char* function, int line, int64_t jobId, const char* format,
                    va_list args, const struct timespec& now) {
    refreshTexts(jobId, now.tv_sec);
    // One scan finds the end of a function text without specials (most).
    size_t functionLength = function != nullptr ? strcspn(function, "\\\t\n") : 0;
    size_t functionSpecials = 0;
    if (function != nullptr && function[functionLength] != '\0') {
      functionLength += strlen(function + functionLength);
      functionSpecials = countSpecials(function, functionLength);
    }
    // pid, time, job id, name, level, function, line and their separators.
    const size_t fixed = m_pidLength + m_secondLength + 4 + m_jobIdLength + m_name.size() + 20 +
                         functionLength + functionSpecials + 20 + 8;
    if (!m_buffer.reserve(fixed + kMessageRoom)) return false;
    m_buffer.put(m_pidText, m_pidLength);
    m_buffer.put('\t');
    m_buffer.put(m_secondText, m_secondLength);
    const int millis = static_cast<int>(now.tv_nsec / 1000000);
    const char millisText[4] = {'.', static_cast<char>('0' + millis / 100),
                                static_cast<char>('0' + millis / 10 % 10),
                                static_cast<char>('0' + millis % 10)};
    m_buffer.put(millisText, sizeof millisText);
    m_buffer.put('\t');
    m_buffer.put(m_jobIdText, m_jobIdLength);
    m_buffer.put('\t');
    m_buffer.put(m_name.data(), m_name.size());
    m_buffer.put('\t');
    m_buffer.grow(decimal(level, m_buffer.end()));
    m_buffer.put('\t');
    if (functionSpecials == 0) {
      m_buffer.put(function, functionLength);
    } else {
      escapeBackwards(function, functionLength, functionSpecials, m_buffer.end());
      m_buffer.grow(functionLength + functionSpecials);
    }
    m_buffer.put('\t');
    m_buffer.grow(decimal(line, m_buffer.end()));
    m_buffer.put('\t');
    return appendMessage(format, args);
  }

  // Formats the message straight into the buffer, escapes it in place and
  // ends the line. A trailing line feed ends the record; only line feeds
  // inside a message are escaped.
  bool appendMessage(const char* format, va_list args) {
    size_t length = 0;
    bool formatted = format == nullptr;
    if (!formatted) {
      va_list common;
      va_copy(common, args);
      formatted = formatCommon(format, common, length);
      va_end(common);
    }
    if (!formatted) {
      va_list first;
      va_copy(first, args);
      const int n = vsnprintf(m_buffer.end(), m_buffer.room(), format, first);
      va_end(first);
      if (n < 0) return false;
      length = static_cast<size_t>(n);
      if (length >= m_buffer.room()) {
        if (!m_buffer.reserve(length + 2)) return false;
        va_list second;
        va_copy(second, args);
        vsnprintf(m_buffer.end(), m_buffer.room(), format, second);
        va_end(second);
      }
    }
    char* message = m_buffer.end();
    while (length > 0 && message[length - 1] == '\n') --length;
    message[length] = '\0';
    size_t specials = 0;
    if (!plainAscii(message, length, specials)) {
      // Names another account chose may carry what would act on the
      // terminal of whoever reads the log: escaped as messages quote text
      // (qx/strings.h), UTF-8 text kept as it is.
      const std::string escaped = escapeForTerminal(std::string(message, length));
      if (!m_buffer.reserve(escaped.size() + 1)) return false;
      m_buffer.put(escaped.data(), escaped.size());
      m_buffer.put('\n');
      return true;
    }
    if (specials != 0) {
      if (!m_buffer.reserve(length + specials + 1)) return false;
      message = m_buffer.end();
      escapeBackwards(message, length, specials, message);
    }
    m_buffer.grow(length + specials);
    m_buffer.put('\n');
    return true;
  }

  // Formats the message past the buffer's end, as vsnprintf would, when its
  // format holds only the conversions most records use: %s, %c, %% and %d,
  // %i, %u (plain or with l, ll or z), with no flag, width or precision. Its
  // length in `length`, with room for one byte more. False for any other
  // format, a null %s and a failed allocation: vsnprintf formats those.
  bool formatCommon(const char* format, va_list args, size_t& length) {
    size_t at = 0;
    auto put = [this, &at](const char* bytes, size_t n) {
      if (!m_buffer.reserve(at + n + 1)) return false;
      memcpy(m_buffer.end() + at, bytes, n);
      at += n;
      return true;
    };
    char text[24];
    for (const char* p = format;;) {
      const char* percent = strchrnul(p, '%');
      if (!put(p, static_cast<size_t>(percent - p))) return false;
      if (*percent == '\0') break;
      p = percent + 1;
      enum { kInt, kLong, kLongLong, kSize } size = kInt;
      if (*p == 'l') {
        size = kLong;
        if (*++p == 'l') {
          size = kLongLong;
          ++p;
        }
      } else if (*p == 'z') {
        size = kSize;
        ++p;
      }
      const char conversion = *p++;
      if (size != kInt && conversion != 'd' && conversion != 'i' && conversion != 'u') return false;
      size_t n = 0;
      switch (conversion) {
        case '%':
          text[n++] = '%';
          break;
        case 'c':
          text[n++] = static_cast<char>(va_arg(args, int));
          break;
        case 's': {
          const char* string = va_arg(args, const char*);
          if (string == nullptr || !put(string, strlen(string))) return false;
          continue;
        }
        case 'd':
        case 'i':
          n = decimal(size == kInt        ? va_arg(args, int)
                      : size == kLong     ? va_arg(args, long)
                      : size == kLongLong ? va_arg(args, long long)
                                          : va_arg(args, ssize_t),
                      text);
          break;
        case 'u':
          n = unsignedDecimal(size == kInt        ? va_arg(args, unsigned)
                              : size == kLong     ? va_arg(args, unsigned long)
                              : size == kLongLong ? va_arg(args, unsigned long long)
                                                  : va_arg(args, size_t),
                              text);
          break;
        default:
          return false;
      }
      if (!put(text, n)) return false;
    }
    if (!m_buffer.reserve(at + 1)) return false;
    length = at;
    return true;
  }

  // The texts kept from record to record: the process id, the second, the
  // job id and the escaped process name.
  void refreshTexts(int64_t jobId, time_t second) {
    if (m_pidLength == 0) m_pidLength = decimal(qx::currentPid(), m_pidText);
    if (second != m_second || m_secondLength == 0) {
      struct tm local;
      localtime_r(&second, &local);
      m_secondLength = strftime(m_secondText, sizeof m_secondText, "%Y-%m-%d %H:%M:%S", &local);
      m_second = second;
    }
    if (m_jobIdLength == 0 || jobId != m_jobId) {
      m_jobIdLength = decimal(jobId, m_jobIdText);
      m_jobId = jobId;
    }
    const uint64_t generation = m_processNameGeneration.load();
    if (generation != m_nameGeneration) {
      std::lock_guard<std::mutex> lock(processNameMutex());
      const std::string& name = processNameStore();
      const size_t specials = countSpecials(name.c_str(), name.size());
      m_name.assign(name.size() + specials, '\0');
      escapeBackwards(name.data(), name.size(), specials, &m_name[0]);
      m_nameGeneration = m_processNameGeneration.load();
    }
  }

  // Writes every waiting record with one write. A file opened again is
  // opened under the name the waiting records were made for (the root
  // changes only through reopen(), which writes them first), so the flusher
  // never reads the root while a test replaces it.
  void writeWaiting(int64_t nowNs) {
    if (m_buffer.size() == 0) return;
    if (m_fd >= 0 && replaced(nowNs)) closeLocked();
    if (m_fd >= 0 || openLocked(m_path)) {
      if (!writeWhole() || !checkSizeLocked()) {
        // The file may have gone with its directory, or been let go as the
        // log's older part: one more try on a new one.
        closeLocked();
        if (openLocked(m_path) && writeWhole()) checkSizeLocked();
      }
    }
    m_buffer.clear();
  }

  // Keeps the first failure of the process; later ones are its echoes.
  void noteFailureLocked(bool opening, const std::string& path, int error) {
    if (m_failure.error != 0) return;
    m_failure.error = error != 0 ? error : EIO;
    m_failure.opening = opening;
    m_failure.path = path;
  }

  bool openLocked(const std::string& path) {
    if (path.empty()) return false;
    // A refusal of the store's door cannot go to the log it refuses: it goes
    // to stderr, once, and the process's end names the failure.
    std::string refusal;
    int fd = qx::openForAppend(path, &refusal);
    if (fd < 0) {
      if (!refusal.empty() && m_failure.error == 0) fprintf(stderr, "%s\n", refusal.c_str());
      noteFailureLocked(true, path, -fd);
      return false;
    }
    fd = moveAwayFromLowNumbers(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) {
      noteFailureLocked(true, path, errno);
      ::close(fd);
      return false;
    }
    m_fd = fd;
    if (&path != &m_path) m_path = path;
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    struct timespec now;
    m_checkedNs = realtimeNs(now);
    return true;
  }

  void closeLocked() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

  // True when the name now holds another file, or a link, or nothing; asked
  // at most every kRecheckNs.
  bool replaced(int64_t nowNs) {
    if (nowNs >= m_checkedNs && nowNs - m_checkedNs < kRecheckNs) return false;
    m_checkedNs = nowNs;
    struct stat st;
    st.st_dev = m_dev;
    st.st_ino = m_ino;
    return movedAway(st);
  }

  // True when the name no longer holds the file of status `open` (another
  // file, a link, nothing).
  bool movedAway(const struct stat& open) {
    struct stat st;
    // A file of the store is looked at from the folder that holds it (a
    // refusal on the way is the log's own: it is not logged).
    std::string refusal;
    const int rc = qx::throughStoreDoor(m_path) ? qx::statStoreName(m_path, st, &refusal)
                                                : (lstat_utf(m_path.c_str(), &st) == 0 ? 0 : -errno);
    return rc != 0 || st.st_dev != open.st_dev || st.st_ino != open.st_ino;
  }

  bool writeWhole() {
    const char* p = m_buffer.data();
    size_t left = m_buffer.size();
    while (left > 0) {
      const ssize_t n = ::write(m_fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        noteFailureLocked(false, m_path, n < 0 ? errno : 0);
        return p != m_buffer.data();  // records begun are not written twice
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }

  std::mutex m_lock;
  ByteBuffer m_buffer;      // the waiting records, then the one being formatted
  Flusher m_flusher = Flusher::kNone;
  pthread_t m_flusherThread{};
  std::condition_variable m_flusherWake;
  bool m_flusherIdle = false;  // it sleeps without a time-out
  bool m_stopFlusher = false;
  int64_t m_oldestNs = 0;   // when the first waiting record was made
  bool m_atExit = false;
  int m_fd = -1;
  std::string m_path;
  dev_t m_dev = 0;
  ino_t m_ino = 0;
  int64_t m_checkedNs = 0;
  FoundLarge m_large;
  std::atomic<long long> m_keptBytes{-1};  // the size kept, once read; -1 before
  FoundLarge m_refused;  // the file a rename was refused for, and the size it is tried again at
  qx::LogFailure m_failure;

  char m_pidText[24];
  size_t m_pidLength = 0;
  time_t m_second = 0;
  char m_secondText[32];
  size_t m_secondLength = 0;
  int64_t m_jobId = 0;
  char m_jobIdText[24];
  size_t m_jobIdLength = 0;
  uint64_t m_nameGeneration = 0;
  std::string m_name;
};

LogFile& logFile() {
  static LogFile* file = [] {
    LogFile* made = new LogFile();  // never freed: used until exit
    pthread_atfork([] { logFile().prepareFork(); }, [] { logFile().parentAfterFork(); },
                   [] { logFile().childAfterFork(); });
    atexit([] { logFile().atExit(); });
    return made;
  }();
  return *file;
}

// The writer of every process: a level read once from platform.ini (or set
// by the process) and the shared file.
class FileLogWriter : public CLogWriterInterface {
 public:
  int getLevel() override {
    // Asked before every record, kept or not: once the level is known, it
    // is all there is to do.
    if (m_known.load(std::memory_order_acquire)) return m_level.load();
    // A record written while the level is being read (a refusal met on the
    // way to platform.ini) asks the level again on this thread: it gets the
    // default, instead of waiting forever on the read it is part of.
    if (t_readingLevel) return m_level.load();
    std::string unusable;
    std::call_once(m_once, [this, &unusable] {
      t_readingLevel = true;
      known(readConfiguredLevel(unusable));
      t_readingLevel = false;
    });
    nameUnusableLevel(unusable);
    return m_level.load();
  }
  void setLevel(int level) override {
    std::call_once(m_once, [] {});
    known(level);
  }
  void reload() {
    std::call_once(m_once, [] {});
    std::string unusable;
    known(readConfiguredLevel(unusable));
    nameUnusableLevel(unusable);
  }
  void vwrite(int level, const char* function, int line, int64_t jobId, int /*reserved*/,
              const char* format, va_list args) override {
    if (level > getLevel()) return;
    logFile().record(level, function, line, jobId, format, args);
  }

 private:
  // The level from now on, here and where lines are logged (QX_LOG).
  void known(int level) {
    m_level = level;
    m_known.store(true, std::memory_order_release);
    qx::detail::g_knownLogLevel.store(level, std::memory_order_relaxed);
  }

  std::once_flag m_once;
  std::atomic<bool> m_known{false};  // the level is read or set
  std::atomic<int> m_level{kDefaultLogLevel};
  static thread_local bool t_readingLevel;
};

thread_local bool FileLogWriter::t_readingLevel = false;

FileLogWriter* fileWriter() {
  static FileLogWriter* writer = new FileLogWriter();  // never freed: used until exit
  return writer;
}

std::atomic<int64_t> m_processJobId{0};

}  // namespace

namespace qx {
namespace detail {

std::atomic<int> g_knownLogLevel{kLogLevelUnknown};

bool logLevelAdmits(int level) {
  CLogWriterInterface* writer = g_ptrLogWriter.get();
  return writer != nullptr && writer->getLevel() >= level;
}

}  // namespace detail
}  // namespace qx

// Shares the writer without owning it, so no process exit path destroys a
// writer that late code may still reach.
boost::shared_ptr<CLogWriterInterface> g_ptrLogWriter(fileWriter(), [](CLogWriterInterface*) {});

void CLogWriterInterface::write(int level, const char* function, int line, int64_t jobId,
                                int reserved, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwrite(level, function, line, jobId, reserved, format, args);
  va_end(args);
}

void EvDebug::vlog(const char* tag, int level, const char* format, va_list args) const {
  // Errors are always written; other lines when the process's level admits them.
  if (level >= 0 && level > getDebugLevel()) return;
  logFile().record(level, tag, 0, getJobId(), format, args);
}

void EvDebug::Debug(const char* tag, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  vlog(tag, 1, format, args);
  va_end(args);
}

void EvDebug::DebugLvl(const char* tag, int level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  vlog(tag, level, format, args);
  va_end(args);
}

void EvDebug::Error(const char* tag, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  vlog(tag, -1, format, args);
  va_end(args);
}

int EvDebug::getDebugLevel() {
  return g_ptrLogWriter ? g_ptrLogWriter->getLevel() : 0;
}

void EvDebug::setDebugLevel(int level) {
  if (g_ptrLogWriter) g_ptrLogWriter->setLevel(level);
}

int64_t EvDebug::getJobId() { return m_processJobId.load(); }

void EvDebug::setJobId(int64_t jobId) { m_processJobId = jobId; }

void EvDebug::debugBreak(const char* path, const char*, int, int, bool wait) {
  if (path == nullptr || !wait) return;
  qx::holdWhileMarkerPresent(path, 1);
}

void EvDebug::debugBreak(const EvDebug*, const char* path, int, int, bool wait) {
  debugBreak(path, nullptr, 0, 0, wait);
}

namespace qx {

std::string logFilePath() { return rootPath("log/merrow.log"); }

std::string olderLogFilePath() { return logFilePath() + kOlderSuffix; }

std::string processName() {
  std::lock_guard<std::mutex> lock(processNameMutex());
  return processNameStore();
}

void setProcessName(const std::string& name) {
  std::lock_guard<std::mutex> lock(processNameMutex());
  processNameStore() = name;
  ++m_processNameGeneration;
}

bool namesNoJobFailureCause(const std::string& message) {
  const std::string noGuid(kNoSubclientGuidFormat, strcspn(kNoSubclientGuidFormat, "%"));
  static const char kExitingAfter[] = "exiting after ";
  return message.compare(0, noGuid.size(), noGuid) == 0 || message == "Backup Failed" ||
         message == "Backup Failed for the child" || message == "Stream Failed" ||
         message.compare(0, strlen(kExitingAfter), kExitingAfter) == 0;
}

int parentGoneIn(const std::string& message) {
  // Each form: its opening, what follows the pid, and whether that ends
  // the message.
  static const struct {
    const char* opening;
    const char* tail;
    bool ends;
  } kForms[] = {{"Parent Process=<", "> is not running", false},
                {"Parent Process=<", "> is not Running.", true},
                {"Failed to send the stream status to the Parent=<", ">", true}};
  for (const auto& form : kForms) {
    const size_t length = strlen(form.opening);
    if (message.compare(0, length, form.opening) != 0) continue;
    int pid = 0;
    const char* const last = message.c_str() + message.size();
    const auto read = std::from_chars(message.c_str() + length, last, pid);
    if (read.ec != std::errc() || pid <= 0) continue;
    const size_t tail = strlen(form.tail);
    const size_t left = static_cast<size_t>(last - read.ptr);
    if ((form.ends ? left == tail : left >= tail) && strncmp(read.ptr, form.tail, tail) == 0) return pid;
  }
  return 0;
}

bool parseLogLine(const std::string& text, LogRecord& record) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (fields.size() < 7) {
    size_t tab = text.find('\t', start);
    if (tab == std::string::npos) return false;
    fields.push_back(text.substr(start, tab - start));
    start = tab + 1;
  }
  fields.push_back(text.substr(start));
  try {
    record.pid = std::stoi(fields[0]);
    record.time = fields[1];
    record.jobId = std::stoll(fields[2]);
    record.process = qx::unescapeField(fields[3]);
    record.level = std::stoi(fields[4]);
    record.function = qx::unescapeField(fields[5]);
    record.line = std::stoi(fields[6]);
  } catch (const std::exception&) {
    return false;
  }
  record.message = qx::unescapeField(fields[7]);
  return true;
}

bool readLog(std::vector<LogRecord>& records) {
  flushLog();  // this process's own records are read too
  std::string older, contents;
  readFile(olderLogFilePath(), older);
  if (!readFile(logFilePath(), contents)) return false;
  std::istringstream in(older + contents);
  std::string line;
  while (std::getline(in, line)) {
    LogRecord record;
    if (parseLogLine(line, record)) records.push_back(record);
  }
  return true;
}

void reloadLogLevel() { fileWriter()->reload(); }

void reopenLogFile() { logFile().reopen(); }

void flushLog() { logFile().flush(); }

LogFailure logFailure() { return logFile().failure(); }

}  // namespace qx
