#!/usr/bin/env bash
# The same job of many small files run by two builds, in pairs: the CPU time
# (user and system, the parent and its workers), the wall time of the job and
# the system calls each build spends per file.
#
#   bash bench/pair.sh BEFORE_BIN_DIR [WORK_DIR]
#
# BEFORE_BIN_DIR holds bin/merrow and bin/qxscan of the build to compare with
# (a build of an earlier commit, say); this build's are in $BUILD_DIR/bin
# (default build/bin). Nothing is built here. WORK_DIR (default
# /tmp/merrow-pair) holds the tree and the platform roots; it is emptied at
# the end (KEEP=1 keeps the tree).
#
# Environment:
#   FILES      files of 1 KiB in 100 folders (default 20000)
#   PAIRS      paired runs (default 5); the builds take turns going first
#   STREAMS    streams of the job (default 1)
#   LOG_LEVEL  the log level of the jobs (default: the one scripts/run sets)
#   CALLGRIND  1: also the instructions per file each build runs, counted by
#              valgrind's callgrind in every process of one job of each build
#              on a tree of FILES / 10 files
#
# Prints, per build, the median over the pairs of the CPU seconds and the
# microseconds of CPU per file, the median of the per-pair ratios after /
# before, the median wall time of the job (its parent's start to its end, the
# end waits of its processes included; FILES=1 times a tiny job), the median
# peak resident memory (VmHWM, sampled every 20 ms) of
# the parent process and of its largest stream, and the system calls per
# file of one job under strace -f.
set -euo pipefail
# --help (or -h) prints the usage and this description, and does nothing else.
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  echo "usage: bash bench/pair.sh BEFORE_BIN_DIR [WORK_DIR]"
  while IFS= read -r line; do
    case $line in '#!'*) ;; '#'*) line=${line#\#}; echo "${line# }" ;; *) break ;; esac
  done < "$0"
  exit 0
fi
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: bash bench/pair.sh BEFORE_BIN_DIR [WORK_DIR]" >&2; exit 2; }
before=$(cd "$1" && pwd) || { echo "bench/pair.sh: $1 is not a directory" >&2; exit 2; }
after="${BUILD_DIR:-$here/build}/bin"
work="${2:-/tmp/merrow-pair}"
files="${FILES:-20000}"
pairs="${PAIRS:-5}"
streams="${STREAMS:-1}"
for n in "$files" "$pairs" "$streams"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "bench/pair.sh: FILES, PAIRS and STREAMS must be whole numbers of at least 1" >&2; exit 2; }
done
for dir in "$before" "$after"; do
  for program in merrow qxscan; do
    [ -x "$dir/$program" ] || { echo "bench/pair.sh: $dir/$program is missing; build first" >&2; exit 2; }
  done
done
[ -x /usr/bin/time ] || { echo "bench/pair.sh: /usr/bin/time is missing (apt-get install time)" >&2; exit 2; }
level=$(sed -n 's/.*LogLevel = \([0-9]*\).*/\1/p' "$here/scripts/run" | head -n 1)
level="${LOG_LEVEL:-${level:-2}}"

mkdir -p "$work"
work=$(cd "$work" && pwd -P)
cleanup() {
  rm -rf "$work/root" "$work/out"
  if [ "${KEEP:-0}" != 1 ]; then rm -rf "$work/trees"; rmdir "$work" 2> /dev/null || true; fi
}
trap cleanup EXIT
mkdir -p "$work/out"

. "$here/bench/memory.sh"
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit; print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# A tree of `count` files of 1 KiB in 100 folders at $work/trees/<count>.
make_tree() {
  local count=$1 at="$work/trees/$1"
  [ -d "$at" ] && return 0
  echo "making $count files of 1 KiB in 100 folders" >&2
  rm -rf "$at.tmp"
  mkdir -p "$at.tmp"
  local per=$(( (count + 99) / 100 )) made=0
  for d in $(seq -w 0 99); do
    local n=$per
    [ $((made + n)) -le "$count" ] || n=$((count - made))
    [ "$n" -gt 0 ] || break
    mkdir -p "$at.tmp/dir$d"
    head -c $((n * 1024)) /dev/urandom > "$at.tmp/blob"
    (cd "$at.tmp/dir$d" && split -b 1024 -d -a 5 ../blob f)
    made=$((made + n))
  done
  rm -f "$at.tmp/blob"
  mv "$at.tmp" "$at"
  find "$at" -type f -exec cat {} + > /dev/null
}

# Sets up a fresh root and scans `tree` with the qxscan of `bin`; leaves the
# merrow arguments in $job_args.
prepare_job() {
  local bin=$1 tree=$2 count numcol maxcolnum collectdir folders
  root="$work/root"
  rm -rf "$root"
  (umask 077 && mkdir -p "$root/config")
  export QX_PLATFORM_ROOT="$root"
  printf '[Platform]\nClientName = bench\nClientId = 12\nManagementHost = localhost\nLogLevel = %d\n' "$level" \
    > "$root/platform.ini"
  printf '[Application]\nHivemarkId = 2\nAppType = 29\n[Subclient]\nName = default\nDataBackupStreams = %d\nReadBufferSizeInKB = 1024\n[BackupSet]\nName = b\n' \
    "$streams" > "$root/config/app_33.ini"
  eval "$("$bin/qxscan" -a 2:33 -t 1 -n $((streams * 2)) "$tree")"
  job_args=(-parent 1 -a 2:33 -j 1 -t 1 -numstreams "$streams" -numcol "$numcol" -maxcolnum "$maxcolnum" -c "$count")
}

# One job of `bin` on `tree` under `wrapper...`; fails when merrow does.
run_job() {
  local bin=$1 tree=$2; shift 2
  prepare_job "$bin" "$tree"
  if ! "$@" "$bin/merrow" "${job_args[@]}" > "$work/out/merrow.out" 2>&1; then
    echo "bench/pair.sh: the job of $bin/merrow failed; its output:" >&2
    tail -n 20 "$work/out/merrow.out" >&2
    exit 1
  fi
}

# CPU seconds (user + system) of one job, the peak resident memory (KiB) of
# its parent and of its largest stream, and its wall seconds:
# "cpu parentKiB streamKiB wall".
cpu_of_job() {
  local bin=$1 tree=$2 job
  prepare_job "$bin" "$tree"
  /usr/bin/time -f '%U %S %e' -o "$work/out/time" "$bin/merrow" "${job_args[@]}" > "$work/out/merrow.out" 2>&1 &
  job=$!
  sample_memory "$job" "$work/out/memory"
  if ! wait "$job"; then
    echo "bench/pair.sh: the job of $bin/merrow failed; its output:" >&2
    tail -n 20 "$work/out/merrow.out" >&2
    exit 1
  fi
  echo "$(awk 'END { printf "%.3f", $1 + $2 }' "$work/out/time") $(memory_of parent "$work/out/memory")" \
    "$(memory_of stream "$work/out/memory") $(awk 'END { printf "%.3f", $3 }' "$work/out/time")"
}

tree="$work/trees/$files"
make_tree "$files"
echo "paired jobs of $files files of 1 KiB, $streams stream(s), log level $level, $pairs pairs, $(nproc) cores, load $(uptime | sed 's/.*load average: //')"
: > "$work/out/pairs"
for i in $(seq 1 "$pairs"); do
  if [ $((i % 2)) -eq 1 ]; then
    b=$(cpu_of_job "$before" "$tree"); a=$(cpu_of_job "$after" "$tree")
  else
    a=$(cpu_of_job "$after" "$tree"); b=$(cpu_of_job "$before" "$tree")
  fi
  echo "$b $a" >> "$work/out/pairs"
  echo "  pair $i: before ${b%% *} s CPU, ${b##* } s wall, after ${a%% *} s CPU, ${a##* } s wall" >&2
done
# Fields of a pair: before's CPU, parent KiB, stream KiB, wall, then after's.
b_m=$(awk '{ print $1 }' "$work/out/pairs" | median)
a_m=$(awk '{ print $5 }' "$work/out/pairs" | median)
ratio=$(awk '$1 > 0 { print $5 / $1 }' "$work/out/pairs" | median)
printf 'CPU (user + sys), median   before %8.3f s %8.1f us/file   after %8.3f s %8.1f us/file   after/before %.3f\n' \
  "$b_m" "$(awk -v s="$b_m" -v n="$files" 'BEGIN { print s * 1e6 / n }')" \
  "$a_m" "$(awk -v s="$a_m" -v n="$files" 'BEGIN { print s * 1e6 / n }')" "$ratio"
b_w=$(awk '{ print $4 }' "$work/out/pairs" | median)
a_w=$(awk '{ print $8 }' "$work/out/pairs" | median)
printf 'wall time of the job, median  before %8.3f s   after %8.3f s   after - before %+.3f s\n' "$b_w" "$a_w" \
  "$(awk -v b="$b_w" -v a="$a_w" 'BEGIN { print a - b }')"
for process in parent:2 stream:3; do
  b_k=$(awk -v f="${process#*:}" '{ print $f }' "$work/out/pairs" | median)
  a_k=$(awk -v f="${process#*:}" '{ print $(f + 4) }' "$work/out/pairs" | median)
  printf 'peak memory of the %-6s  before %8.1f MiB   after %8.1f MiB   after/before %.3f\n' "${process%:*}" \
    "$(awk -v k="$b_k" 'BEGIN { print k / 1024 }')" "$(awk -v k="$a_k" 'BEGIN { print k / 1024 }')" \
    "$(awk -v b="$b_k" -v a="$a_k" 'BEGIN { print (b > 0) ? a / b : 0 }')"
done

if command -v strace > /dev/null; then
  for side in before after; do
    bin=$before; [ "$side" = after ] && bin=$after
    run_job "$bin" "$tree" strace -f -c -o "$work/out/strace.$side"
  done
  calls() { awk '$NF == "total" { print $(NF - 2) }' "$1"; }
  b_c=$(calls "$work/out/strace.before"); a_c=$(calls "$work/out/strace.after")
  printf 'system calls per file       before %8.2f   after %8.2f\n' \
    "$(awk -v c="$b_c" -v n="$files" 'BEGIN { print c / n }')" "$(awk -v c="$a_c" -v n="$files" 'BEGIN { print c / n }')"
else
  echo "system calls: strace is missing (apt-get install strace)"
fi

if [ "${CALLGRIND:-0}" = 1 ]; then
  small=$((files / 10))
  [ "$small" -ge 1 ] || small=1
  make_tree "$small"
  for side in before after; do
    bin=$before; [ "$side" = after ] && bin=$after
    rm -f "$work/out"/callgrind.*
    run_job "$bin" "$work/trees/$small" valgrind --tool=callgrind --trace-children=yes \
      --callgrind-out-file="$work/out/callgrind.%p" -q
    ir=$(cat "$work/out"/callgrind.* | awk '/^summary:/ { s += $2 } END { print s + 0 }')
    printf 'instructions per file       %-6s %12.0f   (%d files, every process)\n' "$side" \
      "$(awk -v c="$ir" -v n="$small" 'BEGIN { print c / n }')" "$small"
  done
fi
