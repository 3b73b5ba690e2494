#pragma once
// The raw calls that change files, refused in the engine at compile time.
//
// Every file the engine makes, writes, renames, removes or gives an owner,
// mode or times goes through the platform (qx/files.h, qx/platform.h), so
// that the platform's rules hold on every path: the write gate
// (qx/write_gate.h), the knobs of the tests, one place for every file
// change. The build forces this header into every source of the engine and
// of the host program (CMakeLists.txt); a call below outside the platform
// fails to compile, and the error names the platform's call to use instead.
//
// The C functions keep their declarations and gain an error attribute, so
// members and other entities of the same name (std::list::remove,
// CWuFile::Open, boost::system, std::remove of <algorithm>) and the system
// headers included later compile as before. A call that the optimizer
// removes as dead is no call and is not reported. The file streams that
// write have no call to mark: a use of their names is the error instead
// (std::ifstream stays). Programs run by the engine change what they like:
// system and popen are refused too.
//
// Reading goes through the same calls: fopen_utf(path, "r"),
// open_utf(path, O_RDONLY), openat_utf.
//
// No source is exempt: what must change a file calls the platform.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#define MERROW_BANNED_CALL(instead) \
  __attribute__((__error__("changes a file around the platform and its write gate; use " instead)))
#define MERROW_BAN(name, instead) MERROW_BANNED_CALL(instead) decltype(name) name;

extern "C" {
// Opening: creation and truncation, and every write that follows.
MERROW_BAN(fopen, "fopen_utf (qx/files.h)")
MERROW_BAN(fopen64, "fopen_utf (qx/files.h)")
MERROW_BAN(freopen, "fopen_utf (qx/files.h)")
MERROW_BAN(freopen64, "fopen_utf (qx/files.h)")
MERROW_BAN(open, "open_utf (qx/files.h)")
MERROW_BAN(open64, "open_utf (qx/files.h)")
MERROW_BAN(openat, "openat_utf (qx/files.h)")
MERROW_BAN(openat64, "openat_utf (qx/files.h)")
MERROW_BAN(creat, "open_utf (qx/files.h)")
MERROW_BAN(creat64, "open_utf (qx/files.h)")
#if defined(__USE_FORTIFY_LEVEL) && __USE_FORTIFY_LEVEL > 0
// With _FORTIFY_SOURCE, open and openat are inline functions that call these.
MERROW_BAN(__open_2, "open_utf (qx/files.h)")
MERROW_BAN(__open_alias, "open_utf (qx/files.h)")
MERROW_BAN(__open64_2, "open_utf (qx/files.h)")
MERROW_BAN(__open64_alias, "open_utf (qx/files.h)")
MERROW_BAN(__openat_2, "openat_utf (qx/files.h)")
MERROW_BAN(__openat_alias, "openat_utf (qx/files.h)")
MERROW_BAN(__openat64_2, "openat_utf (qx/files.h)")
MERROW_BAN(__openat64_alias, "openat_utf (qx/files.h)")
#endif
MERROW_BAN(mkstemp, "qx::replaceFile or fopen_utf (qx/platform.h, qx/files.h)")
MERROW_BAN(mkstemp64, "qx::replaceFile or fopen_utf (qx/platform.h, qx/files.h)")
MERROW_BAN(mkostemp, "qx::replaceFile or fopen_utf (qx/platform.h, qx/files.h)")
MERROW_BAN(mkdtemp, "mkdir_utf (qx/files.h)")
// Names: renaming, removing, linking, making folders and special files.
MERROW_BAN(rename, "rename_utf (qx/files.h)")
MERROW_BAN(renameat, "rename_utf (qx/files.h)")
MERROW_BAN(renameat2, "rename_utf (qx/files.h)")
MERROW_BAN(unlink, "unlink_utf (qx/files.h)")
MERROW_BAN(unlinkat, "unlinkat_utf (qx/files.h)")
MERROW_BAN(remove, "unlink_utf or rmdir_utf (qx/files.h)")
MERROW_BAN(rmdir, "rmdir_utf or FXFile::RemoveFolder (qx/files.h)")
MERROW_BAN(mkdir, "mkdir_utf or FXFile::CreateFoldersIteratively (qx/files.h)")
MERROW_BAN(mkdirat, "mkdir_utf (qx/files.h)")
MERROW_BAN(mkfifo, "mkfifo_utf (qx/files.h)")
MERROW_BAN(mkfifoat, "mkfifo_utf (qx/files.h)")
MERROW_BAN(mknod, "mkfifo_utf (qx/files.h)")
MERROW_BAN(mknodat, "mkfifo_utf (qx/files.h)")
MERROW_BAN(link, "a call of the platform (qx/files.h)")
MERROW_BAN(linkat, "a call of the platform (qx/files.h)")
MERROW_BAN(symlink, "a call of the platform (qx/files.h)")
MERROW_BAN(symlinkat, "a call of the platform (qx/files.h)")
// Owner, mode, size and times.
MERROW_BAN(chown, "chown_utf (qx/files.h)")
MERROW_BAN(lchown, "lchown_utf (qx/files.h)")
MERROW_BAN(fchown, "chown_utf or lchown_utf (qx/files.h)")
MERROW_BAN(fchownat, "lchown_utf (qx/files.h)")
MERROW_BAN(chmod, "chmod_utf (qx/files.h)")
MERROW_BAN(lchmod, "chmod_utf (qx/files.h)")
MERROW_BAN(fchmod, "chmod_utf (qx/files.h)")
MERROW_BAN(fchmodat, "chmod_utf (qx/files.h)")
MERROW_BAN(truncate, "truncate_utf (qx/files.h)")
MERROW_BAN(truncate64, "truncate_utf (qx/files.h)")
MERROW_BAN(ftruncate, "truncate_utf (qx/files.h)")
MERROW_BAN(ftruncate64, "truncate_utf (qx/files.h)")
MERROW_BAN(utime, "utime_utf (qx/files.h)")
MERROW_BAN(utimes, "utime_utf (qx/files.h)")
MERROW_BAN(lutimes, "utime_utf (qx/files.h)")
MERROW_BAN(futimes, "utime_utf (qx/files.h)")
MERROW_BAN(futimesat, "utime_utf (qx/files.h)")
MERROW_BAN(futimens, "utime_utf (qx/files.h)")
MERROW_BAN(utimensat, "utime_utf (qx/files.h)")
// Programs, which change what they like.
MERROW_BAN(system, "QxProcess::system (qx/process.h)")
MERROW_BAN(popen, "QxProcess::system (qx/process.h)")
}

#undef MERROW_BAN
#undef MERROW_BANNED_CALL

// The streams that write: a use is an error where it stands, naming what
// to use instead (a stream that reads is a std::ifstream).
#define MERROW_PRAGMA(text) _Pragma(#text)
#define ofstream \
  MERROW_PRAGMA(GCC error "std::ofstream changes files around the platform and its write gate; use fopen_utf or qx::replaceFile") ofstream
#define wofstream \
  MERROW_PRAGMA(GCC error "std::wofstream changes files around the platform and its write gate; use fopen_utf or qx::replaceFile") wofstream
#define basic_ofstream \
  MERROW_PRAGMA(GCC error "std::basic_ofstream changes files around the platform and its write gate; use fopen_utf or qx::replaceFile") basic_ofstream
#define fstream \
  MERROW_PRAGMA(GCC error "std::fstream changes files around the platform and its write gate; use fopen_utf or qx::replaceFile") fstream
#define wfstream \
  MERROW_PRAGMA(GCC error "std::wfstream changes files around the platform and its write gate; use fopen_utf or qx::replaceFile") wfstream
#define basic_fstream \
  MERROW_PRAGMA(GCC error "std::basic_fstream changes files around the platform and its write gate; use fopen_utf or qx::replaceFile") basic_fstream

