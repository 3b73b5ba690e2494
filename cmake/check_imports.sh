#!/bin/sh
# Refuses objects that import a call their target may not make: one that
# changes files, starts programs, looks at names by their paths or moves
# the working folder around the platform, or any call the target is not
# allowed at all; and objects whose sources open a file stream with a mode
# that writes.
#
#   check_imports.sh TABLE DOORS IMPORTS TARGET TOP SOURCE_DIR OUTPUT [-l LIBRARY]... OBJECT...
#
# TABLE (cmake/banned_imports.txt) lists the refused calls, DOORS
# (cmake/banned_imports_allowed.txt) the few "<source> <key>" that may still
# make one (a symbol's key is its own name, or the one the table gathers it
# under), IMPORTS (cmake/target_imports.txt) what each target may import
# besides, TARGET the target the objects are built for, TOP the top of the
# source tree, SOURCE_DIR the folder the objects' sources are named from
# (the target's own), OUTPUT what the build makes of the objects, and each
# LIBRARY one of the project's libraries the target links (a shared
# library or an archive), whose symbols it may call.
#
# An imported symbol passes when the table refuses it and a door allows it
# to the object's source; when the table does not refuse it and it is
# defined by an object of the target or by a LIBRARY; or when IMPORTS allows
# it to TARGET. Every other import is named with the object's source, and
# with the platform's call to use instead for a refused one; then OUTPUT is
# removed, so that nothing built from it is left to run, and the exit status
# is 1. Otherwise 0.
set -eu

if [ $# -lt 7 ]; then
  echo "usage: $0 TABLE DOORS IMPORTS TARGET TOP SOURCE_DIR OUTPUT [-l LIBRARY]... OBJECT..." >&2
  exit 2
fi
table=$1
doors=$2
allowedImports=$3
target=$4
top=${5%/}
sourceDir=${6%/}
output=$7
shift 7

found=$(mktemp)
sources=$(mktemp)
symbols=$(mktemp)
libraries=$(mktemp)
trap 'rm -f "$found" "$sources" "$symbols" "$libraries"' EXIT

# The symbols the target's libraries define ("library: name TYPE ...").
while [ $# -gt 1 ] && [ "$1" = -l ]; do
  case $2 in
    *.so | *.so.*) dynamic=-D ;;
    *) dynamic= ;;
  esac
  if ! LC_ALL=C nm -C -P -A $dynamic --defined-only "$2" >>"$libraries"; then
    echo "$(basename "$output") is not linked: the symbols of $2 cannot be read" >&2
    rm -f "$output"
    exit 1
  fi
  shift 2
done
[ $# -gt 0 ] || exit 0

# Every symbol of every object, demangled: "object: name TYPE [VALUE [SIZE]]".
if ! LC_ALL=C nm -C -P -A "$@" >"$symbols"; then
  echo "$(basename "$output") is not linked: the symbols its objects import cannot be read" >&2
  rm -f "$output"
  exit 1
fi
LC_ALL=C awk -v table="$table" -v doors="$doors" -v allowedImports="$allowedImports" -v target="$target" \
    -v top="$top" -v sourceDir="$sourceDir" -v libraries="$libraries" '
  # Splits a line of nm into `where` (the object or library), `name` and
  # `type`; false for a line that names no symbol.
  function symbolOf(line,    at, rest) {
    at = index(line, ": ")
    if (at == 0) return 0
    where = substr(line, 1, at - 1)
    rest = substr(line, at + 2)
    if (!match(rest, / [A-Za-z?-]( [0-9a-f]+)?( [0-9a-f]+)? *$/)) return 0
    name = substr(rest, 1, RSTART - 1)
    type = substr(rest, RSTART + 1, 1)
    return 1
  }
  # A symbol other objects may be linked to: a global one, defined.
  function definedGlobal(t) { return t ~ /^[A-TV-Zui]$/ }
  function undefined(t) { return t == "U" || t == "w" || t == "v" }
  # Whether IMPORTS allows `n` to the target: listed whole for it, or
  # matched by a pattern that no exception matches. The checked variant of
  # a call (__NAME_chk) and its large-file one (NAME64) go with the call.
  function allowedToTarget(n,    i, base) {
    if (n in listed) return 1
    base = n
    if (base ~ /^__.+_chk$/) base = substr(base, 3, length(base) - 6)
    else if (base ~ /^[a-z_]+64$/) base = substr(base, 1, length(base) - 2)
    if (base != n && (base in listed)) return 1
    for (i = 1; i <= exceptions; ++i)
      if (n ~ exception[i]) return 0
    for (i = 1; i <= patterns; ++i)
      if (n ~ pattern[i]) return 1
    return 0
  }
  BEGIN {
    n = 0
    keys = 0
    while ((getline line < table) > 0) {
      if (line ~ /^key [^ ]+ /) {
        split(line, field, / /)
        keyName[++keys] = field[2]
        keyPattern[keys] = "^(" substr(line, length(field[2]) + 6) ")$"
        continue
      }
      if (line ~ /^#/ || line !~ / => /) continue
      what = "it changes files or starts programs around the platform"
      if (line ~ /^look /) {
        line = substr(line, 6)
        what = "it looks at or lists a name by its path around the platform and the door of the store"
      } else if (line ~ /^moves /) {
        line = substr(line, 7)
        what = "it moves the working folder or the root of the process, from which a relative name is resolved around the platform and the door of the store"
      } else if (line ~ /^names /) {
        line = substr(line, 7)
        what = "it makes, opens or changes a file or an object of the system by its name around the platform"
      }
      at = index(line, " => ")
      refused[++n] = "^(" substr(line, 1, at - 1) ")$"
      instead[n] = substr(line, at + 4)
      does[n] = what
    }
    while ((getline line < doors) > 0) {
      if (line ~ /^#/ || line ~ /^[ \t]*$/) continue
      split(line, field, /[ \t]+/)
      door[field[1] " " field[2]] = 1
    }
    # The sections of IMPORTS that name the target, or every one ("*").
    mine = 0
    patterns = 0
    exceptions = 0
    while ((getline line < allowedImports) > 0) {
      if (line ~ /^#/ || line ~ /^[ \t]*$/) continue
      if (line ~ /^\[.*\]$/) {
        mine = 0
        count = split(substr(line, 2, length(line) - 2), field, /[ \t]+/)
        for (i = 1; i <= count; ++i)
          if (field[i] == target || field[i] == "*") mine = 1
        continue
      }
      if (!mine) continue
      if (line ~ /^~ /) pattern[++patterns] = "^(" substr(line, 3) ")$"
      else if (line ~ /^! /) exception[++exceptions] = "^(" substr(line, 3) ")$"
      else listed[line] = 1
    }
    while ((getline line < libraries) > 0)
      if (symbolOf(line) && definedGlobal(type)) defined[name] = 1
  }
  {
    if (!symbolOf($0)) next
    if (definedGlobal(type)) {
      defined[name] = 1
      next
    }
    if (!undefined(type)) next
    ++imports
    importObject[imports] = where
    importName[imports] = name
  }
  END {
    for (j = 1; j <= imports; ++j) {
      object = importObject[j]
      name = importName[j]
      rel = object
      sub(/^.*\.dir\//, "", rel)
      sub(/\.o$/, "", rel)
      source = sourceDir "/" rel
      if (index(source, top "/") == 1) source = substr(source, length(top) + 2)
      # The tables name a function without the ABI tag of what it returns
      # ("f[abi:cxx11](...)").
      plain = name
      gsub(/\[abi:[a-z0-9]+\]/, "", plain)
      key = plain
      for (k = 1; k <= keys; ++k)
        if (plain ~ keyPattern[k]) {
          key = keyName[k]
          break
        }
      banned = 0
      for (i = 1; i <= n; ++i) {
        if (plain !~ refused[i]) continue
        banned = 1
        if (!((source " " key) in door))
          printf "%s imports %s (object %s): %s; use %s\n", source, name, object, does[i], instead[i]
        break
      }
      if (banned || (name in defined) || allowedToTarget(name)) continue
      printf "%s imports %s (object %s), which %s may not call: cmake/target_imports.txt allows it no such call. A call that changes a file, starts a program or looks at a name by its path goes through the platform (qx/files.h, qx/process.h, qx/store_door.h); one that does none of that is added there, as the line \"%s\" under [%s]\n", source, name, object, target, name, target
    }
  }' "$symbols" >"$found"

# The modes of a file stream that write, in the sources of the objects
# (CMake names an object "<...>.dir/<source path>.o").
for object in "$@"; do
  rel=${object#*.dir/}
  if [ -f "$sourceDir/${rel%.o}" ]; then echo "$sourceDir/${rel%.o}"; fi
done >"$sources"
LC_ALL=C xargs -r -d '\n' grep -nHE '(ios|ios_base|[a-z_]*stream|basic_ios<[^>]*>)::(out|app|trunc)([^a-zA-Z0-9_]|$)' <"$sources" |
  while IFS=: read -r path line _; do
    echo "${path#"$top"/}:$line opens a file stream with a mode that writes (std::ios::out, app or trunc): it changes files around the platform; use fopen_utf or qx::replaceFile (qx/files.h, qx/platform.h)"
  done >>"$found" || true

if [ -s "$found" ]; then
  echo "$(basename "$output") is not linked: its objects make calls $target may not make" >&2
  cat "$found" >&2
  rm -f "$output"
  exit 1
fi
exit 0
