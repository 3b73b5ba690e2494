#pragma once
// Core of the local platform: the root directory every service keeps its files
// under, the knobs that make chosen calls refuse, and the one-write record
// appends that let the parent and its workers share a file.

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <dirent.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace qx {

// Root directory of all platform state. Read once, when the platform loads,
// from QX_PLATFORM_ROOT; without it, var/ beside the installation (the
// directory above the one holding libqxplatform.so). Workers inherit it.
const std::string& platformRoot();
// The root without QX_PLATFORM_ROOT: var/ beside the installation.
std::string defaultPlatformRoot();
// The line a program's usage gives about the root it uses, with its end of
// line: "platform root: R (QX_PLATFORM_ROOT when set, else var/ beside the
// installation: D)", the names escaped for a terminal.
std::string platformRootUsage();

// root + "/" + relative. A relative path of "" gives the root itself.
std::string rootPath(const std::string& relative);

// What the platform makes under its root is the root's owner's alone,
// whatever the umask: folders kPrivateFolderMode, files kPrivateFileMode. A
// file found there that is open to the group or others is refused where it
// is used, never changed.
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// Whether `path` is the root or a name beneath it, as it is spelled (the
// platform builds its own paths with rootPath); never for a path with a
// ".." after the root, which leads wherever the folders say.
bool underPlatformRoot(const std::string& path);

// Takes the root for this process, before the process reads or writes
// anything there. Judged, never repaired: nothing there is changed, copied
// or walked. A missing root is made (kPrivateFolderMode) where no other
// account could move it away or put its own in its place (the folder it
// would be made in is judged first: one others may write, unless sticky,
// refuses it). The root is refused, one line saying why, when:
//   - another account owns it or the link that names it ("the platform
//     root R is owned by user nobody (uid 65534), not by user root (uid
//     0)"), or a folder or link on its path another account could change
//     ("the platform root R could be moved or replaced by another account:
//     the folder /home/u is owned by user u (uid 1000)"), or its path
//     cannot be judged;
//   - its mode lets the group or others search, read or write it (an
//     access list's grants show in the group's bits): the refusal names the
//     mode, the command that closes it (`chmod 0700 R`, with `setfacl -b R`
//     first when it has an access list) and, for a root others may have
//     used while it was open, the way out (`mv R R.old`: the next run
//     makes a new private root);
//   - it holds, directly, an entry of another account, or other things and
//     nothing the platform makes (only the root's own entries are looked
//     at: the cost is the same whatever the store holds);
//   - its platform.ini, registry.ini or knobs.ini is anything but a file of
//     settings this user may read (core/ini_file.h: a link, a pipe, a
//     device, another account's file, a file of more than 1 MiB);
//   - a folder platform.ini names for the store's files (JobResultsDirectory,
//     LogFilesDirectory, IndexCacheDirectory, IndexLogsCacheDirectory,
//     StubCacheRoot) is refused: judged by its path as the root is (also
//     when it leads into the root), its owner and who may write it, naming
//     the setting; nothing there is changed.
// The root and those folders are then held as they were judged (see
// storeFolderOf in core/private_store.h). Returns "" when the process may
// use the root, also when it cannot be made or looked at (what the process
// does there then fails by itself). Once per root in a process; later calls
// answer what the first one did.
std::string takePlatformRoot();
// Why this process may not use the root, judged as takePlatformRoot judges
// it, with the same words, without making anything, for a process that
// only reads it; a root that may be read is then held as takePlatformRoot
// holds it, and the store's door reads beneath what was judged. "" when it
// may be read (also when it is still to be made: nothing beneath it is
// then found, and nothing is made there for the rest of the process).
std::string platformRootRefusal();

// Points the platform at another root for the rest of this process and
// exports it, so processes started afterwards use it too; the process's
// memory of failed flushes (qx/durable.h) starts anew. Tests only.
void resetPlatformRootForTests(const std::string& root);

// In a child about to run another program of this job (a worker): the
// root this process holds is left open across the program's start and
// named to it, so that the program takes the same folder, whatever the
// root's path leads to by then (a root moved aside while the job runs).
void passHeldRootToProgram();

// This process closed every descriptor it inherited, the store's held
// folders too (a test's child starting afresh under a low open-file limit):
// its next use of the store takes the root anew, as a new process does.
// The numbers held are not closed again. Tests only.
void forgetClosedStoreForTests();

// Forgets the files of settings this process read and kept (each is
// answered again while it stands unchanged); with `readAtEachUse`, this
// process keeps none from now on. Tests only.
void forgetSettingsReadForTests(bool readAtEachUse);

// Process id of the caller, cached (and renewed in a forked child).
int currentPid();

// Opens `path` for appending (O_APPEND, created with its parent directories
// when missing, 0644; a name of the store through its door, qx/store_door.h,
// whatever the write gate says: appendParts passes the gate per record).
// Returns the descriptor or -errno; with `refusal` given, why the store's
// door refused the name is put there instead of in the log.
int openForAppend(const std::string& path, std::string* refusal = nullptr);

// Writes all parts to `fd` (one writev; a short write is finished with
// further writes). Returns 0 or -errno; on failure some of the bytes may
// have been written.
int writeParts(int fd, const struct iovec* parts, int count);

// Appends all parts as one record to `fd` (opened by openForAppend): whole
// or not at all. Under an exclusive flock of the file (every append of the
// platform takes it), the parts are written; when a write fails part-way
// (disk full), the file is cut back to where the record began before the
// lock is released, so no later record lies behind a partial one. Returns 0,
// or -errno with the file as it was before the call.
// Knob (counted): "append.shortWrite" makes an append write the first half
// of its record and then fail with ENOSPC, as a disk filling up would.
// Records pass the write gate (qx/write_gate.h): a dropped one answers 0.
int appendParts(int fd, const struct iovec* parts, int count);

// Creates a directory and its parents: kPrivateFolderMode those under the
// root, 0755 the others. Folders that exist are left as they are. Returns 0
// or -errno.
int makeDirs(const std::string& path);

// Appends one record with a single write on an O_APPEND descriptor, so
// records of several processes never interleave; whole or not at all (see
// appendParts). The file and its parent directories are created when
// missing (not for a record the write gate drops). Returns 0 or -errno.
int appendRecord(const std::string& path, const void* data, size_t length);
int appendRecordv(const std::string& path, const struct iovec* parts, int count);
// appendRecord of line + "\n".
int appendLine(const std::string& path, const std::string& line);

// Writes a whole file through a temporary in the same directory that is
// renamed over the old one: "<path>.tmp.<pid>", or `tmp` (a path in the
// same folder as `path`, else -EXDEV). The folder's missing parents are
// made; the folder is then held and the temporary made in it as
// qx::HeldFolder::replaceFile makes it (never through a link, a name taken
// by someone else refused), with mode `mode`. Returns 0 or -errno; the old
// file stays on failure. The write gate (qx/write_gate.h) may drop the
// file: nothing is written, and the answer is 0.
int replaceFile(const std::string& path, const std::string& contents);
int replaceFile(const std::string& path, const std::string& contents, const std::string& tmp, mode_t mode = 0600);

// Reads a whole file. Returns false when it cannot be opened or read.
bool readFile(const std::string& path, std::string& contents);
// Reads a whole file onto the end of `contents`, which keeps what it held
// before. Returns false (`contents` as it was) when it cannot be opened or
// read.
bool appendFileTo(const std::string& path, std::string& contents);

// The names in a directory but "." and "..", sorted. Returns 0, or -errno
// when the directory cannot be opened or read (the names read so far are
// kept).
int listDirectory(const std::string& path, std::vector<std::string>& names);
// The same for the directory stream `dir`, read from where it stands; the
// stream stays open and the caller's.
int listDirectory(DIR* dir, std::vector<std::string>& names);

// Text fields of the platform's line-oriented files (journal, log, state,
// catalog): a backslash, tab or line feed inside a value is written as \\, \t
// or \n, so one record stays one line and fields split on tabs.
std::string escapeField(const std::string& text);
std::string unescapeField(const std::string& text);

// printf into a std::string; "" for a null format.
std::string formatv(const char* format, va_list args);

// Knobs: "<root>/knobs.ini", lines of "name = value" ('#' starts a comment).
// With no file every call succeeds. The file is read on first use in each
// process; reloadKnobs() reads it again (tests that change knobs in-process).
namespace knob {
namespace detail {
// Whether knobs.ini was read and sets no knob: asked first, on the hot paths
// of every item, without a call.
extern std::atomic<bool> g_none;
bool refusesSet(const char* call);
bool countedRefusesSet(const char* call);
long long numberSet(const char* name, long long def);
std::string textSet(const char* name, const std::string& def);
}  // namespace detail

// True when the knob "<call>" is set to "refuse" (or "fail", "1", "true").
inline bool refuses(const char* call) {
  return !detail::g_none.load(std::memory_order_acquire) && detail::refusesSet(call);
}
// Counts the calls of <call> in this process and answers true for the
// refused ones: "<call>.nth = N" refuses only the Nth call (1-based),
// "<call>.from = N" refuses the Nth and every later call. Also true when
// refuses(call) is. No knob set, nothing is counted.
inline bool countedRefuses(const char* call) {
  return !detail::g_none.load(std::memory_order_acquire) && detail::countedRefusesSet(call);
}
// Number value of a knob, or def when it is absent or not a number.
inline long long number(const char* name, long long def) {
  return detail::g_none.load(std::memory_order_acquire) ? def : detail::numberSet(name, def);
}
// Text value of a knob, or def when it is absent.
inline std::string text(const char* name, const std::string& def = std::string()) {
  return detail::g_none.load(std::memory_order_acquire) ? def : detail::textSet(name, def);
}
// A test's hold at a point where a race is to be forced: when the counted
// knob "<call>" picks this call (countedRefuses) and "<call>.while" names a
// file, logs "Holding <what> while <file> exists" at level 0 for `jobId`
// (<what> printf-formatted from `what`, only then), writes the whole units
// (items) the process holds back (qx/frame.h) and waits while that file exists,
// kMostHoldSeconds at most (logged when reached). Returns at once otherwise.
constexpr int kMostHoldSeconds = 600;
void hold(const char* call, int64_t jobId, const char* what, ...) __attribute__((format(printf, 3, 4)));
// Reads knobs.ini again and zeroes every call counter.
void reloadKnobs();
}  // namespace knob

}  // namespace qx
