#pragma once
// Files and paths of the platform: exact-length descriptor transfers
// (`readAll`, `writeAll`), path texts (`FXPath`, `CWuPath`), whole-file and
// folder operations (`FXFile`, `CWuFile`, `CWuDirectory`), the system calls
// taking UTF-8 paths (`CWuUTFOSAPI`, the `*_utf` functions), the long-path
// handler and the in-memory line sort behind `BatchSort`.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <utime.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qx/error.h"
#include "qx/strings.h"

// ---------------------------------------------------------------------------
// Exact-length transfers on a descriptor.
//
// `mode` QX_TRANSFER_WAIT (-1) blocks until every byte has moved.
// QX_TRANSFER_POLL (1, and any other value not below 0) first looks, without
// waiting, whether the descriptor is ready; when it is not, or when the peer
// has closed, the call returns -2 and nothing moved. Once the first byte has
// moved, both modes wait for the rest, so a record is never split.
// Interrupted calls are resumed and short transfers continued; descriptors
// in non-blocking mode are waited on. A write to a closed peer never raises
// SIGPIPE.
//
// Returns `length` on success (0 for a zero length), -2 when there is nothing
// to read or the peer has closed before the first byte, -1 on any other
// failure (errno set; ECONNRESET when the peer closed in mid-record).
// writeAll first writes the whole items the process holds back for its
// archive files (qx::flushWholeHeldRecords); when they cannot be written, it
// fails with that error and sends nothing.
enum { QX_TRANSFER_WAIT = -1, QX_TRANSFER_POLL = 1 };
int readAll(int fd, void* buffer, size_t length, int mode);
int writeAll(int fd, const void* buffer, size_t length, int mode);

// Waits until one of `fds` has something to read or its peer has closed,
// for at most `timeoutMs` milliseconds (an interrupted wait resumes with the
// time left). Negative descriptors are passed over. Returns the number of
// descriptors ready, 0 when the time passed, -1 on failure (errno set).
int waitForInput(const std::vector<int>& fds, int timeoutMs);

// ---------------------------------------------------------------------------
// Path texts. Paths are '/'-separated; comparisons are by whole components,
// so /a/b is not below /a/bc. Empty components and trailing '/' are ignored
// by the comparisons.
class FXPath {
 public:
  // Appends `name` to `path` with exactly one '/' between them (an empty
  // path becomes `name`). Appending "/" adds a trailing delimiter once.
  // `flags` is accepted for callers that pass it and has no effect.
  // Always succeeds.
  static CWuError Append(std::string& path, const std::string& name, int flags = 0);

  // Appends "/" to the path through Append(path, "/", 0) and returns its result.
  static CWuError AppendTrailingDelimiter(std::string& path) { return Append(path, "/", 0); }
  // Strips one "/" from the right end of the path (FXString::RemoveRight).
  // Always succeeds.
  static CWuError RemoveTrailingDelimiter(std::string& path) {
    FXString::RemoveRight(path, "/");
    return CWuError::Success();
  }

  // Replaces the path by its absolute, symbolic-link-free form. On failure
  // returns the errno error of realpath and leaves the path unchanged.
  static CWuError MakeRealPath(std::string& path);
  static CWuError MakeRealPath(const std::string& path, std::string& realPath);

  // True when `ancestor` is a directory above `path` (or the same path when
  // `orSame` is set).
  static bool IsAncestorOf(const std::string& ancestor, const std::string& path, bool orSame);
  // True when `path` lies below `ancestor` (or is the same when `orSame`):
  // IsAncestorOf with the arguments swapped.
  static bool IsDescendantOf(const std::string& path, const std::string& ancestor, bool orSame);

  // Splits at the last '/': "/a/b" gives "/a" and "b", "/a" gives "/" and
  // "a", "a" gives "" and "a". Trailing '/' are ignored. Always succeeds.
  static CWuError SplitParentPath(const std::string& path, std::string& parent, std::string& name);

  // Success when the path exists (lstat), with `isFile` true for anything
  // that is not a directory; otherwise the errno error of lstat (ENOENT for
  // a missing path) and `isFile` false.
  static CWuError DoesPathExist(const std::string& path, bool& isFile);
  static CWuError DoesPathExist(const std::string& path);

  // True when both name the same file-system object (same device and inode),
  // or, when either cannot be stat'ed, when their component lists are equal.
  static bool IsSamePathAs(const std::string& a, const std::string& b);
};

// Symbolic links of a path.
class UnixSymbolicLink {
 public:
  // The physical path of `path`: absolute, with every symbolic link of
  // every component resolved (the path must exist). `isLink` tells whether
  // `path` itself is a symbolic link; `chain` (cleared first) receives the
  // targets met while following that link, one per hop, as they are
  // written in the links. `followAll` and `reserved` are accepted for the
  // callers that pass them (true, false); every link is resolved. On
  // failure returns the errno error and leaves `physical` unchanged.
  static CWuError getPhysicalPath(const std::string& path, std::string& physical, bool& isLink,
                                  std::vector<std::string>& chain, bool followAll, bool reserved);
};

// The longest ancestor of `path` (the text before one of its `delimiter`
// characters) that has at most `maxLength` characters; "" when the first
// delimiter already lies beyond that (for an absolute path "" stands for the
// root). The path itself is never its own ancestor.
std::string FindPermissibleAncestor(const std::string& path, size_t maxLength, char delimiter);

// Path texts returned by value.
class CWuPath {
 public:
  // `a` and `b` joined with exactly one '/'.
  static std::string Append(const std::string& a, const std::string& b);
  // The path without its last component: "/a/b" gives "/a", "/a" and "/"
  // give "/", "a" gives "". Trailing '/' are ignored.
  static std::string GetParent(const std::string& path);
  // The last component: "/a/b/" gives "b", "/" gives "".
  static std::string GetBaseName(const std::string& path);
  // The folder that holds the entry `path` names, to open and flush: the
  // text before the last '/' ("/a/b" gives "/a", "/a" gives "/"), and "."
  // for a name without one (where GetParent gives "").
  static std::string GetHoldingFolder(const std::string& path);
};

// Whole-file and folder operations. Behind a closed write gate
// (qx/write_gate.h) those that make, copy, move or remove change nothing and
// answer success.
class FXFile {
 public:
  // Creates the folder and every missing parent, with `mode` (but
  // qx::kPrivateFolderMode under the platform root). An existing folder is
  // success; otherwise the errno error of mkdir.
  static CWuError CreateFoldersIteratively(const std::string& path, mode_t mode = 0755);
  // Removes the folder with its content; symbolic links inside are removed,
  // never followed. A missing folder is success. `flags` is accepted for
  // callers that pass it and has no effect. Returns the errno error of the
  // first removal that failed (removal goes on with the rest).
  static CWuError RemoveFolder(const std::string& path, int flags);
  // Removes one file (not a folder). Returns the errno error of unlink.
  static CWuError RemoveFile(const std::string& path);
  // Copies a regular file's content and permission bits, replacing `to`
  // through a temporary beside it ("<to>.qxcopy.<pid>"), so `to` is never
  // left half written; holes stay holes, and a copy holding more data than
  // the source takes on disk is refused (EFBIG; qx::HeldFolder::copyInto). Neither name is followed if it is a link, and the
  // temporary is made as qx::HeldFolder makes it: a link or a file of
  // someone else at its name fails the copy (EEXIST). `flags` has no
  // effect. Returns an errno error on failure (ELOOP for a link at `from`,
  // EISDIR for a folder, EINVAL for anything else that is no regular file).
  static CWuError QXCopyFile(const std::string& from, const std::string& to, int flags);
  // Renames `from` to `to`; across file systems copies and then removes the
  // source. `flags` has no effect. Returns an errno error on failure.
  static CWuError QXMoveFileEx(const std::string& from, const std::string& to, int flags);
};

// An open file, closed at destruction; plus whole-file operations. Behind
// a closed write gate (qx/write_gate.h) an Open that would make, cut or
// write a file opens none (as open_utf does), Write drops what it is given
// and answers success, and Copy and Delete change nothing and answer
// success.
class CWuFile {
 public:
  CWuFile();
  ~CWuFile();
  CWuFile(const CWuFile&) = delete;
  CWuFile& operator=(const CWuFile&) = delete;

  // Opens with an fopen-style mode ("r", "r+", "w", "w+", "a", "a+"; a 'b'
  // is ignored). Closes a file already open first. Errno error on failure.
  CWuError Open(const std::string& path, const char* mode);
  // Opens with open(2) flags and creation mode. Under the platform root a
  // file is made qx::kPrivateFileMode, and one opened for writing that is
  // open to the group or others, or has a second name, is refused
  // (qx/platform.h).
  CWuError Open(const std::string& path, int flags, mode_t mode = 0666);
  // Reads up to `size` bytes; `bytesRead` (may be null) gets the count, 0 at
  // the end of the file.
  CWuError Read(void* buffer, size_t size, size_t* bytesRead);
  // Writes all `size` bytes; `written` (may be null) gets the count.
  CWuError Write(const void* data, size_t size, size_t* written = nullptr);
  // Closes the file; success when none is open.
  CWuError Close();
  bool IsOpen() const { return m_fd >= 0; }
  int GetDescriptor() const { return m_fd; }

  // Copies `from` to `to` as FXFile::QXCopyFile does.
  static CWuError Copy(const std::string& from, const std::string& to);
  // Removes a file. A missing file is success only with `ignoreMissing`.
  static CWuError Delete(const std::string& path, bool ignoreMissing);
  // stat(2) of the path into `st`.
  static CWuError Stat(const std::string& path, struct stat* st);
  // Reads the whole file into `data` (binary, may hold NULs); `size` (may be
  // null) gets its length. On failure `data` is left unchanged.
  static CWuError ReadWholeFile(const std::string& path, std::string* data, size_t* size);

 private:
  int m_fd;
  std::string m_path;
};

// The entry that CWuDirectory::GetEntry fills.
struct SWuDirEntry {
  std::string name;          // entry name, without the directory
  bool isDirectory = false;  // a directory (symbolic links are not followed)
};

// A listing of the entries of one directory whose names match a pattern.
class CWuDirectory {
 public:
  CWuDirectory();
  ~CWuDirectory();
  CWuDirectory(const CWuDirectory&) = delete;
  CWuDirectory& operator=(const CWuDirectory&) = delete;

  // Opens the listing of `directory` for names matching the shell pattern
  // `pattern` ("*" for all). With `skipDots` "." and ".." are never
  // returned. Errno error when the directory cannot be opened.
  CWuError Open(const std::string& directory, const std::string& pattern = "*", bool skipDots = true);
  // Next matching entry. At the end: ErrorWin32 code 259 (no more entries);
  // a read error: its errno error.
  CWuError GetEntry(SWuDirEntry& entry);
  void Close();

  // Creates the directory, with its parents when `recursive` (0755, but
  // qx::kPrivateFolderMode under the platform root). An existing directory
  // is success; so is any behind a closed write gate, made or not.
  static CWuError Create(const std::string& path, bool recursive);

 private:
  DIR* m_dir;
  std::string m_pattern;
  bool m_skipDots;
};

// System calls on UTF-8 paths, reporting failure as errno errors.
class CWuUTFOSAPI {
 public:
  static CWuError access(const std::string& path, int mode);
  static CWuError lstat(const std::string& path, struct stat* st);
  static CWuError rename(const std::string& from, const std::string& to);
  // Opens a directory; `dir` is null on failure.
  static CWuError opendir(const std::string& path, DIR*& dir);
  // Next entry into `entry`; `*result` is null at the end of the listing.
  static CWuError readdir_r(DIR* dir, struct dirent* entry, struct dirent** result);
};

// The plain system calls on UTF-8 paths: same arguments, results and errno.
// Knobs: "open_utf.denied = <path>" and "opendir_utf.denied = <path>" make
// every open_utf (opendir_utf) of exactly that path fail with EACCES (an
// item no one may read, for tests that run as root). "times.hold"
// (counted; one count for every call that sets an item's times) holds
// utime_utf and utimeat_utf, before they set the times, while the file named by
// "times.hold.while" exists (logged once). fopen_utf in a mode that writes
// gives a stream (no descriptor for fileno) whose every write passes the
// write gate (qx/write_gate.h); opened behind a closed gate, the stream
// touches no file: it reads nothing and drops what is written. A file it
// makes or opens for writing under the platform root is private as
// qx/platform.h says. Knob
// "fopen_utf.write" (counted: .nth, .from; one count for every write the
// stream makes to its file, at a flush or when its buffer fills) makes such
// a write put the first half of its bytes in the file and then fail with
// ENOSPC, as a disk filling up would; with "fopen_utf.write.path = <path>"
// only the writes to that file count.
int open_utf(const char* path, int flags, mode_t mode = 0);
int lstat_utf(const char* path, struct stat* st);
int stat_utf(const char* path, struct stat* st);
ssize_t readlink_utf(const char* path, char* buffer, size_t size);
// access(2); a name of the store is looked at through the store's door.
int access_utf(const char* path, int mode);
// fstatat(2) and readlinkat(2) of the entry `name` of the folder open on
// `dirfd`; from AT_FDCWD, of the path `name` as stat_utf, lstat_utf
// (AT_SYMLINK_NOFOLLOW) and readlink_utf look at it.
int fstatat_utf(int dirfd, const char* name, struct stat* st, int flags);
ssize_t readlinkat_utf(int dirfd, const char* name, char* buffer, size_t size);
// realpath(3): the path with every link and "." or ".." resolved (null
// `resolved`: a new string the caller frees).
char* realpath_utf(const char* path, char* resolved);
// statfs(2) and statvfs(3): the file system holding `path`.
int statfs_utf(const char* path, struct statfs* fs);
int statvfs_utf(const char* path, struct statvfs* fs);
int utime_utf(const char* path, const struct utimbuf* times);
DIR* opendir_utf(const char* path);
int closedir_utf(DIR* dir);
FILE* fopen_utf(const char* path, const char* mode);
int rename_utf(const char* from, const char* to);
int chown_utf(const char* path, uid_t uid, gid_t gid);
int lchown_utf(const char* path, uid_t uid, gid_t gid);
// chdir(2): makes the folder at `path` the process's working folder. The
// folder is opened as open_utf opens it (a name of the store through the
// store's door, never through a link there) and the process moves to the
// folder it opened. 0, or -1 with errno set (the working folder unchanged).
int chdir_utf(const char* path);
// open_utf, opendir_utf and utime_utf of the entry `name` of the directory
// open on `dirfd` (openat; opendirat_utf opens with O_RDONLY | O_DIRECTORY |
// O_NOFOLLOW | O_CLOEXEC and reads through fdopendir; utimeat_utf sets the
// times of a symbolic link itself, never of its target, and null `times`
// means now). `path` is the entry's full path, by which the knobs above name
// it; null names none. Knob (counted, for a race a test forces):
// "open_utf.hold" holds openat_utf, before it opens, while the file named
// by "open_utf.hold.while" exists (qx::knob::hold); with
// "open_utf.hold.path = <path>" only the opens of that path count and wait.
int openat_utf(int dirfd, const char* name, int flags, const char* path);
DIR* opendirat_utf(int dirfd, const char* name, const char* path);
int utimeat_utf(int dirfd, const char* name, const struct utimbuf* times, const char* path);

// Opens a file for writing at a path that others may be able to name first
// (a fixed name in a world-writable directory): a symbolic link at the
// name is never followed, and an existing file is written only when it is
// a regular file of the calling user with no other link; one that is not is
// left as it was. A missing file is created with `mode` (under the platform
// root: private, as qx/platform.h says). The file is opened
// write-only, or for reading and writing when `flags` holds O_RDWR; O_TRUNC
// (applied only once the file passed the checks) and O_APPEND are honoured,
// other flags ignored. Returns the descriptor (blocking, close-on-exec), or
// -errno:
// -ELOOP for a symbolic link, -EPERM for a file of another user, -EMLINK
// for a file with another link, -EINVAL for a name that is not a regular
// file, or the error of the open. Behind a closed write gate
// (qx/write_gate.h) the name is left as it is and the descriptor is one of
// no file, as open_utf gives.
int openOwnFile(const char* path, int flags, mode_t mode);

// The write gate (qx/write_gate.h) of the calls on UTF-8 paths. Behind a
// closed gate the calls that would make, cut, write, rename or remove a
// file, or give it an owner or mode, change nothing and answer as if they
// had: open_utf and openat_utf for writing (O_CREAT, O_TRUNC or write access
// to a regular file) give a descriptor of no file, which reads nothing and
// drops every write (a pipe or device opens as ever); rename_utf,
// chown_utf, lchown_utf and the calls below answer 0. The times an item is
// given back after it was read (utime_utf) are no record of the job and are
// always set.
//
// unlink(2): removes a file (not a folder).
int unlink_utf(const char* path);
// unlinkat(2) of the entry `name` of the directory open on `dirfd` (a
// folder with AT_REMOVEDIR in `flags`); `path` is the entry's full path.
int unlinkat_utf(int dirfd, const char* name, int flags, const char* path);
// rmdir(2): removes an empty folder.
int rmdir_utf(const char* path);
// mkdir(2): makes one folder with `mode` (less the umask).
int mkdir_utf(const char* path, mode_t mode);
// chmod(2): sets the mode, following a symbolic link.
int chmod_utf(const char* path, mode_t mode);
// mkfifo(3): makes a named pipe with `mode` (less the umask).
int mkfifo_utf(const char* path, mode_t mode);
// truncate(2): cuts or extends the file to `length` bytes.
int truncate_utf(const char* path, off_t length);

// lstat with a time limit, so a path on a dead network mount cannot hang the
// caller: the call runs on a thread of its own, which is left behind when
// the limit passes.
// Knobs (tests): "TimedStat.hang = <path>" makes the stat of exactly that
// path never return; "TimedStat.limitMs = N" replaces every time limit by N
// milliseconds.
class TimedStat {
 public:
  explicit TimedStat(unsigned seconds);
  TimedStat(const TimedStat&) = delete;
  TimedStat& operator=(const TimedStat&) = delete;

  // The lstat data of `path`, valid until the next call; null when the call
  // failed (getErrno() then holds its errno) or did not end within the
  // limit (getErrno() is then 0).
  const struct stat* class_lstat(const char* path);
  int getErrno() const { return m_errno; }

 private:
  unsigned m_seconds;
  struct stat m_stat;
  int m_errno = 0;
};

// Calls on paths longer than the system's path limit: the path is walked
// component by component from an open directory, so no single call sees more
// than one component. Results and errno as the plain calls.
class QxLongPathHandler {
 public:
  // The process-wide handler (never null here); each call takes a reference
  // that ReleaseHandler gives back.
  static QxLongPathHandler* GetHandler();
  static void ReleaseHandler();

  // Through the write gate as open_utf.
  int open_long(const std::string& path, int flags, mode_t mode = 0);
  int lstat_long(const std::string& path, struct stat* st);
  ssize_t readlink_long(const std::string& path, char* buffer, size_t size);
  // Knob: "times.hold", as for utime_utf.
  int utime_long(const std::string& path, const struct utimbuf* times);
  DIR* opendir_long(const std::string& path);

 private:
  QxLongPathHandler() = default;
};

// ---------------------------------------------------------------------------
// Line sort.

// Name comparison used by the sort keys: byte order, negative, 0 or positive.
class Sortable {
 public:
  static int cmpFunc(const char* a, const char* b);
};

// Sorts the lines of a text file into another file, in memory. A line is the
// text up to a line feed (a last line without one counts; the output always
// ends every line with one). The order is that of cmpFunc, which derived
// classes replace to sort by a key taken from the line.
//
// Knob: "BatchSort::sort" (counted) makes sort() fail without writing.
class BatchSort {
 public:
  BatchSort();
  virtual ~BatchSort();
  BatchSort(const BatchSort&) = delete;
  BatchSort& operator=(const BatchSort&) = delete;

  // Prepares a sort of `input` into `output`; `workDir` must be an existing
  // directory (it holds the temporary output). `descending` reverses the
  // order, `skipEmptyLines` drops empty lines, `stable` keeps equal lines in
  // input order, `unique` keeps one of equal lines. Returns 0 when the sort
  // can run, -1 (errno set) when the input or the work directory is missing.
  int init(const std::string& input, const std::string& output, const std::string& workDir,
           int descending, int skipEmptyLines, int stable, int unique);
  // Sorts. Returns 0 when `output` holds the complete sorted lines (written
  // through a temporary in the work directory and renamed), -1 otherwise;
  // `output` is then not created or changed.
  int sort();

  // Compares two lines given as NUL-terminated texts (const char*).
  virtual int cmpFunc(const void* a, const void* b);

 private:
  std::string m_input;
  std::string m_output;
  std::string m_workDir;
  bool m_ready;
  bool m_descending;
  bool m_skipEmpty;
  bool m_stable;
  bool m_unique;
};
