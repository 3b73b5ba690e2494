#!/usr/bin/env bash
# What programs and items cost in instructions, counted by valgrind's
# callgrind in every process, for this build and, when given, an earlier one;
# then the jobs of 100,000 files of 1 KiB against tar, in pairs
# (bench/job.sh, row "small").
#
#   bash bench/instructions.sh [BEFORE_BIN_DIR] [WORK_DIR]
#
# BEFORE_BIN_DIR holds bin/merrow, bin/qxdump and bin/qxscan of the build to
# compare with (a build of an earlier commit, say); this build's are in
# $BUILD_DIR/bin (default build/bin). Nothing is built here. WORK_DIR
# (default /tmp/merrow-instructions) holds the trees and the platform roots;
# it is emptied at the end.
#
# Environment:
#   ITEMS      files of 1 KiB in the larger of the two jobs whose difference
#              gives the instructions per added item (default 1001: one
#              file, then 1,000 more)
#   TAR        0: leave out the jobs against tar (default 1)
#   SCALE      passed to bench/job.sh (default 1: 100,000 files)
#   PAIRS      passed to bench/job.sh (default 3)
#   LOG_LEVEL  the log level of the jobs (default: the one scripts/run sets)
#
# Rows (instructions, every process of the command):
#   merrow --help, qxdump, qxscan --help   a program's start and end
#   tiny job        a whole job of one file, 1 stream
#   qxdump --job 1  the report of that job
#   per item        (job of ITEMS files - job of 1 file) / (ITEMS - 1)
# With a before build each row gives after / before, against its target:
# starts and the tiny job's report at most a third, items at most a half.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
after="${BUILD_DIR:-$here/build}/bin"
before=""
if [ $# -ge 1 ] && [ -n "$1" ]; then
  before=$(cd "$1" && pwd) || { echo "bench/instructions.sh: $1 is not a directory" >&2; exit 2; }
fi
work="${2:-/tmp/merrow-instructions}"
items="${ITEMS:-1001}"
[[ "$items" =~ ^[0-9]+$ ]] && [ "$items" -ge 2 ] || { echo "bench/instructions.sh: ITEMS must be a whole number of at least 2" >&2; exit 2; }
command -v valgrind > /dev/null || { echo "bench/instructions.sh: valgrind is missing (apt-get install valgrind)" >&2; exit 2; }
dirs=("$after")
[ -z "$before" ] || dirs+=("$before")
for dir in "${dirs[@]}"; do
  for program in merrow qxdump qxscan; do
    [ -x "$dir/$program" ] || { echo "bench/instructions.sh: $dir/$program is missing; build first" >&2; exit 2; }
  done
done
level=$(sed -n 's/.*LogLevel = \([0-9]*\).*/\1/p' "$here/scripts/run" | head -n 1)
level="${LOG_LEVEL:-${level:-2}}"

mkdir -p "$work"
work=$(cd "$work" && pwd -P)
cleanup() { rm -rf "$work/root" "$work/out" "$work/trees"; rmdir "$work" 2> /dev/null || true; }
trap cleanup EXIT
mkdir -p "$work/out"

# A tree of `count` files of 1 KiB in one folder at $work/trees/<count>.
make_tree() {
  local count=$1 at="$work/trees/$1"
  [ -d "$at" ] && return 0
  mkdir -p "$at/d"
  head -c $((count * 1024)) /dev/urandom | (cd "$at/d" && split -b 1024 -d -a 6 - f)
}

# A fresh private root at $work/root with the settings of a one-stream job.
new_root() {
  rm -rf "$work/root"
  mkdir -m 700 "$work/root"
  mkdir "$work/root/config"
  export QX_PLATFORM_ROOT="$work/root"
  printf '[Platform]\nClientName = bench\nClientId = 12\nManagementHost = localhost\nLogLevel = %d\n' "$level" \
    > "$work/root/platform.ini"
  printf '[Application]\nHivemarkId = 2\nAppType = 29\n[Subclient]\nName = default\nDataBackupStreams = 1\nReadBufferSizeInKB = 1024\n[BackupSet]\nName = b\n' \
    > "$work/root/config/app_33.ini"
}

# Instructions of every process of a command (bounded to 10 minutes).
counted() {
  rm -f "$work/out"/callgrind.*
  if ! timeout 600 valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$work/out/callgrind.%p" -q \
    "$@" > "$work/out/command.out" 2>&1; then
    echo "bench/instructions.sh: $* failed; its output:" >&2
    tail -n 20 "$work/out/command.out" >&2
    exit 1
  fi
  cat "$work/out"/callgrind.* | awk '/^summary:/ { s += $2 } END { print s + 0 }'
}

# The job of tree `count` by the programs in `bin`, counted (the scan is not).
counted_job() {
  local bin=$1 count=$2 numcol maxcolnum collectdir folders
  new_root
  local scan
  scan=$("$bin/qxscan" -a 2:33 -t 1 -n 2 "$work/trees/$count")
  eval "$scan"
  counted "$bin/merrow" -parent 1 -a 2:33 -j 1 -t 1 -numstreams 1 -numcol "$numcol" -maxcolnum "$maxcolnum" -c "$count"
}

# Prints "start_merrow start_qxdump start_qxscan tiny report per_item" for
# `bin` (a failed command ends the script: each is counted in a command
# substitution of an assignment).
measure() {
  local bin=$1 merrow qxdump qxscan tiny report large
  new_root
  merrow=$(counted "$bin/merrow" --help)
  qxdump=$(counted "$bin/qxdump")
  qxscan=$(counted "$bin/qxscan" --help)
  tiny=$(counted_job "$bin" 1)
  report=$(counted "$bin/qxdump" --job 1)
  large=$(counted_job "$bin" "$items")
  echo "$merrow $qxdump $qxscan $tiny $report $(awk -v a="$large" -v b="$tiny" -v n="$items" 'BEGIN { printf "%.0f", (a - b) / (n - 1) }')"
}

make_tree 1
make_tree "$items"
echo "instructions (callgrind, every process), log level $level, $(nproc) cores, load $(uptime | sed 's/.*load average: //')"
measure "$after" > "$work/out/after"
read -r -a now < "$work/out/after"
if [ -n "$before" ]; then
  measure "$before" > "$work/out/before"
  read -r -a then_ < "$work/out/before"
fi
rows=("merrow --help" "qxdump" "qxscan --help" "tiny job" "qxdump --job 1" "per item")
targets=(0.333 0.333 0.333 0.333 0.333 0.5)
if [ -n "$before" ]; then
  printf '%-16s %14s %14s %8s %8s\n' row before after ratio target
else
  printf '%-16s %14s\n' row instructions
fi
for i in "${!rows[@]}"; do
  if [ -n "$before" ]; then
    ratio=$(awk -v a="${now[$i]}" -v b="${then_[$i]}" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
    verdict=$(awk -v r="$ratio" -v t="${targets[$i]}" 'BEGIN { print (r <= t) ? "met" : "MISSED" }')
    printf '%-16s %14s %14s %8s %8s %s\n' "${rows[$i]}" "${then_[$i]}" "${now[$i]}" "$ratio" "<= ${targets[$i]}" "$verdict"
  else
    printf '%-16s %14s\n' "${rows[$i]}" "${now[$i]}"
  fi
done
echo "per item: (job of $items files - job of 1) / $((items - 1)); load after: $(uptime | sed 's/.*load average: //')"

if [ "${TAR:-1}" != 0 ]; then
  echo
  BENCH_ROWS=small bash "$here/bench/job.sh" "$work/job"
fi
