#!/usr/bin/env bash
# The restore against tar -xf, on three trees measured apart: many files of
# 1 KiB, a copy of a system folder (/usr/share), and one large file. Each
# tree is backed up once (scripts/run) and put in a tar file once; then each
# is extracted into a new folder, in pairs, one after the other (they take
# turns going first; the writeback of one is flushed before the next
# starts). Each row prints the seconds of each, the median of the per-pair
# ratios restore / tar and the largest process of each; the first row also
# the system calls per restored file of each under strace -c -f. Last, the
# instructions a restore costs per added file under callgrind, every
# process counted: (restore of 1,001 files of 1 KiB - restore of 1) / 1000.
#
#   bash bench/restore.sh [WORK_DIR]
#
# WORK_DIR (default /tmp/merrow-restore) holds the trees, the platform roots,
# the tar files and the folders extracted into; it is emptied at the end
# (KEEP=1 keeps the trees). The programs are those of $BUILD_DIR/bin (default
# build/bin); nothing is built here.
#
# Environment:
#   FILES  files of 1 KiB in 100 folders (default 100000)
#   SHARE  the folder copied for the second row (default /usr/share; "" leaves
#          the row out)
#   BIG    MiB of the one large file (default 2048)
#   PAIRS  paired runs per row (default 3)
#   ITEMS  files of the larger restore under callgrind (default 1001; 0
#          leaves callgrind out)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin="${BUILD_DIR:-$here/build}/bin"
work="${1:-/tmp/merrow-restore}"
files="${FILES:-100000}"
share="${SHARE-/usr/share}"
big="${BIG:-2048}"
pairs="${PAIRS:-3}"
items="${ITEMS:-1001}"
for n in "$files" "$big" "$pairs"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "bench/restore.sh: FILES, BIG and PAIRS must be whole numbers of at least 1" >&2; exit 2; }
done
[[ "$items" =~ ^(0|[2-9]|[1-9][0-9]+)$ ]] || { echo "bench/restore.sh: ITEMS must be 0 or a whole number of at least 2" >&2; exit 2; }
for program in merrow qxscan qxdump qxrestore; do
  [ -x "$bin/$program" ] || { echo "bench/restore.sh: $bin/$program is missing; build first" >&2; exit 2; }
done
for program in strace tar bc /usr/bin/time; do
  command -v "$program" > /dev/null || { echo "bench/restore.sh: $program is missing (apt-get install ${program##*/})" >&2; exit 2; }
done
if [ "$items" != 0 ]; then
  command -v valgrind > /dev/null || { echo "bench/restore.sh: valgrind is missing (apt-get install valgrind), or ITEMS=0" >&2; exit 2; }
fi

mkdir -p "$work"
work=$(cd "$work" && pwd -P)
cleanup() {
  rm -rf "$work/roots" "$work/out" "$work"/*.tar "$work/strace.txt" "$work/callgrind"
  if [ "${KEEP:-0}" != 1 ]; then rm -rf "$work/trees" "$work"/.complete-*; rmdir "$work" 2> /dev/null || true; fi
}
trap cleanup EXIT
rm -rf "$work/roots" "$work/out"
mkdir -p "$work/out" "$work/roots" "$work/trees"

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit; print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
load() { uptime | sed 's/.*load average: //'; }

# NAME N: N files of 1 KiB in 100 folders (fewer when N is smaller) at
# trees/NAME, made once per N.
smallFiles() {
  local tree="$work/trees/$1" n=$2 d count
  [ -f "$work/.complete-$1-$n" ] && [ -d "$tree" ] && return 0
  rm -rf "$tree" "$work/.complete-$1"-*
  mkdir -p "$tree"
  for ((d = 0; d < 100 && d < n; d++)); do
    count=$(((n - d + 99) / 100))
    mkdir "$tree/d$d"
    # split makes the files of a folder in one process.
    head -c $((count * 1024)) /dev/urandom | (cd "$tree/d$d" && split -b 1024 -a 6 - f)
  done
  touch "$work/.complete-$1-$n"
}

bigFile() {
  local tree="$work/trees/big" i
  [ -f "$work/.complete-big-$big" ] && [ -d "$tree" ] && return 0
  rm -rf "$tree" "$work"/.complete-big-*
  mkdir -p "$tree"
  head -c $((16 << 20)) /dev/urandom > "$work/piece"
  for ((i = 0; i < big; i += 16)); do cat "$work/piece"; done | head -c $((big << 20)) > "$tree/big"
  rm -f "$work/piece"
  touch "$work/.complete-big-$big"
}

shareCopy() {
  local tree="$work/trees/share"
  [ -f "$work/.complete-share" ] && [ -d "$tree" ] && return 0
  rm -rf "$tree"
  mkdir -p "$tree"
  # What this user may read of it; sockets and the like are left out by the
  # backup anyway.
  tar -cf - -C "$share" . 2> /dev/null | tar -xf - -C "$tree" 2> /dev/null || true
  touch "$work/.complete-share"
}

# NAME: backs trees/NAME up as job 1 of roots/NAME and puts it in NAME.tar.
backUp() {
  local tree="$work/trees/$1" root="$work/roots/$1"
  QX_PLATFORM_ROOT="$root" MERROW_BIN_DIR="$bin" bash "$here/scripts/run" "$tree" 1 > "$work/out/run-$1.log" 2>&1 || {
    # A tree of files this user may not read still restores what was backed
    # up; only a job that did not run is no row.
    grep -q "^== status 1" "$work/out/run-$1.log" ||
      { tail -n 20 "$work/out/run-$1.log" >&2; echo "bench/restore.sh: the backup of $tree failed" >&2; exit 1; }
  }
  tar -cf "$work/$1.tar" -C / "${tree#/}" 2> /dev/null || true
}

restore() { QX_PLATFORM_ROOT="$work/roots/$row" "$bin/qxrestore" --job 1 "$1" > /dev/null || [ $? = 1 ]; }
untar() { mkdir "$1" && tar -xf "$work/$row.tar" -C "$1"; }
timed() {  # NAME DIR: seconds of one extraction into DIR, made anew
  local start end
  rm -rf "$2"
  sync
  start=$(date +%s.%N)
  "$1" "$2"
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
largest() {  # NAME DIR: the largest process of one extraction into DIR, in MiB
  rm -rf "$2"
  sync
  /usr/bin/time -f %M -o "$work/out/rss" bash -c "$(declare -f "$1"); row=$row work=$work bin=$bin $1 $2"
  awk '{ printf "%.1f", $1 / 1024 }' "$work/out/rss"
}
calls() {  # NAME DIR: system calls per file of one extraction under strace
  rm -rf "$2"
  strace -c -f -o "$work/strace.txt" bash -c "$(declare -f "$1"); row=$row work=$work bin=$bin $1 $2"
  awk -v n="$3" '$NF == "total" { printf "%.1f", $4 / n }' "$work/strace.txt"
}

# NAME TITLE: one row.
measure() {
  row=$1
  local count p a b ratios=() ours=() theirs=()
  count=$(find "$work/trees/$row" -type f | wc -l)
  echo "== $2: $count files, $pairs pairs (load: $(load))"
  for ((p = 1; p <= pairs; p++)); do
    if ((p % 2)); then
      a=$(timed restore "$work/out/r")
      b=$(timed untar "$work/out/t")
    else
      b=$(timed untar "$work/out/t")
      a=$(timed restore "$work/out/r")
    fi
    ours+=("$a")
    theirs+=("$b")
    ratios+=("$(echo "scale=3; $a / $b" | bc)")
    printf '  pair %d: qxrestore %.2f s, tar -xf %.2f s, ratio %s\n' "$p" "$a" "$b" "${ratios[-1]}"
  done
  printf '  median: qxrestore %.2f s, tar -xf %.2f s, ratio qxrestore / tar %s\n' \
    "$(printf '%s\n' "${ours[@]}" | median)" "$(printf '%s\n' "${theirs[@]}" | median)" \
    "$(printf '%s\n' "${ratios[@]}" | median)"
  printf '  largest process: qxrestore %s MiB, tar -xf %s MiB\n' \
    "$(largest restore "$work/out/r")" "$(largest untar "$work/out/t")"
  if [ "${3:-}" = calls ]; then
    printf '  system calls per file: qxrestore %s, tar -xf %s (load: %s)\n' \
      "$(calls restore "$work/out/r" "$count")" "$(calls untar "$work/out/t" "$count")" "$(load)"
  fi
  rm -rf "$work/out/r" "$work/out/t" "$work/roots/$row" "$work/$row.tar"
}

echo "== making the trees and backing each up"
smallFiles files "$files"
backUp files
measure files "$files files of 1 KiB" calls
if [ -n "$share" ]; then
  shareCopy
  backUp share
  measure share "a copy of $share"
fi
bigFile
backUp big
measure big "one file of $big MiB"

if [ "$items" != 0 ]; then
  # Every process of the restore counted; the trees are backed up once.
  instructions() {  # NAME
    rm -rf "$work/callgrind" "$work/out/c"
    mkdir -p "$work/callgrind"
    QX_PLATFORM_ROOT="$work/roots/$1" valgrind --tool=callgrind --trace-children=yes \
      --callgrind-out-file="$work/callgrind/callgrind.%p" -q "$bin/qxrestore" --job 1 "$work/out/c" > /dev/null
    cat "$work/callgrind"/callgrind.* | awk '/^summary:/ { s += $2 } END { print s + 0 }'
  }
  smallFiles one 1
  smallFiles many "$items"
  backUp one
  backUp many
  one=$(instructions one)
  many=$(instructions many)
  echo "== instructions (callgrind, every process; load: $(load)): restore of 1 file $one, of $items files $many," \
    "per added file $(((many - one) / (items - 1)))"
fi
