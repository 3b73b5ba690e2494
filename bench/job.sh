#!/usr/bin/env bash
# Whole jobs through the host program against a peer program doing the same
# work on the same data, in paired runs.
#
#   bash bench/job.sh [WORK_DIR] [SCALE]    (or SCALE=N in the environment)
#
# WORK_DIR (default /tmp/merrow-bench) holds the trees, the peers' output and
# the platform roots of the jobs: keep it on the disk being measured. It is
# emptied at the end (KEEP=1 keeps the trees for the next run). SCALE
# (default 1) divides the size of every tree and of the database, for a
# quick run; the figures of a full run are those with SCALE 1.
#
# Environment:
#   PAIRS        paired runs per row (default 3, at least 1)
#   BENCH_ROWS   rows to run (default "small large sparse system deep pgdump
#                pgfs")
#   SYSTEM_TREE  the mixed system tree (default /usr/share; /usr/share/doc
#                when SCALE is above 1)
#   PG_BIN_DIR   PostgreSQL programs (default /usr/lib/postgresql/15/bin)
#   BUILD_DIR    the build holding bin/merrow and bin/qxscan (default build/);
#                nothing is built here
#   LOG_LEVEL    the log level of the jobs (default: the one scripts/run sets)
#
# Rows and their peers (warm caches: every tree is read once first):
#   small   100,000 files of 1 KiB in 100 folders   tar -cf - | cat
#   large   20 files of 100 MiB                     tar -cf - | cat (1 stream),
#                                                   cat files > file (4, 8)
#   sparse  10 files of 1 GiB with 16 MiB of data   tar --sparse -cf - | cat
#   system  the mixed system tree                   tar -cf - | cat
#   deep    a chain of 4,096 folders, one file of   tar -cf - | cat
#           2 bytes in each (paths of 43 KiB)
#   pgdump  the dump job of a pgbench database      pg_dump -Fc
#           (scale 50)
#   pgfs    the file-system data job of that        pg_basebackup -D DIR -X none
#           cluster, 2 streams
# File-system trees run with 1, 4 and 8 streams, the deep chain with 1 (its
# times are those of the scan and the job together). Every job runs at the log
# level scripts/run sets, or at LOG_LEVEL. A pair is one peer run and one job run (peer
# first; for the PostgreSQL rows the order alternates from pair to pair);
# a row reports the medians of its peer, work and process times, and the
# median of its per-pair ratios of process time to peer time:
#   process  the whole run of the merrow parent process, from its start to
#            its exit
#   work     from the parent's first log record to the last worker's end of
#            work (its final status sent)
# The "8 / 4 streams" rows compare the process times of the 8- and 4-stream
# jobs of a tree, pair by pair. Peak resident memory of the parent and of the
# largest worker is sampled in the last pair of each row.
set -euo pipefail
# --help (or -h) prints the usage and this description, and does nothing else.
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  echo "usage: bash bench/job.sh [WORK_DIR] [SCALE]"
  while IFS= read -r line; do
    case $line in '#!'*) ;; '#'*) line=${line#\#}; echo "${line# }" ;; *) break ;; esac
  done < "$0"
  exit 0
fi
here=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$here/build}"
bin="$build/bin"
work="${1:-/tmp/merrow-bench}"
scale="${2:-${SCALE:-1}}"
pairs="${PAIRS:-3}"
rows="${BENCH_ROWS:-small large sparse system deep pgdump pgfs}"
pgbin="${PG_BIN_DIR:-/usr/lib/postgresql/15/bin}"
for program in merrow qxscan; do
  [ -x "$bin/$program" ] || { echo "bench/job.sh: $bin/$program is missing; build first: cmake --build $build" >&2; exit 2; }
done
[[ "$scale" =~ ^[1-9][0-9]*$ ]] || { echo "bench/job.sh: SCALE must be a whole number of at least 1" >&2; exit 2; }
[[ "$pairs" =~ ^[1-9][0-9]*$ ]] || { echo "bench/job.sh: PAIRS must be a whole number of at least 1" >&2; exit 2; }
# The level scripts/run writes into a new root.
level=$(sed -n 's/.*LogLevel = \([0-9]*\).*/\1/p' "$here/scripts/run" | head -n 1)
level="${LOG_LEVEL:-${level:-2}}"
[[ "$level" =~ ^[0-9]+$ ]] || { echo "bench/job.sh: LOG_LEVEL must be a whole number" >&2; exit 2; }
if [ -z "${SYSTEM_TREE:-}" ]; then
  SYSTEM_TREE=/usr/share
  [ "$scale" -gt 1 ] && SYSTEM_TREE=/usr/share/doc
fi

mkdir -p "$work"
work=$(cd "$work" && pwd -P)
trees="$work/trees"
out="$work/out"
results="$work/results"
pg="$work/pg"
pg_port=""
pg_failed=0
as_server() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
cleanup() {
  if [ -n "$pg_port" ]; then as_server "$pgbin/pg_ctl" -D "$pg/data" -m immediate stop > /dev/null 2>&1 || true; fi
  rm -rf "$out" "$work/root" "$pg" "$results"
  if [ "${KEEP:-0}" != 1 ]; then rm -rf "$trees"; rmdir "$work" 2> /dev/null || true; fi
}
trap cleanup EXIT
rm -rf "$out" "$work/root" "$results"
mkdir -p "$trees" "$out" "$results"

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
# Milliseconds since the epoch of a log record's time field.
log_ms() { date -d "$1" +%s%3N; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit; print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# ---- Trees ----

small_files=$((100000 / scale)); large_files=$((20 / scale)); sparse_files=$((10 / scale))
deep_levels=$((4096 / scale))
[ "$large_files" -ge 1 ] || large_files=1
[ "$sparse_files" -ge 1 ] || sparse_files=1

make_tree() {
  local tree=$1 at="$trees/$1"
  [ -d "$at" ] && return 0
  rm -rf "$at.tmp"
  mkdir -p "$at.tmp"
  case "$tree" in
    small)
      echo "making $small_files files of 1 KiB in 100 folders" >&2
      local per=$(( (small_files + 99) / 100 ))
      for d in $(seq -w 0 99); do
        mkdir -p "$at.tmp/dir$d"
        head -c $((per * 1024)) /dev/urandom > "$at.tmp/blob"
        (cd "$at.tmp/dir$d" && split -b 1024 -d -a 5 ../blob f)
      done
      rm -f "$at.tmp/blob"
      ;;
    large)
      echo "making $large_files files of 100 MiB" >&2
      for i in $(seq 1 "$large_files"); do head -c $((100 << 20)) /dev/urandom > "$at.tmp/file$i"; done
      ;;
    sparse)
      echo "making $sparse_files sparse files of 1 GiB with 16 MiB of data" >&2
      for i in $(seq 1 "$sparse_files"); do
        local f="$at.tmp/file$i"
        truncate -s 1G "$f"
        # Four pieces of 4 MiB spread over the file.
        for mib in 0 300 600 1020; do dd if=/dev/urandom of="$f" bs=1M seek="$mib" count=4 conv=notrunc status=none; done
      done
      ;;
    deep)
      echo "making a chain of $deep_levels folders" >&2
      # Made one level at a time relative to the last (the paths pass the
      # system's path limit, and a shell's cd would resolve them all).
      perl -e 'chdir $ARGV[0] or die; for (1 .. $ARGV[1]) { open(my $f, ">", "f") or die; print $f "x\n"; close $f;
        mkdir "level-$_" or die; chdir "level-$_" or die }' "$at.tmp" "$deep_levels"
      ;;
  esac
  mv "$at.tmp" "$at"
}

tree_path() { if [ "$1" = system ]; then echo "$SYSTEM_TREE"; else echo "$trees/$1"; fi; }

# ---- Peak resident memory of the parent and its streams (sample_memory) ----
. "$here/bench/memory.sh"

# ---- Peers: each prints its wall time in seconds ----

run_peer() {
  local peer=$1 tree=$2 start end
  rm -rf "$out/peer"
  start=$(now)
  case "$peer" in
    tar) tar -cf - -C "$tree" . | cat > "$out/peer" ;;
    tar-sparse) tar --sparse -cf - -C "$tree" . | cat > "$out/peer" ;;
    cat) cat "$tree"/* > "$out/peer" ;;
    pg_dump) "$pgbin/pg_dump" -Fc -h 127.0.0.1 -p "$pg_port" -U qxadmin -f "$out/peer" bench ;;
    pg_basebackup) "$pgbin/pg_basebackup" -D "$out/peer" -X none -h 127.0.0.1 -p "$pg_port" -U qxadmin ;;
  esac
  end=$(now)
  rm -rf "$out/peer"
  seconds "$start" "$end"
}

# ---- Jobs ----

# A fresh platform root for one job: $root.
new_root() {
  root="$work/root"
  rm -rf "$root"
  (umask 077 && mkdir -p "$root/config")
  export QX_PLATFORM_ROOT="$root"
}

# Runs merrow with the given arguments; prints "process work parentKiB
# workerKiB" (memory 0 unless $sample is 1).
timed_merrow() {
  local sample=$1; shift
  local root=$QX_PLATFORM_ROOT start end status=0 sampler=""
  start=$(now)
  "$bin/merrow" "$@" > "$out/merrow.out" 2>&1 &
  local parent=$!
  if [ "$sample" = 1 ]; then
    sample_memory "$parent" "$out/memory" &
    sampler=$!
  fi
  wait "$parent" || status=$?
  end=$(now)
  [ -z "$sampler" ] || wait "$sampler" || true
  local log="$root/log/merrow.log" first last work_s=0
  if [ "$status" -ne 0 ]; then
    echo "merrow $* ended with status $status; its last errors:" >&2
    awk -F'\t' '$5 == -1 { print "  " $8 }' "$log" 2> /dev/null | tail -n 5 >&2 || true
  fi
  first=$(awk -F'\t' -v p="$parent" '$1 == p { print $2; exit }' "$log" 2> /dev/null || true)
  last=$(awk -F'\t' -v p="$parent" '$1 != p && $8 ~ /^Let backupParent drain messages/ { t = $2 } END { print t }' \
    "$log" 2> /dev/null || true)
  if [ -n "$first" ] && [ -n "$last" ]; then
    work_s=$(awk -v a="$(log_ms "$first")" -v b="$(log_ms "$last")" 'BEGIN { printf "%.3f", (b - a) / 1000 }')
  fi
  local parent_kib=0 worker_kib=0
  if [ "$sample" = 1 ] && [ -s "$out/memory" ]; then
    parent_kib=$(memory_of parent "$out/memory")
    worker_kib=$(memory_of stream "$out/memory")
  fi
  echo "$(seconds "$start" "$end") $work_s ${parent_kib:-0} ${worker_kib:-0}"
}

# A file-system job of `tree` with `streams` streams. With `with_scan` 1 the
# process and work times include the scan's.
run_fs_job() {
  local tree=$1 streams=$2 with_scan=$3 sample=$4 root job=$((RANDOM + 1))
  new_root
  printf '[Platform]\nClientName = bench\nClientId = 12\nManagementHost = localhost\nLogLevel = %d\n' "$level" \
    > "$root/platform.ini"
  printf '[Application]\nHivemarkId = 2\nAppType = 29\n[Subclient]\nName = default\nDataBackupStreams = %d\nReadBufferSizeInKB = 1024\n[BackupSet]\nName = b\n' \
    "$streams" > "$root/config/app_33.ini"
  local count numcol maxcolnum collectdir folders scan_start scan_s=0
  scan_start=$(now)
  eval "$("$bin/qxscan" -a 2:33 -t 1 -n $((streams * 2)) "$tree")"
  [ "$with_scan" = 1 ] && scan_s=$(seconds "$scan_start" "$(now)")
  timed_merrow "$sample" -parent 1 -a 2:33 -j "$job" -t 1 -numstreams "$streams" -numcol "$numcol" \
    -maxcolnum "$maxcolnum" -c "$count" | awk -v s="$scan_s" '{ printf "%.3f %.3f %s %s\n", $1 + s, $2 + s, $3, $4 }'
  rm -rf "$root"
}

pg_instance() {
  local root=$1 extra=$2
  printf '[Platform]\nClientName = pghost\nClientId = 42\nManagementHost = localhost\nLogLevel = %d\n' "$level" \
    > "$root/platform.ini"
  printf '[Instance]\nName = pg1\nSaUser = qxadmin\nPort = 127.0.0.1:%s\nConfigFile = postgres\nBinaryDirectory = %s\nLibraryDirectory = /usr/lib\nPostgreSQLVersion = %s\nWALArchiveDir = %s\n%s' \
    "$pg_port" "$pgbin" "$pg_version" "$pg/walarchive" "$extra" > "$root/config/instance_7.ini"
}

# The dump job of the database "bench", one stream.
run_pgdump_job() {
  local sample=$1 root job=$(( (RANDOM % 30000) + 1 ))
  new_root
  pg_instance "$root" ""
  printf '[Application]\nHivemarkId = 2\nAppType = 125\nInstanceId = 7\n[Subclient]\nGUID = 5f0c1a2e-bench\nDataBackupStreams = 1\n[BackupSet]\nName = defaultBackupSet\n' \
    > "$root/config/app_9.ini"
  local jobdir="$root/JobResults/QX_JobResults/2/9" sizes="$root/jobresults/PostgreSQL/2/$job"
  mkdir -p "$jobdir" "$sizes"
  printf '/\nbench\n' > "$jobdir/CollectTot1.qxf"
  printf '/\nbench\n' > "$jobdir/CollectTot.qxfPostgreSql"
  echo "bench $pg_size" > "$sizes/PGDBSize.qxf"
  timed_merrow "$sample" -a 2:9 -j "$job" -t 1 -parent 1 -numstreams 1 -numcol 1 -maxcolnum 1 -d ward1 \
    -jt "$job:0:0:0"
  rm -rf "$root"
}

# The file-system data job of the cluster, two streams.
run_pgfs_job() {
  local sample=$1 root job=$(( (RANDOM % 30000) + 1 ))
  new_root
  pg_instance "$root" "ArchiveDelete = false
"
  printf '[Application]\nHivemarkId = 2\nAppType = 125\nInstanceId = 7\n[Subclient]\nGUID = 5f0c1a2e-bench\nFSSubclient = true\nDataBackupStreams = 2\n[BackupSet]\nName = defaultBackupSet\n' \
    > "$root/config/app_9.ini"
  timed_merrow "$sample" -parent 1 -a 2:9 -j "$job" -t 1 -numstreams 2 -d ward_1 -jt "$job:0:0:0"
  rm -rf "$root"
}

# ---- The PostgreSQL cluster: a throwaway server on a loopback port with a
# pgbench database ----

start_pg() {
  local pgbench_bin
  pgbench_bin=$(command -v pgbench || true)
  [ -x "$pgbin/pgbench" ] && pgbench_bin="$pgbin/pgbench"
  if [ ! -x "$pgbin/initdb" ] || [ ! -x "$pgbin/pg_dump" ] || [ -z "$pgbench_bin" ]; then
    echo "PostgreSQL rows skipped: no initdb, pg_dump or pgbench (PG_BIN_DIR=$pgbin; apt-get install postgresql-15)" >&2
    return 1
  fi
  if [ "$(id -u)" = 0 ] && ! id postgres > /dev/null 2>&1; then
    echo "PostgreSQL rows skipped: running as root, but there is no user postgres to run the server" >&2
    return 1
  fi
  rm -rf "$pg"
  mkdir -p "$pg/data" "$pg/walarchive"
  chmod 755 "$work" "$pg"
  [ "$(id -u)" = 0 ] && chown postgres "$pg" "$pg/data" "$pg/walarchive"
  as_server "$pgbin/initdb" -D "$pg/data" -U qxadmin --auth=trust -E UTF8 --locale=C > /dev/null
  cat >> "$pg/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$pg'
wal_level = replica
archive_mode = on
archive_command = 'cp %p $pg/walarchive/%f'
max_wal_senders = 4
EOF
  for candidate in $(shuf -i 20000-40000 -n 20); do
    if as_server "$pgbin/pg_ctl" -D "$pg/data" -l "$pg/server.log" -w -o "-p $candidate" start > /dev/null 2>&1; then
      pg_port=$candidate
      break
    fi
  done
  if [ -z "$pg_port" ]; then
    echo "PostgreSQL rows skipped: the server did not start" >&2
    cat "$pg/server.log" >&2 || true
    return 1
  fi
  local pgscale=$((50 / scale))
  [ "$pgscale" -ge 1 ] || pgscale=1
  echo "making a pgbench database of scale $pgscale" >&2
  "$pgbin/createdb" -h 127.0.0.1 -p "$pg_port" -U qxadmin bench
  "$pgbench_bin" -q -i -s "$pgscale" -h 127.0.0.1 -p "$pg_port" -U qxadmin bench > /dev/null 2>&1
  pg_version=$("$pgbin/psql" -X -At -h 127.0.0.1 -p "$pg_port" -U qxadmin -d postgres -c "show server_version")
  pg_size=$("$pgbin/psql" -X -At -h 127.0.0.1 -p "$pg_port" -U qxadmin -d postgres \
    -c "SELECT pg_database_size('bench')")
  "$pgbin/psql" -X -q -h 127.0.0.1 -p "$pg_port" -U qxadmin -d bench -c "CHECKPOINT" > /dev/null
}

# ---- One row: `pairs` pairs of peer and job runs. Writes
# "$results/<row>" with one "peer process work parentKiB workerKiB" line per
# pair ----

run_row() {
  local row=$1 peer=$2 peer_data=$3 alternate=$4; shift 4
  local file="$results/$row" i peer_s job sample
  : > "$file"
  for i in $(seq 1 "$pairs"); do
    sample=0
    [ "$i" -eq "$pairs" ] && sample=1
    if [ "$alternate" = 1 ] && [ $((i % 2)) -eq 0 ]; then
      job=$("$@" "$sample")
      peer_s=$(run_peer "$peer" "$peer_data")
    else
      peer_s=$(run_peer "$peer" "$peer_data")
      job=$("$@" "$sample")
    fi
    echo "$peer_s $job" >> "$file"
  done
}

# Prints a row of the table from "$results/<row>".
declare -a table
report_row() {
  local row=$1 peer=$2 target=$3 file="$results/$1"
  [ -s "$file" ] || return 0
  local peer_m process_m work_m ratio parent_mib worker_mib verdict=""
  peer_m=$(awk '{ print $1 }' "$file" | median)
  process_m=$(awk '{ print $2 }' "$file" | median)
  work_m=$(awk '{ print $3 }' "$file" | median)
  ratio=$(awk '$1 > 0 { print $2 / $1 }' "$file" | median)
  # "-": the process ended before the sampler saw it.
  parent_mib=$(tail -n 1 "$file" | awk '{ if ($4 > 0) printf "%.1f", $4 / 1024; else print "-" }')
  worker_mib=$(tail -n 1 "$file" | awk '{ if ($5 > 0) printf "%.1f", $5 / 1024; else print "-" }')
  if [ -n "$target" ] && [ -n "$ratio" ]; then
    verdict=$(awk -v r="$ratio" -v t="$target" 'BEGIN { print (r <= t) ? "met" : "MISSED" }')
  fi
  table+=("$(printf '%-10s %-15s %8.3f %9.3f %8.3f %7.2f %8s %7s %8s %8s' "$row" "$peer" "$peer_m" "$process_m" "$work_m" \
    "${ratio:-0}" "${target:+<= $target}" "$verdict" "$parent_mib" "$worker_mib")")
}

# 8 streams against 4 on one tree: the median of the per-pair ratios of
# their process times.
report_streams() {
  local tree=$1 four="$results/$1.4" eight="$results/$1.8"
  [ -s "$four" ] && [ -s "$eight" ] || return 0
  local ratio verdict
  ratio=$(paste -d ' ' "$eight" "$four" | awk '{ n = NF / 2; if ($(n + 2) > 0) print $2 / $(n + 2) }' | median)
  verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.0) ? "met" : "MISSED" }')
  table+=("$(printf '%-10s %-15s %8s %9s %8s %7.2f %8s %7s' "$tree" "8 / 4 streams" "" "" "" "$ratio" "<= 1.0" \
    "$verdict")")
}

echo "merrow jobs against peers: SCALE $scale, $pairs pairs per row, log level $level, $(nproc) cores, work in $work"
load_before=$(uptime | sed 's/.*load average: //')

for tree in $rows; do
  case "$tree" in
    small | large | sparse | system)
      [ "$tree" = system ] || make_tree "$tree"
      data=$(tree_path "$tree")
      [ -d "$data" ] || { echo "$tree: $data is not a directory; row skipped" >&2; continue; }
      find "$data" -type f -exec cat {} + > /dev/null 2>&1 || true  # into the page cache
      for streams in 1 4 8; do
        peer=tar
        [ "$tree" = sparse ] && peer=tar-sparse
        [ "$tree" = large ] && [ "$streams" -gt 1 ] && peer=cat
        echo "running $tree, $streams streams, against $peer" >&2
        run_row "$tree.$streams" "$peer" "$data" 0 run_fs_job "$data" "$streams" 0
      done
      ;;
    deep)
      make_tree deep
      data=$(tree_path deep)
      tar -cf - -C "$data" . | cat > /dev/null  # into the page cache
      echo "running the deep chain, 1 stream, scan and job against tar" >&2
      run_row deep.1 tar "$data" 0 run_fs_job "$data" 1 1
      ;;
    pgdump | pgfs)
      [ "$pg_failed" = 0 ] || continue
      if [ -z "$pg_port" ]; then start_pg || { pg_failed=1; continue; }; fi
      if [ "$tree" = pgdump ]; then
        echo "running the dump job against pg_dump -Fc" >&2
        run_row pgdump pg_dump "" 1 run_pgdump_job
      else
        echo "running the file-system data job against pg_basebackup" >&2
        run_row pgfs pg_basebackup "" 1 run_pgfs_job
      fi
      ;;
    *) echo "unknown row $tree" >&2 ;;
  esac
done
load_after=$(uptime | sed 's/.*load average: //')

target_of() {
  case "$1" in
    small.1) echo 1.5 ;;
    small.4) echo 0.5 ;;
    large.1) echo 1.0 ;;
    large.4) echo 1.5 ;;
    sparse.*) echo 1.0 ;;
    deep.1) echo 3.0 ;;
    pgdump) echo 1.15 ;;
    pgfs) echo 1.0 ;;
    *) echo "" ;;
  esac
}
peer_of() {
  case "$1" in
    sparse.*) echo "tar --sparse" ;;
    large.4 | large.8) echo "cat" ;;
    pgdump) echo "pg_dump -Fc" ;;
    pgfs) echo "pg_basebackup" ;;
    *) echo "tar | cat" ;;
  esac
}
for tree in small large sparse system; do
  for streams in 1 4 8; do report_row "$tree.$streams" "$(peer_of "$tree.$streams")" "$(target_of "$tree.$streams")"; done
  report_streams "$tree"
done
report_row deep.1 "$(peer_of deep.1)" "$(target_of deep.1)"
for row in pgdump pgfs; do report_row "$row" "$(peer_of "$row")" "$(target_of "$row")"; done

echo
printf '%-10s %-15s %8s %9s %8s %7s %8s %7s %8s %8s\n' row peer peer_s process_s work_s ratio target "" parent_MiB \
  worker_MiB
for line in "${table[@]}"; do echo "$line"; done
echo
echo "ratio: median over the pairs of (merrow process time / peer time); times are medians in seconds"
echo "load average (1, 5, 15 min): $load_before before, $load_after after; $(nproc) cores"
