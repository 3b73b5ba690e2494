#!/bin/sh
# Refuses objects that change files, start programs, look at names by
# their paths or move the working folder around the platform, by what they
# import and by the modes their file streams open with.
#
#   check_imports.sh TABLE ALLOWED TOP SOURCE_DIR OUTPUT OBJECT...
#
# TABLE (cmake/banned_imports.txt) lists the refused symbols, ALLOWED
# (cmake/banned_imports_allowed.txt) the few "<source> <key>" that may
# stay (a symbol's key is its own name, or the one the table gathers it
# under), TOP is the top of the source tree, SOURCE_DIR the folder the
# objects' sources are named from (the target's own), OUTPUT what the build
# makes of the objects. An object importing a refused symbol, or whose
# source opens a file stream with a mode that writes (std::ios::out, app,
# trunc: the header cannot see a mode), is named with the symbol and the
# platform's call to use instead; then OUTPUT is removed, so that nothing
# built from it is left to run, and the exit status is 1. Otherwise 0.
set -eu

if [ $# -lt 5 ]; then
  echo "usage: $0 TABLE ALLOWED TOP SOURCE_DIR OUTPUT OBJECT..." >&2
  exit 2
fi
table=$1
allowed=$2
top=${3%/}
sourceDir=${4%/}
output=$5
shift 5
[ $# -gt 0 ] || exit 0

found=$(mktemp)
sources=$(mktemp)
imports=$(mktemp)
trap 'rm -f "$found" "$sources" "$imports"' EXIT

# Every undefined symbol of every object, demangled: "object: name U".
if ! LC_ALL=C nm -u -C -P -A "$@" >"$imports"; then
  echo "$(basename "$output") is not linked: the symbols its objects import cannot be read" >&2
  rm -f "$output"
  exit 1
fi
LC_ALL=C awk -v table="$table" -v allowed="$allowed" \
    -v top="$top" -v sourceDir="$sourceDir" '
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
      }
      at = index(line, " => ")
      pattern[++n] = "^(" substr(line, 1, at - 1) ")$"
      instead[n] = substr(line, at + 4)
      does[n] = what
    }
    while ((getline line < allowed) > 0) {
      if (line ~ /^#/ || line ~ /^[ \t]*$/) continue
      split(line, field, /[ \t]+/)
      allow[field[1] " " field[2]] = 1
    }
  }
  {
    at = index($0, ": ")
    object = substr($0, 1, at - 1)
    name = substr($0, at + 2)
    sub(/[ ]+[UwVv][ ]*$/, "", name)
    rel = object
    sub(/^.*\.dir\//, "", rel)
    sub(/\.o$/, "", rel)
    source = sourceDir "/" rel
    if (index(source, top "/") == 1) source = substr(source, length(top) + 2)
    key = name
    for (k = 1; k <= keys; ++k)
      if (name ~ keyPattern[k]) {
        key = keyName[k]
        break
      }
    for (i = 1; i <= n; ++i) {
      if (name !~ pattern[i]) continue
      if ((source " " key) in allow) break
      printf "%s imports %s (object %s): %s; use %s\n", source, name, object, does[i], instead[i]
      break
    }
  }' "$imports" >"$found"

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
  echo "$(basename "$output") is not linked: its objects change files, start programs or look at names around the platform" >&2
  cat "$found" >&2
  rm -f "$output"
  exit 1
fi
exit 0
