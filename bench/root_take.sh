#!/usr/bin/env bash
# What a program's start costs as the root keeps more jobs: `qxdump --job 1`
# and a tiny `merrow` job on a root of one job and on one of JOBS jobs, run
# by two builds in pairs; and the system calls each start makes, under
# strace -f.
#
#   bash bench/root_take.sh BEFORE_BIN_DIR [WORK_DIR]
#
# BEFORE_BIN_DIR holds bin/merrow, bin/qxdump and bin/qxscan of the build to
# compare with; this build's are in $BUILD_DIR/bin (default build/bin).
# Nothing is built here. WORK_DIR (default /tmp/merrow-root-take) holds the
# roots; it is emptied at the end.
#
# Environment:
#   JOBS   jobs the larger root keeps (default 1000)
#   PAIRS  paired runs (default 7); the builds take turns going first
#
# Prints, per build, program and root, the median milliseconds of a start;
# the ratio of the larger root to the smaller (at most about 1 when a start
# costs the same whatever the root keeps); and the system calls of one start.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: bash bench/root_take.sh BEFORE_BIN_DIR [WORK_DIR]" >&2; exit 2; }
before=$(cd "$1" && pwd) || { echo "bench/root_take.sh: $1 is not a directory" >&2; exit 2; }
after=$(cd "${BUILD_DIR:-$here/build}/bin" && pwd)
work="${2:-/tmp/merrow-root-take}"
jobs="${JOBS:-1000}"
pairs="${PAIRS:-7}"
for n in "$jobs" "$pairs"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "bench/root_take.sh: JOBS and PAIRS must be whole numbers of at least 1" >&2; exit 2; }
done
for dir in "$before" "$after"; do
  for program in merrow qxdump qxscan; do
    [ -x "$dir/$program" ] || { echo "bench/root_take.sh: $dir/$program is missing; build first" >&2; exit 2; }
  done
done
rm -rf "$work"
mkdir -p "$work/tree"
trap 'rm -rf "$work"' EXIT
for i in 1 2 3; do echo "file $i" >"$work/tree/f$i"; done

# One root of one job made by a run, and a copy keeping JOBS jobs; each build
# has roots of its own.
QX_PLATFORM_ROOT="$work/base" MERROW_BIN_DIR="$after" bash "$here/scripts/run" "$work/tree" 1 >/dev/null
for build in before after; do
  cp -a "$work/base" "$work/$build-1"
  cp -a "$work/base" "$work/$build-many"
  for ((j = 2; j <= jobs; j++)); do cp -a "$work/base/jobs/1" "$work/$build-many/jobs/$j"; done
done

next=5000
# Milliseconds of one start of `what` (qxdump or merrow) by `build` on `root`.
start() {
  local bin=$1 root=$2 what=$3 t0 t1
  next=$((next + 1))
  t0=$(date +%s%N)
  if [ "$what" = qxdump ]; then
    QX_PLATFORM_ROOT="$root" "$bin/qxdump" --job 1 >/dev/null 2>&1 || true
  else
    QX_PLATFORM_ROOT="$root" "$bin/merrow" -a 2:33 -j "$next" -t 1 >/dev/null 2>&1 || true
  fi
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A times
for ((p = 0; p < pairs; p++)); do
  order="before after"
  [ $((p % 2)) -eq 1 ] && order="after before"
  for build in $order; do
    bin=$before
    [ "$build" = after ] && bin=$after
    for what in qxdump merrow; do
      for size in 1 many; do
        times[$build-$what-$size]+="$(start "$bin" "$work/$build-$size" "$what") "
      done
    done
  done
done

printf '%-7s %-7s %10s %10s %7s %12s %12s\n' build program "1 job ms" "$jobs jobs ms" ratio "calls 1" "calls $jobs"
for build in before after; do
  bin=$before
  [ "$build" = after ] && bin=$after
  for what in qxdump merrow; do
    one=$(tr ' ' '\n' <<<"${times[$build-$what-1]}" | grep . | median)
    many=$(tr ' ' '\n' <<<"${times[$build-$what-many]}" | grep . | median)
    calls=()
    for size in 1 many; do
      next=$((next + 1))
      if [ "$what" = qxdump ]; then
        QX_PLATFORM_ROOT="$work/$build-$size" strace -f -c -o "$work/strace" "$bin/qxdump" --job 1 >/dev/null 2>&1 || true
      else
        QX_PLATFORM_ROOT="$work/$build-$size" strace -f -c -o "$work/strace" "$bin/merrow" -a 2:33 -j "$next" -t 1 \
          >/dev/null 2>&1 || true
      fi
      calls+=("$(awk '$NF == "total" { print $(NF - 2) }' "$work/strace")")
    done
    # The ratio's test stays in parentheses: a bare ">" after awk's printf
    # sends the output to a file named "0" in the current folder.
    printf '%-7s %-7s %10s %10s %7s %12s %12s\n' "$build" "$what" "$one" "$many" \
      "$(awk -v a="$many" -v b="$one" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" "${calls[0]}" "${calls[1]}"
  done
done
