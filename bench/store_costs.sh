#!/usr/bin/env bash
# What reaching the store costs, for this build and, when given, an earlier
# one, in the same run: system calls (strace -f -c, every process) and
# instructions (valgrind's callgrind, every process) of
#   tiny job           a whole job of one file, 1 stream (merrow -parent and
#                      its worker), run as bench/costs.sh runs it
#   scripts/run        a whole run of scripts/run on a tree of 3 files
#   qxdump --job 1     the report of the root's first job
# each on a root of 1 job and on roots of each count of JOBS (default
# "1000 10000"): on a root of N jobs the tiny job measured is the N-th
# (strace) and the one after (callgrind), scripts/run the next, and qxdump
# reads job 1, a tiny job. The jobs before are tiny jobs run with merrow
# directly, on PARALLEL subclients at a time (default 4), on the root
# they are measured on (a copy of a root is a new catalog file to its
# next writer).
#
#   bash bench/store_costs.sh [BEFORE_CHECKOUT] [WORK_DIR]
#
# BEFORE_CHECKOUT is a checkout of the build to compare with: its
# scripts/run and its programs in BEFORE_CHECKOUT/build/bin (or
# BEFORE_BIN_DIR). This build's programs are in $BUILD_DIR/bin (default
# build/bin). Nothing is built here. WORK_DIR (default /tmp/merrow-store-costs)
# holds the trees and roots; it is emptied at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
read -r -a sizes <<< "1 ${JOBS:-1000 10000}"
parallel="${PARALLEL:-4}"
for n in "${sizes[@]:1}"; do
  [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -ge 2 ] || { echo "bench/store_costs.sh: JOBS must be whole numbers of at least 2, not $n" >&2; exit 2; }
done
[[ "$parallel" =~ ^[1-9][0-9]*$ ]] || { echo "bench/store_costs.sh: PARALLEL must be a whole number of at least 1" >&2; exit 2; }
for tool in strace valgrind; do
  command -v "$tool" > /dev/null || { echo "bench/store_costs.sh: $tool is missing (apt-get install $tool)" >&2; exit 2; }
done
checkouts=("$here")
bins=("${BUILD_DIR:-$here/build}/bin")
names=(after)
if [ $# -ge 1 ] && [ -n "$1" ]; then
  before=$(cd "$1" && pwd) || { echo "bench/store_costs.sh: $1 is not a directory" >&2; exit 2; }
  checkouts+=("$before")
  bins+=("${BEFORE_BIN_DIR:-$before/build/bin}")
  names+=(before)
fi
for i in "${!bins[@]}"; do
  for program in merrow qxdump qxscan; do
    [ -x "${bins[$i]}/$program" ] || { echo "bench/store_costs.sh: ${bins[$i]}/$program is missing; build first" >&2; exit 2; }
  done
  [ -f "${checkouts[$i]}/scripts/run" ] || { echo "bench/store_costs.sh: ${checkouts[$i]}/scripts/run is missing" >&2; exit 2; }
done
work="${2:-/tmp/merrow-store-costs}"
mkdir -p "$work"
work=$(cd "$work" && pwd -P)
cleanup() { rm -rf "$work/roots" "$work/out" "$work/trees"; rmdir "$work" 2> /dev/null || true; }
trap cleanup EXIT
rm -rf "$work/roots" "$work/out" "$work/trees"
mkdir -p "$work/out" "$work/trees/tiny" "$work/trees/three" "$work/roots"
chmod 700 "$work/roots"
echo data > "$work/trees/tiny/f"
for f in a b c; do echo "file $f" > "$work/trees/three/$f"; done
level=$(sed -n 's/.*LogLevel = \([0-9]*\).*/\1/p' "$here/scripts/run" | head -n 1)
level="${level:-2}"

# Runs a command, bounded; a failure ends the run with its output.
bounded() {
  if ! timeout 900 "$@" > "$work/out/command.out" 2>&1; then
    echo "bench/store_costs.sh: $* failed; its output:" >&2
    tail -n 20 "$work/out/command.out" >&2
    exit 1
  fi
}
# System calls of every process of a command.
calls() {
  bounded strace -f -c -o "$work/out/strace" "$@"
  awk '$NF == "total" { print $4 }' "$work/out/strace"
}
# Instructions of every process of a command.
instructions() {
  rm -f "$work/out"/callgrind.*
  bounded valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$work/out/callgrind.%p" -q "$@"
  cat "$work/out"/callgrind.* | awk '/^summary:/ { s += $2 } END { print s + 0 }'
}

# A fresh private root at $1 for jobs of one stream, as bench/costs.sh
# makes it.
new_root() {
  rm -rf "$1"
  mkdir -m 700 "$1"
  mkdir -m 700 "$1/config"
  printf '[Platform]\nClientName = bench\nClientId = 12\nManagementHost = localhost\nLogLevel = %d\n' "$level" \
    > "$1/platform.ini"
  printf '[Application]\nHivemarkId = 2\nAppType = 29\nInstanceId = 4\n[Subclient]\nName = default\nDataBackupStreams = 1\nReadBufferSizeInKB = 1024\n[BackupSet]\nName = defaultBackupSet\n' \
    > "$1/config/app_33.ini"
}

# Scans the tiny tree into the root QX_PLATFORM_ROOT names with the programs
# in $1, for application 2:${2:-33}; leaves the arguments of a tiny job (but
# its id) in $job_args.
scan_tiny() {
  local app=${2:-33} scan numcol maxcolnum
  scan=$("$1/qxscan" -a "2:$app" -t 1 -n 2 "$work/trees/tiny")
  eval "$scan"
  job_args=(-parent 1 -a "2:$app" -t 1 -numstreams 1 -numcol "$numcol" -maxcolnum "$maxcolnum" -c 1)
}

# Runs tiny jobs FIRST..LAST with the programs in $1: PARALLEL subclients
# (applications 2:33, 2:34, ..., each with the settings of 2:33) each run
# their share one after the other, as a subclient runs one job at a time.
fill_jobs() {
  local bin=$1 first=$2 last=$3 lane app j
  [ "$first" -le "$last" ] || return 0
  for lane in $(seq 0 $((parallel - 1))); do
    app=$((33 + lane))
    [ -e "$QX_PLATFORM_ROOT/config/app_$app.ini" ] ||
      cp -p "$QX_PLATFORM_ROOT/config/app_33.ini" "$QX_PLATFORM_ROOT/config/app_$app.ini"
    (
      scan_tiny "$bin" "$app"
      for j in $(seq $((first + lane)) "$parallel" "$last"); do
        "$bin/merrow" "${job_args[@]}" -j "$j" > /dev/null 2>&1 || { echo "bench/store_costs.sh: job $j failed" >&2; exit 1; }
      done
    ) &
  done
  local failed=0
  for lane in $(seq 1 "$parallel"); do wait -n || failed=1; done
  [ "$failed" = 0 ] || exit 1
}

# Prints the measures of one build, a line per root size: its programs in
# $1, its scripts/run in $2/scripts/run, its roots under $3.
measure() {
  local bin=$1 checkout=$2 at=$3 n tiny_calls tiny_ins run_calls dump_ins
  mkdir -p "$at"
  for n in "${sizes[@]}"; do
    new_root "$at/root"
    export QX_PLATFORM_ROOT="$at/root"
    fill_jobs "$bin" 1 $((n - 1))
    scan_tiny "$bin"
    tiny_calls=$(calls "$bin/merrow" "${job_args[@]}" -j "$n")
    scan_tiny "$bin"
    tiny_ins=$(instructions "$bin/merrow" "${job_args[@]}" -j $((n + 1)))
    run_calls=$(MERROW_BIN_DIR="$bin" calls bash "$checkout/scripts/run" "$work/trees/three" 1)
    dump_ins=$(instructions "$bin/qxdump" --job 1)
    echo "$tiny_calls $run_calls $tiny_ins $dump_ins"
    rm -rf "$at/root"
  done
}

echo "system calls (strace -f -c) and instructions (callgrind), every process; log level $level; $(nproc) cores; load $(uptime | sed 's/.*load average: //')"
for i in "${!bins[@]}"; do
  measure "${bins[$i]}" "${checkouts[$i]}" "$work/roots/${names[$i]}" > "$work/out/${names[$i]}"
done
labels=("tiny job, system calls" "scripts/run, system calls" "tiny job, instructions" "qxdump --job 1, instructions")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
# A row per measure and root size: each build's figure, its ratio to the
# same build's on the root of 1 job, and (with an earlier build) after to
# before.
mapfile -t after_rows < "$work/out/after"
if [ ${#bins[@]} -gt 1 ]; then
  mapfile -t before_rows < "$work/out/before"
  printf '%-30s %6s %12s %7s %12s %7s %8s\n' row jobs before "x1 job" after "x1 job" ratio
else
  printf '%-30s %6s %12s %7s\n' row jobs after "x1 job"
fi
for k in 0 1 2 3; do
  for m in "${!sizes[@]}"; do
    read -r -a now <<< "${after_rows[$m]}"
    read -r -a now1 <<< "${after_rows[0]}"
    if [ ${#bins[@]} -gt 1 ]; then
      read -r -a then_ <<< "${before_rows[$m]}"
      read -r -a then1 <<< "${before_rows[0]}"
      printf '%-30s %6s %12s %7s %12s %7s %8s\n' "${labels[$k]}" "${sizes[$m]}" "${then_[$k]}" \
        "$(ratio "${then_[$k]}" "${then1[$k]}")" "${now[$k]}" "$(ratio "${now[$k]}" "${now1[$k]}")" \
        "$(ratio "${now[$k]}" "${then_[$k]}")"
    else
      printf '%-30s %6s %12s %7s\n' "${labels[$k]}" "${sizes[$m]}" "${now[$k]}" "$(ratio "${now[$k]}" "${now1[$k]}")"
    fi
  done
done
echo "load after: $(uptime | sed 's/.*load average: //')"
