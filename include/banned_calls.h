#pragma once
// The raw calls that change files or start programs, refused in the engine
// at compile time.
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
// removes as dead is no call and is not reported. The functions of
// std::filesystem that change files are refused the same way (those that
// only look stay). The file streams that write and the file buffers have
// no call to mark: a use of their names is the error instead (std::ifstream
// stays). Programs run by the engine change what they like: every way of
// starting one (exec*, posix_spawn*, system, popen) is refused too, and so
// is syscall, which can make any of these calls unseen.
//
// Reading goes through the same calls: fopen_utf(path, "r"),
// open_utf(path, O_RDONLY), openat_utf.
//
// What a header cannot see (a call through a pointer to the function, a
// std::ifstream opened with std::ios::out) the build refuses after
// compiling: before the engine or the host program is linked, the symbols
// each of its objects imports (cmake/banned_imports.txt) and the stream
// modes its sources name are checked (cmake/check_imports.sh). No source
// is exempt: what must change a file or start a program calls the
// platform. The only exceptions are those of
// cmake/banned_imports_allowed.txt, whose sources are compiled with
// MERROW_ALLOWS_<function> for the function they may still call.

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#if __has_include(<bits/fs_fwd.h>)
// The declarations of std::filesystem without the cost of <filesystem>.
#include <bits/fs_fwd.h>
#else
#include <filesystem>
#endif

#define MERROW_BANNED_CALL(instead) \
  __attribute__((__error__("changes a file around the platform and its write gate; use " instead)))
#define MERROW_BAN(name, instead) MERROW_BANNED_CALL(instead) decltype(name) name;
#define MERROW_BAN_START(name)                                                                  \
  __attribute__((__error__("starts a program around the platform and its checks of programs; " \
                           "use QxProcess::system or another program start of the platform (qx/process.h)"))) \
  decltype(name) name;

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
MERROW_BAN(mkostemp64, "qx::replaceFile or fopen_utf (qx/platform.h, qx/files.h)")
MERROW_BAN(mkstemps, "qx::replaceFile or fopen_utf (qx/platform.h, qx/files.h)")
MERROW_BAN(mkstemps64, "qx::replaceFile or fopen_utf (qx/platform.h, qx/files.h)")
MERROW_BAN(mkostemps, "qx::replaceFile or fopen_utf (qx/platform.h, qx/files.h)")
MERROW_BAN(mkostemps64, "qx::replaceFile or fopen_utf (qx/platform.h, qx/files.h)")
MERROW_BAN(tmpfile, "qx::replaceFile or fopen_utf (qx/platform.h, qx/files.h)")
MERROW_BAN(tmpfile64, "qx::replaceFile or fopen_utf (qx/platform.h, qx/files.h)")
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
MERROW_BAN(posix_fallocate, "truncate_utf (qx/files.h)")
MERROW_BAN(posix_fallocate64, "truncate_utf (qx/files.h)")
MERROW_BAN(fallocate, "truncate_utf (qx/files.h)")
MERROW_BAN(fallocate64, "truncate_utf (qx/files.h)")
// Extended attributes (access lists among them).
MERROW_BAN(setxattr, "a call of the platform (qx/files.h)")
MERROW_BAN(lsetxattr, "a call of the platform (qx/files.h)")
MERROW_BAN(fsetxattr, "a call of the platform (qx/files.h)")
MERROW_BAN(removexattr, "a call of the platform (qx/files.h)")
MERROW_BAN(lremovexattr, "a call of the platform (qx/files.h)")
MERROW_BAN(fremovexattr, "a call of the platform (qx/files.h)")
// Programs, which change what they like.
MERROW_BAN(system, "QxProcess::system (qx/process.h)")
MERROW_BAN(popen, "QxProcess::system (qx/process.h)")
#ifndef MERROW_ALLOWS_execl
MERROW_BAN_START(execl)
#endif
#ifndef MERROW_ALLOWS_execle
MERROW_BAN_START(execle)
#endif
#ifndef MERROW_ALLOWS_execlp
MERROW_BAN_START(execlp)
#endif
#ifndef MERROW_ALLOWS_execv
MERROW_BAN_START(execv)
#endif
#ifndef MERROW_ALLOWS_execve
MERROW_BAN_START(execve)
#endif
#ifndef MERROW_ALLOWS_execvp
MERROW_BAN_START(execvp)
#endif
#ifndef MERROW_ALLOWS_execvpe
MERROW_BAN_START(execvpe)
#endif
MERROW_BAN_START(fexecve)
MERROW_BAN_START(execveat)
MERROW_BAN_START(posix_spawn)
MERROW_BAN_START(posix_spawnp)
// Any system call, those above included, unseen by the checks.
__attribute__((__error__("makes a system call unseen by the checks of the build; use the C library's "
                         "function for it, or the platform's call for a file change or a program start")))
decltype(syscall) syscall;
}

// The functions of std::filesystem that change files (and those of its
// inline functions that call them). A call of one that only looks (status,
// exists, directory_iterator) compiles.
#define MERROW_FS_BAN MERROW_BANNED_CALL("unlink_utf, rename_utf, mkdir_utf, chmod_utf, truncate_utf or FXFile (qx/files.h)")
namespace std::filesystem {
MERROW_FS_BAN void copy(const path&, const path&, copy_options);
MERROW_FS_BAN void copy(const path&, const path&, copy_options, error_code&);
MERROW_FS_BAN bool copy_file(const path&, const path&, copy_options);
MERROW_FS_BAN bool copy_file(const path&, const path&, copy_options, error_code&);
MERROW_FS_BAN void copy_symlink(const path&, const path&);
MERROW_FS_BAN void copy_symlink(const path&, const path&, error_code&) noexcept;
MERROW_FS_BAN bool create_directories(const path&);
MERROW_FS_BAN bool create_directories(const path&, error_code&);
MERROW_FS_BAN bool create_directory(const path&);
MERROW_FS_BAN bool create_directory(const path&, error_code&) noexcept;
MERROW_FS_BAN bool create_directory(const path&, const path&);
MERROW_FS_BAN bool create_directory(const path&, const path&, error_code&) noexcept;
MERROW_FS_BAN void create_directory_symlink(const path&, const path&);
MERROW_FS_BAN void create_directory_symlink(const path&, const path&, error_code&) noexcept;
MERROW_FS_BAN void create_hard_link(const path&, const path&);
MERROW_FS_BAN void create_hard_link(const path&, const path&, error_code&) noexcept;
MERROW_FS_BAN void create_symlink(const path&, const path&);
MERROW_FS_BAN void create_symlink(const path&, const path&, error_code&) noexcept;
MERROW_FS_BAN void last_write_time(const path&, file_time_type);
MERROW_FS_BAN void last_write_time(const path&, file_time_type, error_code&) noexcept;
MERROW_FS_BAN void permissions(const path&, perms, perm_options);
MERROW_FS_BAN void permissions(const path&, perms, perm_options, error_code&) noexcept;
MERROW_FS_BAN bool remove(const path&);
MERROW_FS_BAN bool remove(const path&, error_code&) noexcept;
MERROW_FS_BAN uintmax_t remove_all(const path&);
MERROW_FS_BAN uintmax_t remove_all(const path&, error_code&);
MERROW_FS_BAN void rename(const path&, const path&);
MERROW_FS_BAN void rename(const path&, const path&, error_code&) noexcept;
MERROW_FS_BAN void resize_file(const path&, uintmax_t);
MERROW_FS_BAN void resize_file(const path&, uintmax_t, error_code&) noexcept;
}  // namespace std::filesystem
#undef MERROW_FS_BAN

#undef MERROW_BAN
#undef MERROW_BAN_START
#undef MERROW_BANNED_CALL

// The streams that write, and the file buffers beneath every file stream
// (whose open takes any mode): a use is an error where it stands, naming
// what to use instead (a stream that reads is a std::ifstream).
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

#define filebuf \
  MERROW_PRAGMA(GCC error "std::filebuf changes files around the platform and its write gate; use fopen_utf or qx::replaceFile") filebuf
#define wfilebuf \
  MERROW_PRAGMA(GCC error "std::wfilebuf changes files around the platform and its write gate; use fopen_utf or qx::replaceFile") wfilebuf
#define basic_filebuf \
  MERROW_PRAGMA(GCC error "std::basic_filebuf changes files around the platform and its write gate; use fopen_utf or qx::replaceFile") basic_filebuf
