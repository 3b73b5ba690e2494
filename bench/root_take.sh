#!/usr/bin/env bash
# What a program's start costs as the root keeps more jobs: `qxdump --job 1`,
# `qxscan --check-root` and a tiny `merrow` job (the parent and one stream
# of one collect file) on a root of one job and on one of JOBS jobs, run by
# two builds in pairs; and the system calls (strace -f -c) and the
# instructions (valgrind's callgrind, every process of the start) each start
# makes.
#
#   bash bench/root_take.sh BEFORE_BIN_DIR [WORK_DIR]
#
# BEFORE_BIN_DIR holds bin/merrow, bin/qxdump and bin/qxscan of the build to
# compare with; this build's are in $BUILD_DIR/bin (default build/bin).
# Nothing is built here. WORK_DIR (default /tmp/merrow-root-take) holds the
# roots; it is emptied at the end.
#
# Each build's root of one job is made by a run of that build; its root of
# JOBS jobs is a copy whose jobs 2 to JOBS repeat job 1: its folder, its
# archive files (under new archive ids) and its catalog lines, as that
# build wrote them, so the catalog holds what JOBS such jobs would leave.
#
# Environment:
#   JOBS   jobs the larger root keeps (default 1000)
#   PAIRS  paired runs (default 7); the builds take turns going first
#   COUNT  "calls instructions" (default): what is counted once per start on
#          fresh copies of the roots; "calls" skips callgrind
#
# Prints, per build, program and root, the median milliseconds of a start;
# the ratio of the larger root to the smaller (at most about 1 when a start
# costs the same whatever the root keeps); the system calls and the
# instructions of one start, with their ratios.
set -euo pipefail
# --help (or -h) prints the usage and this description, and does nothing else.
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  echo "usage: bash bench/root_take.sh BEFORE_BIN_DIR [WORK_DIR]"
  while IFS= read -r line; do
    case $line in '#!'*) ;; '#'*) line=${line#\#}; echo "${line# }" ;; *) break ;; esac
  done < "$0"
  exit 0
fi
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
count="${COUNT:-calls instructions}"
if [[ "$count" == *instructions* ]] && ! command -v valgrind >/dev/null; then
  echo "bench/root_take.sh: valgrind is missing: COUNT=calls counts system calls alone" >&2
  exit 2
fi

# Job 1 of `base` again as jobs 2 to JOBS of `root`: its folder, its archive
# files under new ids and its catalog lines with those ids; the counters
# then hand out ids past them.
grow() {
  local base=$1 root=$2 top j id
  top=$(awk '$1 == "archive" { print $2 }' "$base/archive/counters")
  for ((j = 2; j <= jobs; j++)); do
    cp -a "$base/jobs/1" "$root/jobs/$j"
    for ((id = 1; id <= top; id++)); do
      [ -f "$base/archive/$id.qxa" ] && cp -p "$base/archive/$id.qxa" "$root/archive/$((id + (j - 1) * top)).qxa"
    done
  done
  # A line with its check ("#LEN,CRC" and a tab before its fields) gets a
  # new one for its new ids.
  perl -MCompress::Zlib -e '
    my ($jobs, $top) = @ARGV; my @lines = <STDIN>;
    for my $j (2 .. $jobs) {
      for (@lines) {
        my $l = $_; chomp $l; my $checked = $l =~ s/^#\d+,[0-9a-f]{8}\t//;
        my @f = split /\t/, $l, -1; $f[0] += ($j - 1) * $top; $f[1] = $j; my $n = join("\t", @f);
        if ($checked) { printf "#%d,%08x\t%s\n", length($n), crc32($n), $n } else { print "$n\n" }
      }
    }' "$jobs" "$top" <"$base/archive/catalog" >>"$root/archive/catalog"
  sed -i "s/^archive .*/archive $((jobs * top))/" "$root/archive/counters"
}

# Each build's root of one job, made by a run of that build, and its copy
# keeping JOBS jobs.
for build in before after; do
  bin=$before
  [ "$build" = after ] && bin=$after
  QX_PLATFORM_ROOT="$work/base-$build" MERROW_BIN_DIR="$bin" bash "$here/scripts/run" "$work/tree" 1 >/dev/null
  cp -a "$work/base-$build" "$work/$build-many"
  grow "$work/base-$build" "$work/$build-many"
  mv "$work/base-$build" "$work/$build-1"
done

next=5000
# Runs `what` (qxdump, qxscan or merrow) of `bin` on `root`, under the
# command words given after them; a job is given the id `next` (the caller
# takes a new one: the calls run in subshells).
run() {
  local bin=$1 root=$2 what=$3
  shift 3
  case "$what" in
    qxdump) QX_PLATFORM_ROOT="$root" "$@" "$bin/qxdump" --job 1 ;;
    qxscan) QX_PLATFORM_ROOT="$root" "$@" "$bin/qxscan" --check-root ;;
    merrow) QX_PLATFORM_ROOT="$root" "$@" "$bin/merrow" -a 2:33 -j "$next" -t 1 ;;
  esac
}
# Milliseconds of one start.
start() {
  local t0 t1
  t0=$(date +%s%N)
  run "$@" env >/dev/null 2>&1 || true
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.3f", a / b }'; }

# What one start counts, on a fresh copy of the root: "calls" or
# "instructions".
counted() {
  local bin=$1 root=$2 what=$3 kind=$4 fresh="$work/fresh"
  rm -rf "$fresh" "$work/counts"
  mkdir -p "$work/counts"
  cp -a "$root" "$fresh"
  if [ "$kind" = calls ]; then
    run "$bin" "$fresh" "$what" strace -f -c -o "$work/counts/strace" >/dev/null 2>&1 || true
    awk '$NF == "total" { print $(NF - 2) }' "$work/counts/strace"
  elif [[ "$count" == *instructions* ]]; then
    run "$bin" "$fresh" "$what" valgrind --tool=callgrind --trace-children=yes \
      --callgrind-out-file="$work/counts/callgrind.%p" >/dev/null 2>&1 || true
    # Each process's file gives its total twice (summary and totals).
    awk '/^summary:/ { n += $2 } END { print n + 0 }' "$work/counts"/callgrind.*
  else
    echo -
  fi
  rm -rf "$fresh"
}

programs="qxdump qxscan merrow"
declare -A calls
for build in before after; do
  bin=$before
  [ "$build" = after ] && bin=$after
  for what in $programs; do
    for size in 1 many; do
      for kind in calls instructions; do
        calls[$build-$what-$size-$kind]=$(counted "$bin" "$work/$build-$size" "$what" "$kind")
      done
    done
  done
done

declare -A times
for ((p = 0; p < pairs; p++)); do
  order="before after"
  [ $((p % 2)) -eq 1 ] && order="after before"
  for build in $order; do
    bin=$before
    [ "$build" = after ] && bin=$after
    for what in $programs; do
      for size in 1 many; do
        next=$((next + 1))
        times[$build-$what-$size]+="$(start "$bin" "$work/$build-$size" "$what") "
      done
    done
  done
done

printf '%-7s %-7s %9s %9s %6s %9s %9s %6s %12s %12s %6s\n' build program "1 job ms" "$jobs ms" ratio \
  "calls 1" "calls $jobs" ratio "instr 1" "instr $jobs" ratio
for build in before after; do
  for what in $programs; do
    one=$(tr ' ' '\n' <<<"${times[$build-$what-1]}" | grep . | median)
    many=$(tr ' ' '\n' <<<"${times[$build-$what-many]}" | grep . | median)
    c1=${calls[$build-$what-1-calls]} cn=${calls[$build-$what-many-calls]}
    i1=${calls[$build-$what-1-instructions]} in=${calls[$build-$what-many-instructions]}
    printf '%-7s %-7s %9s %9s %6s %9s %9s %6s %12s %12s %6s\n' "$build" "$what" "$one" "$many" "$(ratio "$many" "$one")" \
      "$c1" "$cn" "$(ratio "$cn" "$c1")" "$i1" "$in" "$(ratio "$in" "$i1")"
  done
done
