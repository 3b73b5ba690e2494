#!/usr/bin/env bash
# Whole jobs through the host program against tar and cat of the same trees
# on the same file system.
#
#   bash bench/job.sh [WORK_DIR] [SCALE]
#
# BENCH_TREES (default "small large sparse") picks the trees to run.
#
# Trees (SCALE divides the counts, default 1):
#   small   100,000 files of 1 KiB in 100 directories
#   large   20 files of 100 MiB
#   sparse  10 files of 1 GiB apparent size holding 16 MiB of data each
# Each tree is backed up by a multi-stream job with 1 and with 4 streams, in
# a fresh platform root under WORK_DIR (default /tmp/merrow-bench), after the
# tree was read once so every run finds it in the page cache. For each run:
# items/s and MB/s, the peak resident memory of the parent and of each
# worker, and three times:
#   work     from the parent's first log record to the moment the last worker
#            ended its work (before the wait every process makes at its end)
#   journal  from the job's first to its last journal record (whole seconds,
#            waits included)
#   process  the whole run of the parent process, waits included
# The ratios below the table use the work time; tar -cf (--sparse for the
# sparse tree) and cat (of the large files into one file) run on the same
# tree in the same run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$here/build}"
bin="$build/bin"
work="${1:-/tmp/merrow-bench}"
scale="${2:-1}"
[ -x "$bin/merrow" ] || { echo "build first: cmake --build $build" >&2; exit 2; }

small_files=$((100000 / scale)); large_files=$((20 / scale)); sparse_files=$((10 / scale))
[ "$large_files" -ge 1 ] || large_files=1
[ "$sparse_files" -ge 1 ] || sparse_files=1
mkdir -p "$work"
trees="$work/trees"
now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

make_trees() {
  if [ ! -d "$trees/small" ]; then
    echo "making $small_files files of 1 KiB in 100 directories"
    mkdir -p "$trees/small.tmp"
    local per=$(( (small_files + 99) / 100 ))
    for d in $(seq -w 0 99); do
      mkdir -p "$trees/small.tmp/dir$d"
      head -c $((per * 1024)) /dev/urandom > "$trees/small.tmp/blob"
      (cd "$trees/small.tmp/dir$d" && split -b 1024 -d -a 5 ../blob f)
    done
    rm -f "$trees/small.tmp/blob"
    mv "$trees/small.tmp" "$trees/small"
  fi
  if [ ! -d "$trees/large" ]; then
    echo "making $large_files files of 100 MiB"
    mkdir -p "$trees/large.tmp"
    for i in $(seq 1 "$large_files"); do head -c $((100 << 20)) /dev/urandom > "$trees/large.tmp/file$i"; done
    mv "$trees/large.tmp" "$trees/large"
  fi
  if [ ! -d "$trees/sparse" ]; then
    echo "making $sparse_files sparse files of 1 GiB with 16 MiB of data"
    mkdir -p "$trees/sparse.tmp"
    for i in $(seq 1 "$sparse_files"); do
      local f="$trees/sparse.tmp/file$i"
      truncate -s 1G "$f"
      # Four pieces of 4 MiB spread over the file.
      for at in 0 300 600 1020; do dd if=/dev/urandom of="$f" bs=1M seek="$at" count=4 conv=notrunc status=none; done
    done
    mv "$trees/sparse.tmp" "$trees/sparse"
  fi
}

# Peak resident memory (VmHWM, KiB) of a process and its children, sampled
# while the process runs, one "pid kib" line per process into $2.
sample_memory() {
  local parent=$1 out=$2
  declare -A peak
  while kill -0 "$parent" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$parent/status" 2>/dev/null; do
    for pid in "$parent" $(pgrep -P "$parent" || true); do
      local kib
      kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
      [ -n "$kib" ] || continue
      if [ -z "${peak[$pid]:-}" ] || [ "$kib" -gt "${peak[$pid]}" ]; then peak[$pid]=$kib; fi
    done
    sleep 0.2
  done
  : > "$out"
  for pid in "${!peak[@]}"; do echo "$pid ${peak[$pid]}" >> "$out"; done
}

# Milliseconds since the epoch of a log record's time field.
log_ms() { date -d "$1" +%s%3N; }

# One job: prints "work journal process items bytes parentKiB workerKiBs".
run_job() {
  local tree=$1 streams=$2 root="$work/root" job=$((RANDOM + 1))
  rm -rf "$root"
  mkdir -p "$root/config"
  printf '[Platform]\nClientName = bench\nClientId = 12\nManagementHost = localhost\nLogLevel = 0\n' > "$root/platform.ini"
  printf '[Application]\nHivemarkId = 2\nAppType = 29\n[Subclient]\nName = default\nDataBackupStreams = %d\nReadBufferSizeInKB = 1024\n[BackupSet]\nName = b\n' \
    "$streams" > "$root/config/app_33.ini"
  export QX_PLATFORM_ROOT="$root"
  eval "$("$bin/qxscan" -a 2:33 -n $((streams * 2)) "$tree")"
  local start end status=0
  start=$(now)
  "$bin/merrow" -parent 1 -a 2:33 -j "$job" -t 1 -numstreams "$streams" -numcol "$numcol" -maxcolnum "$maxcolnum" \
    -c "$count" &
  local parent=$!
  sample_memory "$parent" "$work/memory" &
  local sampler=$!
  wait "$parent" || status=$?
  end=$(now)
  wait "$sampler" || true
  [ "$status" -eq 0 ] || echo "job $job ended with status $status" >&2
  local log="$root/log/merrow.log" first last
  first=$(awk -F'\t' -v p="$parent" '$1 == p { print $2; exit }' "$log")
  last=$(awk -F'\t' -v p="$parent" '$1 != p && $8 ~ /^Let backupParent drain messages/ { t = $2 } END { print t }' "$log")
  local work_s
  work_s=$(awk -v a="$(log_ms "$first")" -v b="$(log_ms "$last")" 'BEGIN { printf "%.3f", (b - a) / 1000 }')
  local journal_s
  journal_s=$(awk -F'\t' 'NR == 1 { f = $1 } { l = $1 } END { print l - f }' "$root/jobs/$job/journal")
  local stats
  stats=$(awk -F'\t' '$8 ~ /^STATISTICS:/ { split($8, w, " "); print w[2], w[4] }' "$log" | tail -n 1)
  local parent_kib workers
  parent_kib=$(awk -v p="$parent" '$1 == p { print $2 }' "$work/memory")
  workers=$(awk -v p="$parent" '$1 != p { printf "%s%d", sep, $2; sep = "," }' "$work/memory")
  echo "$work_s $journal_s $(seconds "$start" "$end") ${stats:-0 0} ${parent_kib:-0} ${workers:-none}"
  rm -rf "$root"
}

timed() {
  local start
  start=$(now)
  "$@"
  seconds "$start" "$(now)"
}

make_trees
declare -A result baseline
printf '\n%-7s %7s %9s %9s %9s %9s %10s %9s %9s  %s\n' tree streams work_s journal_s process_s items/s MB/s \
  parent_MiB workers_MiB ""
for tree in ${BENCH_TREES:-small large sparse}; do
  find "$trees/$tree" -type f -exec cat {} + > /dev/null  # into the page cache
  rm -f "$work/out.tar" "$work/out.cat"
  if [ "$tree" = sparse ]; then
    baseline[$tree.tar]=$(timed tar --sparse -cf "$work/out.tar" -C "$trees/$tree" .)
  else
    baseline[$tree.tar]=$(timed tar -cf "$work/out.tar" -C "$trees/$tree" .)
  fi
  rm -f "$work/out.tar"
  if [ "$tree" = large ]; then
    baseline[$tree.cat]=$(timed sh -c "cat '$trees/$tree'/* > '$work/out.cat'")
    rm -f "$work/out.cat"
  fi
  for streams in 1 4; do
    read -r work_s journal_s process_s items bytes parent_kib workers <<< "$(run_job "$trees/$tree" "$streams")"
    result[$tree.$streams]=$work_s
    awk -v t="$tree" -v s="$streams" -v w="$work_s" -v j="$journal_s" -v p="$process_s" -v i="$items" -v b="$bytes" \
      -v pk="$parent_kib" -v wk="$workers" 'BEGIN {
        n = split(wk, k, ","); list = ""
        for (x = 1; x <= n; x++) list = list (x > 1 ? "," : "") sprintf("%.1f", k[x] / 1024)
        printf "%-7s %7d %9.3f %9d %9.3f %9.0f %10.1f %9.1f  %s\n", t, s, w, j, p, i / w, b / 1e6 / w, pk / 1024, list
      }'
  done
  echo "        tar ${baseline[$tree.tar]} s${baseline[$tree.cat]:+, cat ${baseline[$tree.cat]} s}"
done

echo
ratio() { awk -v a="${result[$1]:-}" -v b="${baseline[$2]:-}" -v f="$3" -v t="$4" -v swap="${5:-}" 'BEGIN {
  if (a == "" || b == "") exit
  printf "%-32s %5.2f  (target %s)\n", t, swap ? b / a : a / b, f }'; }
ratio large.1 large.tar "<= 1.2" "large, 1 stream / tar"
ratio large.4 large.cat "<= 1.5" "large, 4 streams / cat"
ratio small.4 small.tar ">= 2" "tar / small, 4 streams" swap
ratio sparse.1 sparse.tar "<= 1" "sparse, 1 stream / tar --sparse"
ratio sparse.4 sparse.tar "<= 1" "sparse, 4 streams / tar --sparse"
