#!/usr/bin/env bash
# What small items and program starts cost: instructions counted by
# valgrind's callgrind in every process, then jobs of many files of 1 KiB
# against `tar -cf - DIR | cat`, in pairs; for this build and, when given, an
# earlier one, in the same run.
#
#   bash bench/costs.sh [BEFORE_BIN_DIR] [WORK_DIR]
#
# BEFORE_BIN_DIR holds bin/merrow, bin/qxdump and bin/qxscan of the build to
# compare with (a build of an earlier commit, say); this build's are in
# $BUILD_DIR/bin (default build/bin). Nothing is built here. WORK_DIR
# (default /tmp/merrow-costs) holds the trees and the platform roots; it is
# emptied at the end.
#
# Environment:
#   ITEMS      files of the larger of the two jobs whose difference gives the
#              instructions per added item (default 1001: one, then 1,000 more)
#   FILES      files of 1 KiB in 100 folders for the jobs against tar
#              (default 100000; 0 leaves those jobs out)
#   PAIRS      paired runs per row against tar (default 3)
#   LOG_LEVEL  the log level of the jobs (default: the one scripts/run sets)
#
# Instructions, every process of the command:
#   merrow -j 1, qxdump, qxscan --help   a program's start and end (merrow
#                   refuses that command line, which names no application)
#   tiny job        a whole job of one file, 1 stream
#   qxdump --job 1  the report of that job
#   per item        (job of ITEMS files - job of 1 file) / (ITEMS - 1)
# With a before build each row gives after / before against its target:
# starts, the tiny job and its report at most a third, items at most a half.
# Against tar, with 4 and 1 streams: a pair runs tar, then each build's job
# (the scan not timed); a row gives the medians of the wall times and of the
# per-pair ratios job / tar, against the targets 0.5 (4 streams) and 1.5 (1).
# Each command is bounded to 10 minutes; a failed one ends the run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
after="${BUILD_DIR:-$here/build}/bin"
before=""
if [ $# -ge 1 ] && [ -n "$1" ]; then
  before=$(cd "$1" && pwd) || { echo "bench/costs.sh: $1 is not a directory" >&2; exit 2; }
fi
work="${2:-/tmp/merrow-costs}"
items="${ITEMS:-1001}"
files="${FILES:-100000}"
pairs="${PAIRS:-3}"
[[ "$items" =~ ^[0-9]+$ ]] && [ "$items" -ge 2 ] || { echo "bench/costs.sh: ITEMS must be a whole number of at least 2" >&2; exit 2; }
[[ "$files" =~ ^[0-9]+$ ]] || { echo "bench/costs.sh: FILES must be a whole number" >&2; exit 2; }
[[ "$pairs" =~ ^[1-9][0-9]*$ ]] || { echo "bench/costs.sh: PAIRS must be a whole number of at least 1" >&2; exit 2; }
command -v valgrind > /dev/null || { echo "bench/costs.sh: valgrind is missing (apt-get install valgrind)" >&2; exit 2; }
builds=("$after")
[ -z "$before" ] || builds+=("$before")
for dir in "${builds[@]}"; do
  for program in merrow qxdump qxscan; do
    [ -x "$dir/$program" ] || { echo "bench/costs.sh: $dir/$program is missing; build first" >&2; exit 2; }
  done
done
level=$(sed -n 's/.*LogLevel = \([0-9]*\).*/\1/p' "$here/scripts/run" | head -n 1)
level="${LOG_LEVEL:-${level:-2}}"

mkdir -p "$work"
work=$(cd "$work" && pwd -P)
cleanup() { rm -rf "$work/root" "$work/out" "$work/trees"; rmdir "$work" 2> /dev/null || true; }
trap cleanup EXIT
mkdir -p "$work/out"
load() { uptime | sed 's/.*load average: //'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit; print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# A tree of `count` files of 1 KiB in `folders` folders at $work/trees/<count>.
make_tree() {
  local count=$1 folders=$2 at="$work/trees/$1" made=0 n
  [ -d "$at" ] && return 0
  local per=$(((count + folders - 1) / folders))
  for d in $(seq -w 1 "$folders"); do
    n=$per
    [ $((made + n)) -le "$count" ] || n=$((count - made))
    [ "$n" -gt 0 ] || break
    mkdir -p "$at/d$d"
    head -c $((n * 1024)) /dev/urandom | (cd "$at/d$d" && split -b 1024 -d -a 6 - f)
    made=$((made + n))
  done
}

# A fresh private root at $work/root for a job of `streams` streams.
new_root() {
  local streams=$1
  rm -rf "$work/root"
  mkdir -m 700 "$work/root"
  mkdir "$work/root/config"
  export QX_PLATFORM_ROOT="$work/root"
  printf '[Platform]\nClientName = bench\nClientId = 12\nManagementHost = localhost\nLogLevel = %d\n' "$level" \
    > "$work/root/platform.ini"
  printf '[Application]\nHivemarkId = 2\nAppType = 29\n[Subclient]\nName = default\nDataBackupStreams = %d\nReadBufferSizeInKB = 1024\n[BackupSet]\nName = b\n' \
    "$streams" > "$work/root/config/app_33.ini"
}

# Runs a command, bounded; a failure (a status other than $expected_status,
# 0 unless set) ends the run with its output.
bounded() {
  local status=0
  timeout 600 "$@" > "$work/out/command.out" 2>&1 || status=$?
  if [ "$status" != "${expected_status:-0}" ]; then
    echo "bench/costs.sh: $* failed (status $status); its output:" >&2
    tail -n 20 "$work/out/command.out" >&2
    exit 1
  fi
}

# Instructions of every process of a command.
counted() {
  rm -f "$work/out"/callgrind.*
  bounded valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$work/out/callgrind.%p" -q "$@"
  cat "$work/out"/callgrind.* | awk '/^summary:/ { s += $2 } END { print s + 0 }'
}

# Sets up a root and scans tree `count` with the programs in `bin` for a job
# of `streams` streams; leaves the job's arguments in $job_args.
prepare_job() {
  local bin=$1 count=$2 streams=$3 scan numcol maxcolnum collectdir folders
  new_root "$streams"
  scan=$("$bin/qxscan" -a 2:33 -t 1 -n $((streams * 2)) "$work/trees/$count")
  eval "$scan"
  job_args=(-parent 1 -a 2:33 -j 1 -t 1 -numstreams "$streams" -numcol "$numcol" -maxcolnum "$maxcolnum" -c "$count")
}

# Prints "merrow qxdump qxscan tiny report per_item" for the programs in `bin`
# (each counted in the command substitution of an assignment, so a failure
# ends the run).
measure() {
  local bin=$1 merrow qxdump qxscan tiny report large
  new_root 1
  merrow=$(expected_status=1 counted "$bin/merrow" -j 1)
  qxdump=$(counted "$bin/qxdump")
  qxscan=$(counted "$bin/qxscan" --help)
  prepare_job "$bin" 1 1
  tiny=$(counted "$bin/merrow" "${job_args[@]}")
  report=$(counted "$bin/qxdump" --job 1)
  prepare_job "$bin" "$items" 1
  large=$(counted "$bin/merrow" "${job_args[@]}")
  echo "$merrow $qxdump $qxscan $tiny $report $(awk -v a="$large" -v b="$tiny" -v n="$items" 'BEGIN { printf "%.0f", (a - b) / (n - 1) }')"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r > 0 && r <= t) ? "met" : "MISSED" }'; }

make_tree 1 1
make_tree "$items" 1
echo "instructions (callgrind, every process), log level $level, $(nproc) cores, load $(load)"
measure "$after" > "$work/out/after"
read -r -a now < "$work/out/after"
if [ -n "$before" ]; then
  measure "$before" > "$work/out/before"
  read -r -a then_ < "$work/out/before"
fi
rows=("merrow -j 1" "qxdump" "qxscan --help" "tiny job" "qxdump --job 1" "per item")
targets=(0.333 0.333 0.333 0.333 0.333 0.5)
if [ -n "$before" ]; then
  printf '%-16s %14s %14s %8s %9s\n' row before after ratio target
  for i in "${!rows[@]}"; do
    r=$(ratio "${now[$i]}" "${then_[$i]}")
    printf '%-16s %14s %14s %8s %9s %s\n' "${rows[$i]}" "${then_[$i]}" "${now[$i]}" "$r" "<= ${targets[$i]}" \
      "$(verdict "$r" "${targets[$i]}")"
  done
else
  printf '%-16s %14s\n' row instructions
  for i in "${!rows[@]}"; do printf '%-16s %14s\n' "${rows[$i]}" "${now[$i]}"; done
fi
echo "per item: (job of $items files - job of 1) / $((items - 1)); load after: $(load)"
[ "$files" -gt 0 ] || exit 0

# ---- Jobs against tar ----

# Wall seconds of a command.
timed() {
  local start end
  start=$(date +%s.%N)
  bounded "$@"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
tar_seconds() { timed sh -c 'tar -cf - -C "$1" . | cat > "$2"; rm -f "$2"' sh "$work/trees/$files" "$work/out/tar"; }
job_seconds() {
  prepare_job "$1" "$files" "$2"
  timed "$1/merrow" "${job_args[@]}"
}

echo
make_tree "$files" 100
find "$work/trees/$files" -type f -exec cat {} + > /dev/null  # into the page cache
echo "$files files of 1 KiB in 100 folders against tar -cf - DIR | cat, $pairs pairs, load $(load)"
printf '%-8s %8s %9s %8s %9s %s\n' streams tar_s job_s ratio target "$([ -z "$before" ] || echo "  before: job_s ratio")"
for streams in 4 1; do
  : > "$work/out/pairs"
  for i in $(seq 1 "$pairs"); do
    t=$(tar_seconds)
    a=$(job_seconds "$after" "$streams")
    b=0
    [ -z "$before" ] || b=$(job_seconds "$before" "$streams")
    echo "$t $a $b" >> "$work/out/pairs"
  done
  target=0.5
  [ "$streams" = 1 ] && target=1.5
  t_m=$(awk '{ print $1 }' "$work/out/pairs" | median)
  a_m=$(awk '{ print $2 }' "$work/out/pairs" | median)
  a_r=$(awk '$1 > 0 { print $2 / $1 }' "$work/out/pairs" | median)
  line=$(printf '%-8s %8.3f %9.3f %8.2f %9s %-6s' "$streams" "$t_m" "$a_m" "$a_r" "<= $target" "$(verdict "$a_r" "$target")")
  if [ -n "$before" ]; then
    b_m=$(awk '{ print $3 }' "$work/out/pairs" | median)
    b_r=$(awk '$1 > 0 { print $3 / $1 }' "$work/out/pairs" | median)
    line+=$(printf '   %9.3f %6.2f' "$b_m" "$b_r")
  fi
  echo "$line"
done
echo "ratio: median over the pairs of (job wall time / tar wall time); load after: $(load)"
