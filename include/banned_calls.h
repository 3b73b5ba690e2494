#pragma once
// The raw calls that change files or start programs, refused at compile
// time in every library and program root runs.
//
// Every file the engine makes, writes, renames, removes or gives an owner,
// mode or times goes through the platform (qx/files.h, qx/platform.h), so
// that the platform's rules hold on every path: the write gate
// (qx/write_gate.h), the knobs of the tests, one place for every file
// change. The build forces this header into every source of the engine, of
// the platform's library, of the host program and of the platform's tools
// (CMakeLists.txt); a call below outside the platform's doors fails to
// compile, and the error names the platform's call to use instead.
//
// The C functions keep their declarations and gain an error attribute, so
// members and other entities of the same name (std::list::remove,
// CWuFile::Open, boost::system, std::remove of <algorithm>) and the system
// headers included later compile as before. A call that the optimizer
// removes as dead is no call and is not reported. The functions of
// std::filesystem that change files are refused the same way (those that
// only look stay). The file streams that write and the file buffers have
// no call to mark: a use of their names is the error instead. Programs
// run by the engine change what they like: every way of starting one (exec*, posix_spawn*, system, popen, wordexp, which runs the
// shell for what it expands) is refused too, and so are syscall and the
// dynamic loader's look-ups (dlopen, dlsym), which can make any of these
// calls unseen. The C library's other names for the same calls (__open,
// _IO_popen, _IO_fopen) are refused as the calls are.
//
// The one file stream is qx::ReadStream (qx/read_stream.h), which only
// reads: its open refuses any mode that writes, however it is spelled (a
// mode known when compiling is refused then, any other when opening), and
// it hands out no file buffer to open otherwise. std::ifstream, which opens
// with any mode, is refused as the streams that write are.
//
// The working folder and the root of the process stay as it was started
// (chdir, fchdir, std::filesystem::current_path(p), chroot are refused): a
// relative name is resolved from them, around the store's door, which
// judges a name from the top. The working folder moves only through the
// platform's chdir_utf (qx/files.h), which opens the folder as open_utf
// does, through the store's door for a name of the store, and moves to
// the folder it opened. Mounts are made and removed only by the
// platform's share mounter, and a socket is bound to a name only by the
// platform, which binds none in the file system. Access lists and other
// attributes are read on a descriptor (fgetxattr) rather than by a path
// that may lead elsewhere by then, and so are a file system's limits
// (fpathconf); the mount table is read through the platform (QxMntTab),
// and a name is not watched (inotify, fanotify) but looked at again.
//
// Reading goes through the same calls: fopen_utf(path, "r"),
// open_utf(path, O_RDONLY), openat_utf. So does every look at a name by its
// path (stat, lstat, access, readlink, realpath, statvfs, a listing:
// stat_utf, access_utf, opendir_utf and the others of qx/files.h), which
// the platform turns into a call of the store's door for a name of the
// store.
//
// What a header cannot see (a call through a pointer to the function, a
// file buffer opened through another name of its type, a function a source
// declares itself) the build refuses after compiling: before the engine,
// the platform's library or a program is linked, the symbols each of its
// objects imports (cmake/banned_imports.txt, and any call outside the project
// cmake/target_imports.txt does not allow) and the stream modes its sources
// name are checked (cmake/check_imports.sh). No source is exempt: what must
// change a file or start a program calls the platform; exempt are only the
// platform's doors listed in cmake/banned_imports_allowed.txt, each
// compiled with MERROW_ALLOWS_<function> for each function it may still
// call (the key of the function's family: MERROW_ALLOWS_open lets open64
// and __open_2 through too).

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <mntent.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>
#include <wordexp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#if __has_include(<bits/fs_fwd.h>)
// The declarations of std::filesystem without the cost of <filesystem>.
#include <bits/fs_fwd.h>
#else
#include <filesystem>
#endif

#include "qx/read_stream.h"

// MERROW_ALLOWED(key) is 1 when the source is compiled with
// MERROW_ALLOWS_<key> (cmake/banned_imports_allowed.txt), else 0.
#define MERROW_CAT_(a, b) a##b
#define MERROW_CAT(a, b) MERROW_CAT_(a, b)
#define MERROW_SECOND_(a, b, ...) b
#define MERROW_SECOND(...) MERROW_SECOND_(__VA_ARGS__)
#define MERROW_ALLOWED_1 ~, 1
#define MERROW_ALLOWED(key) MERROW_SECOND(MERROW_CAT(MERROW_ALLOWED_, MERROW_ALLOWS_##key), 0)
#define MERROW_UNLESS_0(declaration) declaration
#define MERROW_UNLESS_1(declaration)
#define MERROW_UNLESS_ALLOWED(key, declaration) MERROW_CAT(MERROW_UNLESS_, MERROW_ALLOWED(key))(declaration)

#define MERROW_BANNED_CALL(instead) \
  __attribute__((__error__("changes a file around the platform and its write gate; use " instead)))
// A function refused unless the source may call `key` (its own name, or
// that of the call it is another name of).
#define MERROW_BAN_AS(name, key, instead) MERROW_UNLESS_ALLOWED(key, MERROW_BANNED_CALL(instead) decltype(name) name;)
#define MERROW_BAN(name, instead) MERROW_BAN_AS(name, name, instead)
#define MERROW_STARTS_PROGRAM                                                                  \
  __attribute__((__error__("starts a program around the platform and its checks of programs; " \
                           "use QxProcess::system or another program start of the platform (qx/process.h)")))
#define MERROW_BAN_START(name) MERROW_UNLESS_ALLOWED(name, MERROW_STARTS_PROGRAM decltype(name) name;)

extern "C" {
// Opening: creation and truncation, and every write that follows.
MERROW_BAN(fopen, "fopen_utf (qx/files.h)")
MERROW_BAN_AS(fopen64, fopen, "fopen_utf (qx/files.h)")
MERROW_BAN(freopen, "fopen_utf (qx/files.h)")
MERROW_BAN_AS(freopen64, freopen, "fopen_utf (qx/files.h)")
MERROW_BAN(open, "open_utf (qx/files.h)")
MERROW_BAN_AS(open64, open, "open_utf (qx/files.h)")
MERROW_BAN(openat, "openat_utf (qx/files.h)")
MERROW_BAN_AS(openat64, openat, "openat_utf (qx/files.h)")
MERROW_BAN(creat, "open_utf (qx/files.h)")
MERROW_BAN_AS(creat64, creat, "open_utf (qx/files.h)")
#if defined(__USE_FORTIFY_LEVEL) && __USE_FORTIFY_LEVEL > 0
// With _FORTIFY_SOURCE, open and openat are inline functions that call these.
MERROW_BAN_AS(__open_2, open, "open_utf (qx/files.h)")
MERROW_BAN_AS(__open_alias, open, "open_utf (qx/files.h)")
MERROW_BAN_AS(__open64_2, open, "open_utf (qx/files.h)")
MERROW_BAN_AS(__open64_alias, open, "open_utf (qx/files.h)")
MERROW_BAN_AS(__openat_2, openat, "openat_utf (qx/files.h)")
MERROW_BAN_AS(__openat_alias, openat, "openat_utf (qx/files.h)")
MERROW_BAN_AS(__openat64_2, openat, "openat_utf (qx/files.h)")
MERROW_BAN_AS(__openat64_alias, openat, "openat_utf (qx/files.h)")
#endif
MERROW_BAN(mkstemp, "qx::replaceFile or fopen_utf (qx/platform.h, qx/files.h)")
MERROW_BAN_AS(mkstemp64, mkstemp, "qx::replaceFile or fopen_utf (qx/platform.h, qx/files.h)")
MERROW_BAN(mkostemp, "qx::replaceFile or fopen_utf (qx/platform.h, qx/files.h)")
MERROW_BAN_AS(mkostemp64, mkostemp, "qx::replaceFile or fopen_utf (qx/platform.h, qx/files.h)")
MERROW_BAN(mkstemps, "qx::replaceFile or fopen_utf (qx/platform.h, qx/files.h)")
MERROW_BAN_AS(mkstemps64, mkstemps, "qx::replaceFile or fopen_utf (qx/platform.h, qx/files.h)")
MERROW_BAN(mkostemps, "qx::replaceFile or fopen_utf (qx/platform.h, qx/files.h)")
MERROW_BAN_AS(mkostemps64, mkostemps, "qx::replaceFile or fopen_utf (qx/platform.h, qx/files.h)")
MERROW_BAN(tmpfile, "qx::replaceFile or fopen_utf (qx/platform.h, qx/files.h)")
MERROW_BAN_AS(tmpfile64, tmpfile, "qx::replaceFile or fopen_utf (qx/platform.h, qx/files.h)")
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
MERROW_BAN_AS(truncate64, truncate, "truncate_utf (qx/files.h)")
MERROW_BAN(ftruncate, "truncate_utf (qx/files.h)")
MERROW_BAN_AS(ftruncate64, ftruncate, "truncate_utf (qx/files.h)")
MERROW_BAN(utime, "utime_utf (qx/files.h)")
MERROW_BAN(utimes, "utime_utf (qx/files.h)")
MERROW_BAN(lutimes, "utime_utf (qx/files.h)")
MERROW_BAN(futimes, "utime_utf (qx/files.h)")
MERROW_BAN(futimesat, "utime_utf (qx/files.h)")
MERROW_BAN(futimens, "utime_utf (qx/files.h)")
MERROW_BAN(utimensat, "utime_utf (qx/files.h)")
MERROW_BAN(posix_fallocate, "truncate_utf (qx/files.h)")
MERROW_BAN_AS(posix_fallocate64, posix_fallocate, "truncate_utf (qx/files.h)")
MERROW_BAN(fallocate, "truncate_utf (qx/files.h)")
MERROW_BAN_AS(fallocate64, fallocate, "truncate_utf (qx/files.h)")
// Extended attributes (access lists among them).
MERROW_BAN(setxattr, "a call of the platform (qx/files.h)")
MERROW_BAN(lsetxattr, "a call of the platform (qx/files.h)")
MERROW_BAN(fsetxattr, "a call of the platform (qx/files.h)")
MERROW_BAN(removexattr, "a call of the platform (qx/files.h)")
MERROW_BAN(lremovexattr, "a call of the platform (qx/files.h)")
MERROW_BAN(fremovexattr, "a call of the platform (qx/files.h)")
// Mounts, which change what every name beneath them leads to, and a
// socket bound to a name, which makes that name.
MERROW_BAN(mount, "FileShareAutoMount (qx/automount.h)")
MERROW_BAN(umount, "FileShareAutoMount (qx/automount.h)")
MERROW_BAN(umount2, "FileShareAutoMount (qx/automount.h)")
MERROW_BAN(bind, "socketpair, or a socket of the platform, which binds no name in the file system")
// Programs, which change what they like.
MERROW_BAN(system, "QxProcess::system (qx/process.h)")
MERROW_BAN(popen, "QxProcess::system (qx/process.h)")
MERROW_BAN_START(execl)
MERROW_BAN_START(execle)
MERROW_BAN_START(execlp)
MERROW_BAN_START(execv)
MERROW_BAN_START(execve)
MERROW_BAN_START(execvp)
MERROW_BAN_START(execvpe)
MERROW_BAN_START(fexecve)
MERROW_BAN_START(execveat)
MERROW_BAN_START(posix_spawn)
MERROW_BAN_START(posix_spawnp)
// The shell, which runs what $(...) and `...` name.
MERROW_UNLESS_ALLOWED(wordexp,
                      __attribute__((__error__("runs the shell for what it expands, around the platform and its "
                                               "checks of programs; use QxProcess::system (qx/process.h) to run a "
                                               "command, and split words without the shell"))) decltype(wordexp)
                          wordexp;)
// Opening a file found by its handle rather than its name, around every
// check of the name.
MERROW_BAN(open_by_handle_at, "open_utf or openat_utf (qx/files.h)")
// The C library's other names of the calls above, which no header declares.
MERROW_UNLESS_ALLOWED(open, MERROW_BANNED_CALL("open_utf (qx/files.h)") int __open(const char*, int, ...);)
MERROW_UNLESS_ALLOWED(open, MERROW_BANNED_CALL("open_utf (qx/files.h)") int __open64(const char*, int, ...);)
MERROW_UNLESS_ALLOWED(fopen, MERROW_BANNED_CALL("fopen_utf (qx/files.h)") FILE* _IO_fopen(const char*, const char*);)
MERROW_UNLESS_ALLOWED(popen, MERROW_STARTS_PROGRAM FILE* _IO_popen(const char*, const char*);)
MERROW_UNLESS_ALLOWED(system, MERROW_STARTS_PROGRAM int __libc_system(const char*);)
// The dynamic loader's look-ups, which reach any function by its name (a
// raw call among them) unseen by the checks of imports.
#define MERROW_BAN_LOOKUP(name)                                                                          \
  MERROW_UNLESS_ALLOWED(name, __attribute__((__error__("reaches a function by its name, unseen by the checks " \
                                                        "of the build; use the platform's function itself, called by its name")))  \
                                  decltype(name) name;)
MERROW_BAN_LOOKUP(dlopen)
MERROW_BAN_LOOKUP(dlmopen)
MERROW_BAN_LOOKUP(dlsym)
MERROW_BAN_LOOKUP(dlvsym)
#undef MERROW_BAN_LOOKUP
// The working folder and the root, from which a relative name is resolved
// around the store's door.
#define MERROW_MOVES_FOLDER                                                                               \
  __attribute__((__error__("moves the working folder or the root of the process, from which a relative " \
                           "name is resolved around the platform and the store's door; use a whole path, "     \
                           "the platform's calls beneath a held folder (openat_utf, qx/held_folder.h), or "    \
                           "chdir_utf (qx/files.h)")))
MERROW_UNLESS_ALLOWED(chdir, MERROW_MOVES_FOLDER decltype(chdir) chdir;)
MERROW_UNLESS_ALLOWED(fchdir, MERROW_MOVES_FOLDER decltype(fchdir) fchdir;)
MERROW_UNLESS_ALLOWED(chroot, MERROW_MOVES_FOLDER decltype(chroot) chroot;)
// Any system call, those above included, unseen by the checks.
MERROW_UNLESS_ALLOWED(syscall,
                      __attribute__((__error__("makes a system call unseen by the checks of the build; use the C "
                                               "library's function for it, or the platform's call for a file "
                                               "change or a program start"))) decltype(syscall) syscall;)

// Looking at, reading and listing a name by its path: a name of the store
// is reached only from the folder the store's door holds, so every look
// goes through the platform's calls, which take the door for the store's
// names. A call on a descriptor (fstat, fdopendir, readdir) names no path
// and stays.
#define MERROW_LOOKS(instead) \
  __attribute__((__error__("looks at or lists a name by its path around the platform and the store's door; use " instead)))
#define MERROW_BAN_LOOK_AS(name, key, instead) MERROW_UNLESS_ALLOWED(key, MERROW_LOOKS(instead) decltype(name) name;)
#define MERROW_BAN_LOOK(name, instead) MERROW_BAN_LOOK_AS(name, name, instead)
MERROW_BAN_LOOK(stat, "stat_utf (qx/files.h)")
MERROW_BAN_LOOK_AS(stat64, stat, "stat_utf (qx/files.h)")
MERROW_BAN_LOOK(lstat, "lstat_utf (qx/files.h)")
MERROW_BAN_LOOK_AS(lstat64, lstat, "lstat_utf (qx/files.h)")
MERROW_BAN_LOOK(fstatat, "fstatat_utf (qx/files.h)")
MERROW_BAN_LOOK_AS(fstatat64, fstatat, "fstatat_utf (qx/files.h)")
MERROW_BAN_LOOK(statx, "fstatat_utf (qx/files.h)")
MERROW_BAN_LOOK(access, "access_utf (qx/files.h)")
MERROW_BAN_LOOK(faccessat, "access_utf (qx/files.h)")
MERROW_BAN_LOOK_AS(euidaccess, eaccess, "access_utf (qx/files.h)")
MERROW_BAN_LOOK(eaccess, "access_utf (qx/files.h)")
MERROW_BAN_LOOK(opendir, "opendir_utf or opendirat_utf (qx/files.h)")
MERROW_BAN_LOOK(scandir, "opendir_utf (qx/files.h)")
MERROW_BAN_LOOK_AS(scandir64, scandir, "opendir_utf (qx/files.h)")
MERROW_BAN_LOOK(scandirat, "opendirat_utf (qx/files.h)")
MERROW_BAN_LOOK_AS(scandirat64, scandirat, "opendirat_utf (qx/files.h)")
MERROW_BAN_LOOK(nftw, "qx::TreeWalk (qx/tree_walk.h)")
MERROW_BAN_LOOK_AS(nftw64, nftw, "qx::TreeWalk (qx/tree_walk.h)")
MERROW_BAN_LOOK_AS(ftw, nftw, "qx::TreeWalk (qx/tree_walk.h)")
MERROW_BAN_LOOK_AS(ftw64, nftw, "qx::TreeWalk (qx/tree_walk.h)")
MERROW_BAN_LOOK(glob, "opendir_utf (qx/files.h)")
MERROW_BAN_LOOK_AS(glob64, glob, "opendir_utf (qx/files.h)")
MERROW_BAN_LOOK(readlink, "readlink_utf (qx/files.h)")
MERROW_BAN_LOOK(readlinkat, "readlinkat_utf (qx/files.h)")
MERROW_BAN_LOOK(realpath, "realpath_utf (qx/files.h)")
MERROW_BAN_LOOK_AS(canonicalize_file_name, realpath, "realpath_utf (qx/files.h)")
MERROW_BAN_LOOK(statfs, "statfs_utf (qx/files.h)")
MERROW_BAN_LOOK_AS(statfs64, statfs, "statfs_utf (qx/files.h)")
MERROW_BAN_LOOK(statvfs, "statvfs_utf (qx/files.h)")
MERROW_BAN_LOOK_AS(statvfs64, statvfs, "statvfs_utf (qx/files.h)")
MERROW_BAN_LOOK(name_to_handle_at, "open_utf or openat_utf (qx/files.h)")
MERROW_BAN_LOOK(getxattr, "fgetxattr on a descriptor the platform opened (open_utf), or QxACL::Helper (qx/acl.h)")
MERROW_BAN_LOOK(lgetxattr, "fgetxattr on a descriptor the platform opened (open_utf), or QxACL::Helper (qx/acl.h)")
MERROW_BAN_LOOK(listxattr, "flistxattr on a descriptor the platform opened (open_utf)")
MERROW_BAN_LOOK(llistxattr, "flistxattr on a descriptor the platform opened (open_utf)")
MERROW_BAN_LOOK(pathconf, "fpathconf on a descriptor the platform opened (open_utf)")
MERROW_BAN_LOOK(setmntent, "QxMntTab (qx/fsread.h)")
MERROW_BAN_LOOK(inotify_add_watch, "stat_utf or opendir_utf (qx/files.h), looked at again")
MERROW_BAN_LOOK(fanotify_mark, "stat_utf or opendir_utf (qx/files.h), looked at again")
#if defined(__USE_FORTIFY_LEVEL) && __USE_FORTIFY_LEVEL > 0
// With _FORTIFY_SOURCE, readlink, readlinkat and realpath are inline
// functions that call these.
MERROW_BAN_LOOK_AS(__readlink_chk, readlink, "readlink_utf (qx/files.h)")
MERROW_BAN_LOOK_AS(__readlink_alias, readlink, "readlink_utf (qx/files.h)")
MERROW_BAN_LOOK_AS(__readlinkat_chk, readlinkat, "readlinkat_utf (qx/files.h)")
MERROW_BAN_LOOK_AS(__readlinkat_alias, readlinkat, "readlinkat_utf (qx/files.h)")
MERROW_BAN_LOOK_AS(__realpath_chk, realpath, "realpath_utf (qx/files.h)")
MERROW_BAN_LOOK_AS(__realpath_alias, realpath, "realpath_utf (qx/files.h)")
#endif
}

// The functions of std::filesystem that look at or read a name by its path
// (and the inline ones over them: exists and every is_*). Its folder
// iterators are refused when the objects are checked.
#define MERROW_FS_LOOKS MERROW_UNLESS_ALLOWED(fs_look, MERROW_LOOKS("stat_utf, lstat_utf, readlink_utf, realpath_utf or opendir_utf (qx/files.h)"))
namespace std::filesystem {
MERROW_FS_LOOKS path canonical(const path&);
MERROW_FS_LOOKS path canonical(const path&, error_code&);
MERROW_FS_LOOKS path weakly_canonical(const path&);
MERROW_FS_LOOKS path weakly_canonical(const path&, error_code&);
MERROW_FS_LOOKS bool equivalent(const path&, const path&);
MERROW_FS_LOOKS bool equivalent(const path&, const path&, error_code&) noexcept;
MERROW_FS_LOOKS uintmax_t file_size(const path&);
MERROW_FS_LOOKS uintmax_t file_size(const path&, error_code&) noexcept;
MERROW_FS_LOOKS uintmax_t hard_link_count(const path&);
MERROW_FS_LOOKS uintmax_t hard_link_count(const path&, error_code&) noexcept;
MERROW_FS_LOOKS bool is_empty(const path&);
MERROW_FS_LOOKS bool is_empty(const path&, error_code&);
MERROW_FS_LOOKS file_time_type last_write_time(const path&);
MERROW_FS_LOOKS file_time_type last_write_time(const path&, error_code&) noexcept;
MERROW_FS_LOOKS path read_symlink(const path&);
MERROW_FS_LOOKS path read_symlink(const path&, error_code&);
MERROW_FS_LOOKS space_info space(const path&);
MERROW_FS_LOOKS space_info space(const path&, error_code&) noexcept;
MERROW_FS_LOOKS file_status status(const path&);
MERROW_FS_LOOKS file_status status(const path&, error_code&) noexcept;
MERROW_FS_LOOKS file_status symlink_status(const path&);
MERROW_FS_LOOKS file_status symlink_status(const path&, error_code&) noexcept;
}  // namespace std::filesystem
#undef MERROW_FS_LOOKS
// The setter of the working folder (the getter stays).
namespace std::filesystem {
MERROW_UNLESS_ALLOWED(current_path, MERROW_MOVES_FOLDER void current_path(const path&);)
MERROW_UNLESS_ALLOWED(current_path, MERROW_MOVES_FOLDER void current_path(const path&, error_code&) noexcept;)
}  // namespace std::filesystem
#undef MERROW_MOVES_FOLDER
#undef MERROW_BAN_LOOK
#undef MERROW_BAN_LOOK_AS
#undef MERROW_LOOKS

// The functions of std::filesystem that change files (and those of its
// inline functions that call them).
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
#undef MERROW_BAN_AS
#undef MERROW_BAN_START
#undef MERROW_STARTS_PROGRAM
#undef MERROW_BANNED_CALL

// The standard file streams and the file buffers beneath them (whose open
// takes any mode): a use is an error where it stands, naming what to use
// instead (a stream that reads is a qx::ReadStream). None renames a name:
// each only refuses it.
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

// A door of the platform that wraps a descriptor it opened in a stream
// buffer (MERROW_ALLOWS_filebuf) names the file buffers.
#if !MERROW_ALLOWED(filebuf)
#define filebuf \
  MERROW_PRAGMA(GCC error "std::filebuf changes files around the platform and its write gate; use fopen_utf or qx::replaceFile") filebuf
#define wfilebuf \
  MERROW_PRAGMA(GCC error "std::wfilebuf changes files around the platform and its write gate; use fopen_utf or qx::replaceFile") wfilebuf
#define basic_filebuf \
  MERROW_PRAGMA(GCC error "std::basic_filebuf changes files around the platform and its write gate; use fopen_utf or qx::replaceFile") basic_filebuf
#endif

// The streams that read: qx::ReadStream (qx/read_stream.h) is the one that
// opens only to read. Its own door (MERROW_ALLOWS_file_stream_open) names
// the stream it is made of.
#if !MERROW_ALLOWED(file_stream_open)
#define ifstream \
  MERROW_PRAGMA(GCC error "std::ifstream changes files around the platform and its write gate; use qx::ReadStream (qx/read_stream.h) to read") ifstream
#define wifstream \
  MERROW_PRAGMA(GCC error "std::wifstream changes files around the platform and its write gate; use qx::ReadStream (qx/read_stream.h) to read") wifstream
#define basic_ifstream \
  MERROW_PRAGMA(GCC error "std::basic_ifstream changes files around the platform and its write gate; use qx::ReadStream (qx/read_stream.h) to read") basic_ifstream
#endif
