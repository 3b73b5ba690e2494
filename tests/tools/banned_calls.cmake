# Proves that the engine's build still refuses the raw calls that change
# files (include/banned_calls.h): probes compiled with the very flags of the
# engine library and of the host program.
#
#   cmake -DCXX=<compiler> -DWORK=<folder> -DHEADER=<banned_calls.h>
#         -DTARGETS=<name>,... -D<name>_FLAGS=<flags joined by |> -P banned_calls.cmake
#
# For each target: a call of each raw function fails to compile with an
# error that names the platform's call to use instead, and so does a use of
# each stream that writes. For the first target: the calls that read, and
# members and namespaces named as the raw functions are, still compile.

file(MAKE_DIRECTORY ${WORK})
set(failures "")
# The compiler's messages in plain ASCII, whatever the locale.
set(ENV{LC_ALL} C)

# Compiles `source` (text) with the flags of `target`; `out` gets the
# compiler's messages, `ok` whether it compiled.
function(probe target name source ok out)
  set(file ${WORK}/${target}_${name}.cpp)
  file(WRITE ${file} "${source}")
  string(REPLACE "|" ";" flags "${${target}_FLAGS}")
  execute_process(COMMAND ${CXX} ${flags} -c ${file} -o ${WORK}/${target}_${name}.o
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
    "popen(p, \"r\") => QxProcess::system")
set(streams ofstream fstream wofstream wfstream basic_ofstream basic_fstream)

string(REPLACE "," ";" targets "${TARGETS}")
foreach(target IN LISTS targets)
  string(FIND "|${${target}_FLAGS}|" "|-include${HEADER}|" forced)
  if(forced EQUAL -1)
    string(APPEND failures "${target}: its sources are not compiled with -include${HEADER}\n")
  endif()

  # One function per call: the compiler reports every call it refuses.
  set(source "")
  set(n 0)
  foreach(entry IN LISTS calls)
    string(REGEX REPLACE " => .*" "" call "${entry}")
    math(EXPR n "${n} + 1")
    string(APPEND source "long f${n}(const char* p, const char* q, char* t) { (void)p; (void)q; (void)t; return (long)${call}; }\n")
  endforeach()
  probe(${target} calls "${source}" ok out)
  if(ok)
    string(APPEND failures "${target}: the raw calls compiled\n")
  endif()
  foreach(entry IN LISTS calls)
    string(REGEX REPLACE " => .*" "" call "${entry}")
    string(REGEX REPLACE ".* => " "" instead "${entry}")
    string(REGEX REPLACE "^(std::)?([a-z0-9_]+)\\(.*" "\\2" function "${call}")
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

  set(source "#include <fstream>\n")
  foreach(stream IN LISTS streams)
    set(type "std::${stream}")
    if(stream MATCHES "^basic_")
      string(APPEND type "<char>")
    endif()
    string(APPEND source "void use_${stream}(${type}* stream);\n")
  endforeach()
  probe(${target} streams "${source}" ok out)
  if(ok)
    string(APPEND failures "${target}: the streams that write compiled\n")
  endif()
  foreach(stream IN LISTS streams)
    string(FIND "${out}" "std::${stream} changes files around the platform and its write gate; use fopen_utf" at)
    if(at EQUAL -1)
      string(APPEND failures "${target}: std::${stream} is not refused\n")
    endif()
  endforeach()
endforeach()

# What reads, and what only shares a name with a raw call, compiles.
list(GET targets 0 first)
probe(${first} allowed [=[
#include <algorithm>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "qx/files.h"
#include "qx/process.h"

struct Item {
  int open(const char*) { return 0; }
  void truncate(size_t) {}
  int remove(int) { return 0; }
};

int reads(const char* path) {
  int fd = open_utf(path, O_RDONLY);
  FILE* file = fopen_utf(path, "r");
  std::ifstream in(path);
  in.open(path);
  CWuFile whole;
  whole.Open(path, "r");
  std::list<int> list{1, 2};
  list.remove(1);
  std::vector<int> values{1, 2};
  values.erase(std::remove(values.begin(), values.end(), 1), values.end());
  Item item;
  item.truncate(0);
  boost::system::error_code code;
  std::string output;
  return fd + (file != nullptr) + in.good() + item.open(path) + item.remove(1) + code.value() +
         QxProcess::system("true", &output, nullptr);
}
]=] ok out)
if(NOT ok)
  string(APPEND failures "${first}: what reads does not compile:\n${out}\n")
endif()

if(failures)
  message(FATAL_ERROR "The raw file calls are not refused as they must be:\n${failures}")
endif()
message(STATUS "Every raw call that changes a file is refused in ${TARGETS}")
