# Proves that the build still refuses the raw calls that change files or
# start programs, at both of its layers: probes compiled with the very flags
# of the engine library, the platform's library, the host program and the
# platform's tools (include/banned_calls.h), then checked as their objects
# are before linking (cmake/check_imports.sh).
#
#   cmake -DCXX=<compiler> -DWORK=<folder> -DHEADER=<banned_calls.h>
#         -DCHECK=<check_imports.sh> -DTABLE=<banned_imports.txt>
#         -DALLOWED=<banned_imports_allowed.txt> -DIMPORTS=<target_imports.txt>
#         -DPLATFORM=<the platform's library> -DCHECKED=<name>,...
#         -DTARGETS=<name>,... [-DALSO=<name>,...] -D<name>_FLAGS=<flags joined by |>
#         -D<name>_LINK_DEPENDS=<the target's LINK_DEPENDS> -P banned_calls.cmake
#
# CHECKED names every target whose objects the build checks.
#
# The targets of ALSO, built as one of TARGETS is (the same flags but the
# sources'), are only checked to force the header and check their objects.
#
# For each target: its sources are compiled with the header and allowed
# no raw call as a whole (no MERROW_ALLOWS_ of its own), a call of each raw
# function (and of the C library's other names of it, the loader's
# look-ups, wordexp, the looks at a name by its path: stat, access, a
# listing, an attribute, std::filesystem's, the moves of the working folder
# or root) fails to compile with an error that names the platform's call to
# use instead, and so does a qx::ReadStream given a mode that writes as a
# number (when optimizing) and a use of each standard file stream and file
# buffer. For the first target, as the check of the objects is the same for
# every target: each kind the header cannot see (a call through a pointer,
# a stream opened with a mode that writes, a file buffer opened through
# another name of its type) or that a source could slip past it (declaring
# the function itself, an alias among them) is refused by the check of the
# objects, which names the source, the symbol and the platform's call and
# removes what would have been linked; an object that only reads through
# the platform passes it, and the platform's calls that read and look, and
# members and namespaces named as the raw functions are, still compile.
# For every target of CHECKED: calls that reach a file or an object of the
# system by its name, through the C library or the libraries the project
# links, and calls no list names at all, are refused as that target's, each
# named; and cmake/target_imports.txt allows calls only to those targets.
#
# The probes are few and large (each compile reads the same headers, which
# cost most of its time), and are compiled without debugging information,
# which the ban does not depend on.

file(MAKE_DIRECTORY ${WORK})
set(failures "")
# The compiler's messages in plain ASCII, whatever the locale.
set(ENV{LC_ALL} C)

# Compiles `source` (text) with the flags of `target`, without debugging
# information (with a further argument SYNTAX, only checks it); `out` gets
# the compiler's messages, `ok` whether it compiled.
function(probe target name source ok out)
  set(file ${WORK}/${target}_${name}.cpp)
  file(WRITE ${file} "${source}")
  string(REPLACE "|" ";" flags "${${target}_FLAGS}")
  list(FILTER flags EXCLUDE REGEX "^-g(gdb)?[0-3]?$")
  if(ARGN STREQUAL "SYNTAX")
    set(output -fsyntax-only)
  else()
    set(output -g0 -c -o ${WORK}/${target}_${name}.o)
  endif()
  execute_process(COMMAND ${CXX} ${flags} ${output} ${file}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  if(rc EQUAL 0)
    set(${ok} TRUE PARENT_SCOPE)
  else()
    set(${ok} FALSE PARENT_SCOPE)
  endif()
  set(${out} "${stdout}${stderr}" PARENT_SCOPE)
endfunction()

# Each raw call, and what its error must name instead.
set(calls
    "fopen(p, \"w\") => fopen_utf"
    "fopen64(p, \"a\") => fopen_utf"
    "freopen(p, \"w\", stdout) => fopen_utf"
    "open(p, O_WRONLY | O_CREAT, 0600) => open_utf"
    "open(p, O_RDONLY) => open_utf"
    "openat(AT_FDCWD, p, O_WRONLY | O_CREAT, 0600) => openat_utf"
    "creat(p, 0600) => open_utf"
    "mkstemp(t) => qx::replaceFile"
    "mkdtemp(t) => mkdir_utf"
    "rename(p, q) => rename_utf"
    "renameat(AT_FDCWD, p, AT_FDCWD, q) => rename_utf"
    "unlink(p) => unlink_utf"
    "unlinkat(AT_FDCWD, p, 0) => unlinkat_utf"
    "remove(p) => unlink_utf"
    "std::remove(p) => unlink_utf"
    "rmdir(p) => rmdir_utf"
    "mkdir(p, 0700) => mkdir_utf"
    "mkdirat(AT_FDCWD, p, 0700) => mkdir_utf"
    "mkfifo(p, 0600) => mkfifo_utf"
    "mkfifoat(AT_FDCWD, p, 0600) => mkfifo_utf"
    "mknod(p, S_IFIFO | 0600, 0) => mkfifo_utf"
    "link(p, q) => a call of the platform"
    "symlink(p, q) => a call of the platform"
    "chown(p, 0, 0) => chown_utf"
    "lchown(p, 0, 0) => lchown_utf"
    "fchown(3, 0, 0) => chown_utf"
    "fchownat(AT_FDCWD, p, 0, 0, 0) => lchown_utf"
    "chmod(p, 0600) => chmod_utf"
    "fchmod(3, 0600) => chmod_utf"
    "fchmodat(AT_FDCWD, p, 0600, 0) => chmod_utf"
    "truncate(p, 0) => truncate_utf"
    "ftruncate(3, 0) => truncate_utf"
    "utime(p, nullptr) => utime_utf"
    "utimes(p, nullptr) => utime_utf"
    "utimensat(AT_FDCWD, p, nullptr, 0) => utime_utf"
    "futimens(3, nullptr) => utime_utf"
    "system(p) => QxProcess::system"
    "popen(p, \"r\") => QxProcess::system"
    "setxattr(p, q, t, 1, 0) => a call of the platform"
    "posix_fallocate(3, 0, 1) => truncate_utf"
    "tmpfile() => qx::replaceFile"
    "mkstemps(t, 4) => qx::replaceFile"
    "execl(p, p, (char*)nullptr) => program start of the platform"
    "execvp(p, nullptr) => program start of the platform"
    "posix_spawnp(nullptr, p, nullptr, nullptr, nullptr, nullptr) => program start of the platform"
    "syscall(SYS_unlink, p) => the C library's function"
    "std::filesystem::remove(p) => unlink_utf"
    "std::filesystem::remove_all(p) => unlink_utf"
    "std::filesystem::rename(p, q) => rename_utf"
    "std::filesystem::copy_file(p, q) => FXFile"
    "std::filesystem::create_directories(p) => mkdir_utf"
    "std::filesystem::permissions(p, std::filesystem::perms::all) => chmod_utf"
    "std::filesystem::resize_file(p, 0) => truncate_utf"
    "std::filesystem::create_symlink(p, q) => unlink_utf"
    "__open(p, O_WRONLY | O_TRUNC) => open_utf"
    "_IO_fopen(p, \"w\") => fopen_utf"
    "_IO_popen(p, \"r\") => QxProcess::system"
    "__libc_system(p) => QxProcess::system"
    "wordexp(p, nullptr, 0) => QxProcess::system"
    "open_by_handle_at(3, nullptr, O_WRONLY | O_TRUNC) => open_utf"
    "dlsym(RTLD_DEFAULT, p) => the platform's function itself"
    "dlopen(p, RTLD_NOW) => the platform's function itself"
    "stat(p, (struct stat*)t) => stat_utf"
    "lstat(p, (struct stat*)t) => lstat_utf"
    "fstatat(AT_FDCWD, p, (struct stat*)t, 0) => fstatat_utf"
    "access(p, F_OK) => access_utf"
    "opendir(p) => opendir_utf"
    "scandir(p, nullptr, nullptr, nullptr) => opendir_utf"
    "readlink(p, t, 1) => readlink_utf"
    "realpath(p, t) => realpath_utf"
    "statvfs(p, (struct statvfs*)t) => statvfs_utf"
    "nftw(p, nullptr, 1, 0) => qx::TreeWalk"
    "std::filesystem::status(p) => stat_utf"
    "std::filesystem::canonical(p) => realpath_utf"
    "getxattr(p, q, t, 1) => fgetxattr"
    "lgetxattr(p, q, t, 1) => fgetxattr"
    "listxattr(p, t, 1) => flistxattr"
    "llistxattr(p, t, 1) => flistxattr"
    "pathconf(p, _PC_NAME_MAX) => fpathconf"
    "setmntent(p, q) => QxMntTab"
    "inotify_add_watch(3, p, IN_MODIFY) => looked at again"
    "fanotify_mark(3, FAN_MARK_ADD, FAN_MODIFY, AT_FDCWD, p) => looked at again"
    "chdir(p) => held folder"
    "fchdir(3) => held folder"
    "chroot(p) => held folder"
    "std::filesystem::current_path(p) => held folder"
    "mount(p, q, p, 0, nullptr) => FileShareAutoMount"
    "umount(p) => FileShareAutoMount"
    "umount2(p, MNT_DETACH) => FileShareAutoMount"
    "bind(3, (const struct sockaddr*)t, sizeof(struct sockaddr_un)) => socketpair")
set(streams ofstream fstream wofstream wfstream basic_ofstream basic_fstream filebuf wfilebuf basic_filebuf ifstream
    wifstream basic_ifstream)
# A qx::ReadStream given a mode that writes, by a number, known when
# compiling with optimization: refused then (any other such mode fails the
# open).
set(stream_modes
    "qx::ReadStream in(p, std::ios::openmode(48))@ return in.good()@"
    "qx::ReadStream in@ in.open(p, static_cast<std::ios_base::openmode>(16 | 8))@ return in.good()@")

string(REPLACE "," ";" targets "${TARGETS}")
string(REPLACE "," ";" also "${ALSO}")
list(GET targets 0 first)
# Every target: the header forced into its sources, no raw call allowed to
# the whole target, its objects checked before linking.
foreach(target IN LISTS targets also)
  string(FIND "|${${target}_FLAGS}|" "|-include${HEADER}|" forced)
  if(forced EQUAL -1)
    string(APPEND failures "${target}: its sources are not compiled with -include${HEADER}\n")
  endif()
  string(REGEX MATCH "\\|-DMERROW_ALLOWS_[A-Za-z0-9_]*" wide "|${${target}_FLAGS}")
  if(wide)
    string(APPEND failures "${target}: every source of it may make a raw call (${wide})\n")
  endif()
  string(FIND "|${${target}_LINK_DEPENDS}|" "check_imports.sh" checked)
  if(checked EQUAL -1)
    string(APPEND failures "${target}: its objects are not checked before linking\n")
  endif()
endforeach()

foreach(target IN LISTS targets)
  # One function per call, and per mode that writes when optimizing (the
  # header refuses both when the calls are compiled): the compiler reports
  # every call it refuses.
  set(source "#include <ftw.h>\n#include <mntent.h>\n#include <spawn.h>\n#include <sys/fanotify.h>\n#include <sys/inotify.h>\n#include <sys/mount.h>\n#include <sys/socket.h>\n#include <sys/statvfs.h>\n#include <sys/syscall.h>\n#include <sys/un.h>\n#include <sys/xattr.h>\n#include <unistd.h>\n#include <filesystem>\n#include <dlfcn.h>\n#include <wordexp.h>\n#include \"qx/read_stream.h\"\n")
  set(n 0)
  foreach(entry IN LISTS calls)
    string(REGEX REPLACE " => .*" "" call "${entry}")
    math(EXPR n "${n} + 1")
    string(APPEND source "long f${n}(const char* p, const char* q, char* t) { (void)p; (void)q; (void)t; (void)(${call}); return 0; }\n")
  endforeach()
  string(REGEX MATCH "\\|-O[1-3s]" optimized "|${${target}_FLAGS}")
  if(optimized)
    set(n 0)
    foreach(body IN LISTS stream_modes)
      math(EXPR n "${n} + 1")
      string(REPLACE "@" ";" body "${body}")
      string(APPEND source "long mode${n}(const char* p) { ${body} }\n")
    endforeach()
  endif()
  probe(${target} calls "${source}" ok out)
  if(ok)
    string(APPEND failures "${target}: the raw calls compiled\n")
  endif()
  foreach(entry IN LISTS calls)
    string(REGEX REPLACE " => .*" "" call "${entry}")
    string(REGEX REPLACE ".* => " "" instead "${entry}")
    if(call MATCHES "^std::filesystem::")
      string(REGEX REPLACE "^([a-z:_]+)\\(.*" "\\1" function "${call}")
    else()
      string(REGEX REPLACE "^(std::)?([A-Za-z0-9_]+)\\(.*" "\\2" function "${call}")
    endif()
    # With _FORTIFY_SOURCE the refused call of open is that of the C
    # library's inline open: __open_alias.
    string(REGEX MATCH "call to .(__)?${function}(64)?(_2|_alias)?. declared with attribute error: [^\n]*use [^\n]*"
           said "${out}")
    if(NOT said)
      string(APPEND failures "${target}: ${call} is not refused\n")
    else()
      string(FIND "${said}" "${instead}" at)
      if(at EQUAL -1)
        string(APPEND failures "${target}: refusing ${call} does not name ${instead}: ${said}\n")
      endif()
    endif()
  endforeach()
  if(optimized)
    # The compiler names the function each refused open was inlined into.
    string(REGEX MATCHALL "opens a file stream with a mode that writes" writes "${out}")
    list(LENGTH writes refusals)
    list(LENGTH stream_modes modes)
    set(n 0)
    foreach(body IN LISTS stream_modes)
      math(EXPR n "${n} + 1")
      string(FIND "${out}" "long int mode${n}(const char*)" named)
      if(named EQUAL -1 OR refusals LESS modes)
        string(APPEND failures "${target}: a qx::ReadStream opened with a mode that writes is not refused: ${body}\n${out}\n")
      endif()
    endforeach()
  endif()

  # The streams are refused where they are named, before anything is
  # compiled.
  set(source "#include <fstream>\n")
  foreach(stream IN LISTS streams)
    set(type "std::${stream}")
    if(stream MATCHES "^basic_")
      string(APPEND type "<char>")
    endif()
    string(APPEND source "void use_${stream}(${type}* stream);\n")
  endforeach()
  probe(${target} streams "${source}" ok out SYNTAX)
  if(ok)
    string(APPEND failures "${target}: the standard file streams compiled\n")
  endif()
  foreach(stream IN LISTS streams)
    string(FIND "${out}" "std::${stream} changes files around the platform and its write gate; use " at)
    if(at EQUAL -1)
      string(APPEND failures "${target}: std::${stream} is not refused\n")
    endif()
  endforeach()
endforeach()

# The check of the objects, run as the build runs it: on objects of a
# target's folder ("<...>.dir/<source>.o") and a stand-in for what would be
# linked, as those of `target`. `refused` tells whether it refused, `out`
# what it said.
function(check_objects name target refused out)
  set(folder ${WORK}/objects_${name})
  file(WRITE ${folder}/linked "")
  set(objects "")
  foreach(source IN LISTS ARGN)
    get_filename_component(base ${source} NAME)
    file(MAKE_DIRECTORY ${folder}/CMakeFiles/probe.dir)
    file(COPY ${WORK}/${base} DESTINATION ${folder})
    string(REGEX REPLACE "\\.cpp$" ".o" object ${WORK}/${base})
    file(COPY_FILE ${object} ${folder}/CMakeFiles/probe.dir/${base}.o)
    list(APPEND objects ${folder}/CMakeFiles/probe.dir/${base}.o)
  endforeach()
  execute_process(COMMAND sh ${CHECK} ${TABLE} ${ALLOWED} ${IMPORTS} ${target} ${folder} ${folder} ${folder}/linked
                          -l ${PLATFORM} ${objects}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  if(rc EQUAL 0)
    set(${refused} FALSE PARENT_SCOPE)
    if(NOT EXISTS ${folder}/linked)
      string(APPEND failures "${name}: the check accepted and removed what would be linked\n")
    endif()
  else()
    set(${refused} TRUE PARENT_SCOPE)
    if(EXISTS ${folder}/linked)
      string(APPEND failures "${name}: the check refused and left what would be linked\n")
    endif()
  endif()
  set(failures "${failures}" PARENT_SCOPE)
  set(${out} "${stdout}${stderr}" PARENT_SCOPE)
endfunction()

# What each object of a kind must be refused for: a symbol it imports, or
# the mode of a stream, and the platform's call named instead. Those of
# `hidden_probes` compile with the header (it cannot see them); those of
# `declared_probes` are compiled without it, as if a source had slipped past it.
set(hidden_probes
    "unlink_pointer%auto* volatile call = &::unlink@ return call(p)@%imports unlink %unlink_utf"
    "syscall_pointer%auto* volatile call = &::syscall@ return call(SYS_unlink, p)@%imports syscall %the C library's function"
    "execl_pointer%auto* volatile call = &::execl@ return call(p, p, (char*)nullptr)@%imports execl %program start of the platform"
    "ifstream_out%const std::ios::openmode mode = *p ? std::ios::in : std::ios::in | std::ios::out | std::ios::trunc@ qx::ReadStream in(p, mode)@ return in.good()@%opens a file stream with a mode that writes%fopen_utf"
    "filebuf_type_open%qx::ReadStream in@ return static_cast<qx::ReadStream::__filebuf_type*>(in.std::basic_ios<char>::rdbuf())->open(p, std::ios::openmode(16)) != nullptr@%imports std::basic_filebuf<%fopen_utf"
    "dlsym_pointer%auto* volatile call = &::dlsym@ return call(RTLD_DEFAULT, p) != nullptr@%imports dlsym %the platform's function itself"
    "stat_pointer%auto* volatile call = &::stat@ struct stat st@ return call(p, &st)@%imports stat %stat_utf")
set(declared_probes
    "fs_remove%return std::filesystem::remove(p)@%imports std::filesystem::remove(%unlink_utf"
    "fs_remove_all%return std::filesystem::remove_all(p)@%imports std::filesystem::remove_all(%unlink_utf"
    "fs_rename%std::filesystem::rename(p, p)@ return 0@%imports std::filesystem::rename(%rename_utf"
    "fs_copy_file%return std::filesystem::copy_file(p, p)@%imports std::filesystem::copy_file(%FXFile"
    "fs_create_directories%return std::filesystem::create_directories(p)@%imports std::filesystem::create_directories(%mkdir_utf"
    "fs_permissions%std::filesystem::permissions(p, std::filesystem::perms::owner_all)@ return 0@%imports std::filesystem::permissions(%chmod_utf"
    "fs_resize_file%std::filesystem::resize_file(p, 0)@ return 0@%imports std::filesystem::resize_file(%truncate_utf"
    "fs_create_symlink%std::filesystem::create_symlink(p, p)@ return 0@%imports std::filesystem::create_symlink(%FXFile"
    "filebuf_out%std::filebuf buffer@ return buffer.open(p, std::ios::out) != nullptr@%opens a file stream with a mode that writes%fopen_utf"
    "syscall_unlink%return syscall(SYS_unlink, p)@%imports syscall %the C library's function"
    "setxattr%return setxattr(p, \"user.a\", p, 1, 0)@%imports setxattr %a call of the platform"
    "posix_fallocate%return posix_fallocate(3, 0, 1)@%imports posix_fallocate %truncate_utf"
    "tmpfile%return tmpfile() != nullptr@%imports tmpfile %qx::replaceFile"
    "mkstemps%char name[] = \"/tmp/aXXXXXX.tmp\"@ return mkstemps(name, 4)@%imports mkstemps %qx::replaceFile"
    "execl%return execl(p, p, (char*)nullptr)@%imports execl %program start of the platform"
    "posix_spawnp%pid_t pid@ char* none[] = {nullptr}@ return posix_spawnp(&pid, p, nullptr, nullptr, none, none)@%imports posix_spawnp %program start of the platform"
    "io_popen%return _IO_popen(p, \"r\") != nullptr@%imports _IO_popen %QxProcess::system"
    "io_fopen%return _IO_fopen(p, \"w\") != nullptr@%imports _IO_fopen %fopen_utf"
    "libc_open%return __open(p, O_WRONLY | O_TRUNC)@%imports __open %open_utf"
    "libc_open64_2%return __open64_2(p, O_WRONLY | O_TRUNC)@%imports __open64_2 %open_utf"
    "libc_system%return __libc_system(p)@%imports __libc_system %QxProcess::system"
    "wordexp%wordexp_t words@ return wordexp(p, &words, 0)@%imports wordexp %QxProcess::system"
    "open_by_handle_at%return open_by_handle_at(3, nullptr, O_WRONLY | O_TRUNC)@%imports open_by_handle_at %open_utf"
    "dlopen%return dlopen(p, RTLD_NOW) != nullptr@%imports dlopen %the platform's function itself"
    "dlsym%return dlsym(RTLD_DEFAULT, p) != nullptr@%imports dlsym %the platform's function itself"
    "filebuf_open_by_number%std::filebuf buffer@ return buffer.open(p, std::ios::openmode(48)) != nullptr@%imports std::basic_filebuf<%fopen_utf"
    "ifstream_buffer_open%std::ifstream in@ return static_cast<std::filebuf*>(in.rdbuf())->open(p, std::ios::openmode(16)) != nullptr@%imports std::basic_filebuf<%fopen_utf"
    "basic_file_open%std::__basic_file<char> file(nullptr)@ return file.open(p, std::ios::openmode(16)) != nullptr@%imports std::__basic_file<char>::open(%fopen_utf"
    "stat%struct stat st@ return stat(p, &st)@%imports stat %stat_utf"
    "opendir%return opendir(p) != nullptr@%imports opendir %opendir_utf"
    "access%return access(p, F_OK)@%imports access %access_utf"
    "fs_exists%return std::filesystem::exists(p)@%imports std::filesystem::status(%stat_utf"
    "fs_directory_iterator%return std::filesystem::directory_iterator(p) != std::filesystem::directory_iterator()@%imports std::filesystem::__cxx11::directory_iterator::directory_iterator(%opendir_utf"
    "getxattr%return getxattr(p, \"user.a\", nullptr, 0)@%imports getxattr %fgetxattr"
    "lgetxattr%return lgetxattr(p, \"user.a\", nullptr, 0)@%imports lgetxattr %fgetxattr"
    "listxattr%return listxattr(p, nullptr, 0)@%imports listxattr %flistxattr"
    "llistxattr%return llistxattr(p, nullptr, 0)@%imports llistxattr %flistxattr"
    "pathconf%return pathconf(p, _PC_NAME_MAX)@%imports pathconf %fpathconf"
    "setmntent%return setmntent(p, \"r\") != nullptr@%imports setmntent %QxMntTab"
    "inotify_add_watch%return inotify_add_watch(3, p, IN_MODIFY)@%imports inotify_add_watch %looked at again"
    "fanotify_mark%return fanotify_mark(3, FAN_MARK_ADD, FAN_MODIFY, AT_FDCWD, p)@%imports fanotify_mark %looked at again"
    "chdir%return chdir(p)@%imports chdir %held folder"
    "fchdir%return fchdir(3)@%imports fchdir %held folder"
    "chroot%return chroot(p)@%imports chroot %held folder"
    "fs_current_path%std::filesystem::current_path(p)@ return 0@%imports std::filesystem::current_path(%held folder"
    "mount%return mount(p, p, p, 0, nullptr)@%imports mount %FileShareAutoMount"
    "umount%return umount(p)@%imports umount %FileShareAutoMount"
    "umount2%return umount2(p, MNT_DETACH)@%imports umount2 %FileShareAutoMount"
    "bind%return bind(3, reinterpret_cast<const struct sockaddr*>(p), 16)@%imports bind %socketpair"
    "ifstream_open%std::ifstream in(p)@ return in.good()@%imports std::basic_%qx::ReadStream")

# The check of the objects is the same script with the same tables for
# every target: it is proven on objects of the first.
foreach(target IN ITEMS ${first})
  string(REPLACE "-include${HEADER}" "" unforced "${${target}_FLAGS}")
  set(bypassed ${target}_BYPASSED_FLAGS)
  set(${bypassed} "${unforced}")
  # One object per kind of probe, one function per line: the check names
  # every refused symbol and every line of a mode that writes.
  foreach(kind IN ITEMS hidden declared)
    if(kind STREQUAL hidden)
      set(source "#include <sys/stat.h>\n#include <sys/syscall.h>\n#include <unistd.h>\n#include <dlfcn.h>\n#include <fstream>\n#include \"qx/read_stream.h\"\n")
      set(flagsOf ${target})
    else()
      set(source "#include <dirent.h>\n#include <dlfcn.h>\n#include <fcntl.h>\n#include <sys/stat.h>\n#include <spawn.h>\n#include <sys/syscall.h>\n#include <sys/xattr.h>\n#include <unistd.h>\n#include <wordexp.h>\n#include <mntent.h>\n#include <sys/fanotify.h>\n#include <sys/inotify.h>\n#include <sys/mount.h>\n#include <sys/socket.h>\n#include <cstdio>\n#include <cstdlib>\n#include <filesystem>\n#include <fstream>\n")
      # The C library's other names of the calls, which no header declares.
      string(APPEND source "extern \"C\" FILE* _IO_popen(const char*, const char*)@\n"
                           "extern \"C\" FILE* _IO_fopen(const char*, const char*)@\n"
                           "extern \"C\" int __open(const char*, int, ...)@\n"
                           "extern \"C\" int __open64_2(const char*, int)@\n"
                           "extern \"C\" int __libc_system(const char*)@\n")
      string(REPLACE "@" ";" source "${source}")
      set(flagsOf ${target}_BYPASSED)
    endif()
    string(REGEX MATCHALL "\n" lines "${source}")
    list(LENGTH lines line)
    foreach(entry IN LISTS ${kind}_probes)
      string(REPLACE "%" ";" fields "${entry}")
      list(GET fields 0 name)
      list(GET fields 1 body)
      string(REPLACE "@" ";" body "${body}")
      string(APPEND source "long probe_${name}(const char* p) { ${body} }\n")
    endforeach()
    probe(${flagsOf} ${kind} "${source}" ok out)
    if(NOT ok)
      string(APPEND failures "${target}: the probes ${kind} do not compile:\n${out}\n")
      continue()
    endif()
    check_objects(${target}_${kind} ${target} refused said ${WORK}/${flagsOf}_${kind}.cpp)
    if(NOT refused)
      string(APPEND failures "${target}: the probes ${kind} are not refused\n")
    endif()
    foreach(entry IN LISTS ${kind}_probes)
      math(EXPR line "${line} + 1")
      string(REPLACE "%" ";" fields "${entry}")
      list(GET fields 0 name)
      list(GET fields 2 reason)
      list(GET fields 3 instead)
      if(reason MATCHES "^opens")
        set(reason "${flagsOf}_${kind}.cpp:${line} ${reason}")
      endif()
      string(FIND "${said}" "${reason}" at)
      set(said_here "")
      if(NOT at EQUAL -1)
        string(SUBSTRING "${said}" ${at} -1 said_here)
        string(REGEX REPLACE "\n.*" "" said_here "${said_here}")
      endif()
      if(NOT said_here)
        string(APPEND failures "${target}: ${name} is not refused for \"${reason}\":\n${said}\n")
      else()
        string(FIND "${said_here}" "; use" use)
        if(use EQUAL -1)
          set(use 0)
        endif()
        string(SUBSTRING "${said_here}" ${use} -1 instead_said)
        string(FIND "${instead_said}" "${instead}" named)
        if(named EQUAL -1)
          string(APPEND failures "${target}: refusing ${name} does not name ${instead}: ${said_here}\n")
        endif()
      endif()
    endforeach()
  endforeach()

  # An object that reads through the platform, starts nothing and names the
  # raw calls only as members, methods and namespaces compiles and is
  # linked.
  probe(${target} clean [=[
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "qx/files.h"
#include "qx/process.h"
#include "qx/read_stream.h"

struct Item {
  int open(const char*) { return 0; }
  void truncate(size_t) {}
  int remove(int) { return 0; }
  int unlink(const char*) { return 0; }
  int mount(const char*) { return 0; }
  int chdir(const char*) { return 0; }
};

long reads(const char* path) {
  qx::ReadStream in(path, std::ios::in | std::ios::binary);
  std::string line;
  std::getline(in, line);
  in.close();
  in.open(path);
  int fd = open_utf(path, O_RDONLY);
  FILE* file = fopen_utf(path, "r");
  CWuFile whole;
  whole.Open(path, "r");
  std::list<int> list{1, 2};
  list.remove(1);
  std::vector<int> values{1, 2};
  values.erase(std::remove(values.begin(), values.end(), 1), values.end());
  Item item;
  item.truncate(0);
  auto bound = std::bind(&Item::unlink, &item, path);
  boost::system::error_code code;
  std::string output;
  struct stat st;
  DIR* listing = opendir_utf(path);
  const long attribute = fgetxattr(fd, "user.a", nullptr, 0) + fpathconf(fd, _PC_NAME_MAX);
  return static_cast<long>(line.size()) + fd + (file != nullptr) + in.good() + item.open(path) + item.remove(1) +
         bound() + item.mount(path) + item.chdir(path) + code.value() + QxProcess::system("true", &output, nullptr) +
         stat_utf(path, &st) + access_utf(path, F_OK) + (listing != nullptr) + attribute;
}
]=] ok out)
  if(NOT ok)
    string(APPEND failures "${target}: what reads and only shares a name with a raw call does not compile:\n${out}\n")
  else()
    check_objects(${target}_clean ${target} refused said ${WORK}/${target}_clean.cpp)
    if(refused)
      string(APPEND failures "${target}: an object that only reads is refused:\n${said}\n")
    endif()
  endif()
endforeach()

# Calls that reach a file or an object of the system by a name of its own
# (the C library's, std::filesystem's, and those of the libraries the
# project links: OpenSSL, Xerces-C, libpq), and calls no list names, which
# only the allowed list refuses: each is refused in every checked target,
# the first kind with the call to use instead, the second with the line
# that would allow it. What each must be named by.
set(named_probes
    "shm_open%return shm_open(p, O_RDWR | O_CREAT, 0600)@%shm_open%use a shared anonymous mapping"
    "sem_open%return sem_open(p, O_CREAT, 0600, 0) != nullptr@%sem_open%use a shared anonymous mapping"
    "mq_open%return mq_open(p, O_RDWR | O_CREAT, 0600, nullptr)@%mq_open%use a shared anonymous mapping"
    "updwtmp%updwtmp(p, nullptr)@ return 0@%updwtmp%use nothing"
    "acct%return acct(p)@%acct%use nothing"
    "swapon%return swapon(p, 0)@%swapon%use nothing"
    "temp_directory_path%return static_cast<long>(std::filesystem::temp_directory_path().native().size())@%std::filesystem::temp_directory_path%use a file beneath the platform's root"
    "bio_new_file%return BIO_new_file(p, \"w\") != nullptr@%BIO_new_file%use a file opened through the platform"
    "rand_write_file%return RAND_write_file(p)@%RAND_write_file%use a file opened through the platform"
    "lo_export%return lo_export(nullptr, 1, p)@%lo_export%use a file opened through the platform"
    "local_file_target%return new xercesc::LocalFileFormatTarget(p) != nullptr@%xercesc_3_2::LocalFileFormatTarget::LocalFileFormatTarget\\(char const\\*%use a MemBufInputSource"
    "mktemp%char name[] = \"/tmp/aXXXXXX\"@ return mktemp(name) != nullptr@%mktemp%may not call"
    "quotactl%return quotactl(0, p, 0, nullptr)@%quotactl%may not call")
set(source "#include <fcntl.h>\n#include <mqueue.h>\n#include <semaphore.h>\n#include <sys/mman.h>\n#include <sys/quota.h>\n#include <sys/swap.h>\n#include <unistd.h>\n#include <utmp.h>\n#include <cstdlib>\n#include <filesystem>\n#include <openssl/bio.h>\n#include <openssl/rand.h>\n#include <xercesc/framework/LocalFileFormatTarget.hpp>\nextern \"C\" int lo_export(struct pg_conn*, unsigned int, const char*)@\n")
string(REPLACE "@" ";" source "${source}")
foreach(entry IN LISTS named_probes)
  string(REPLACE "%" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 body)
  string(REPLACE "@" ";" body "${body}")
  string(APPEND source "long probe_${name}(const char* p) { ${body} }\n")
endforeach()
probe(${first}_BYPASSED named "${source}" ok out)
string(REPLACE "," ";" checked "${CHECKED}")
if(NOT ok)
  string(APPEND failures "the probes of calls by name do not compile:\n${out}\n")
  set(checked "")
endif()
foreach(target IN LISTS checked)
  check_objects(${target}_named ${target} refused said ${WORK}/${first}_BYPASSED_named.cpp)
  if(NOT refused)
    string(APPEND failures "${target}: calls by name and calls no list names are not refused\n")
  endif()
  foreach(entry IN LISTS named_probes)
    string(REPLACE "%" ";" fields "${entry}")
    list(GET fields 2 symbol)
    list(GET fields 3 reason)
    if(reason STREQUAL "may not call")
      set(reason "which ${target} may not call: cmake/target_imports.txt allows it no such call.*as the line \"${symbol}\" under \\[${target}\\]")
    endif()
    string(REGEX MATCH "imports ${symbol}[^\n]*${reason}" said_here "${said}")
    if(NOT said_here)
      string(APPEND failures "${target}: ${symbol} is not refused for \"${reason}\":\n${said}\n")
    endif()
  endforeach()
endforeach()

# Every section of the allowed list names targets the build checks.
file(STRINGS ${IMPORTS} sections REGEX "^\\[")
foreach(section IN LISTS sections)
  string(REGEX REPLACE "^\\[(.*)\\]$" "\\1" names "${section}")
  string(REPLACE " " ";" names "${names}")
  foreach(name IN LISTS names)
    list(FIND checked "${name}" at)
    if(NOT name STREQUAL "*" AND at EQUAL -1)
      string(APPEND failures "cmake/target_imports.txt allows calls to ${name}, which is no target the build checks\n")
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "The raw file calls are not refused as they must be:\n${failures}")
endif()
message(STATUS "Every raw call that changes a file or looks at one by its path is refused in ${TARGETS},${ALSO}")
