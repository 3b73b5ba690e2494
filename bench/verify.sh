#!/usr/bin/env bash
# What qxdump --verify costs against the shape of the tree it compares: the
# files it opens on folder chains of two depths (the second twice the
# first), its peak memory on one file of each of a few sizes, and on a tree
# of many small files. Each tree is backed up once (scripts/run, which
# compares it as well); then qxdump --verify runs alone on it, under
# strace -c -f for the opens and /usr/bin/time for the memory.
#
#   bash bench/verify.sh [WORK_DIR]
#
# WORK_DIR (default /tmp/merrow-verify) holds the trees and the platform
# roots; it is removed at the end. The programs are those of
# $BUILD_DIR/bin (default build/bin); nothing is built here.
#
# Environment:
#   DEPTHS  the two depths of the chains (default "200 400")
#   SIZES   MiB of each single file (default "1 256 512")
#   FILES   files of 1 KiB in 100 folders for the last row (default 100000;
#           0 leaves it out)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin="${BUILD_DIR:-$here/build}/bin"
work="${1:-/tmp/merrow-verify}"
read -r -a depths <<< "${DEPTHS:-200 400}"
read -r -a sizes <<< "${SIZES:-1 256 512}"
files="${FILES:-100000}"
[ ${#depths[@]} = 2 ] || { echo "bench/verify.sh: DEPTHS must be two depths" >&2; exit 2; }
for n in "${depths[@]}" "${sizes[@]}" "$files"; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "bench/verify.sh: DEPTHS, SIZES and FILES must be whole numbers" >&2; exit 2; }
done
for program in merrow qxscan qxdump; do
  [ -x "$bin/$program" ] || { echo "bench/verify.sh: $bin/$program is missing; build first" >&2; exit 2; }
done
for program in strace /usr/bin/time; do
  command -v "$program" > /dev/null || { echo "bench/verify.sh: $program is missing (apt-get install ${program##*/})" >&2; exit 2; }
done

mkdir -p "$work"
work=$(cd "$work" && pwd -P)
trap 'rm -rf "$work"' EXIT
load() { uptime | sed 's/.*load average: //'; }

# NAME: backs trees/NAME up as job 1 of roots/NAME.
backUp() {
  QX_PLATFORM_ROOT="$work/roots/$1" MERROW_BIN_DIR="$bin" bash "$here/scripts/run" "$work/trees/$1" 1 \
    > "$work/run-$1.log" 2>&1 ||
    { tail -n 20 "$work/run-$1.log" >&2; echo "bench/verify.sh: the backup of trees/$1 failed" >&2; exit 1; }
}
verify() { QX_PLATFORM_ROOT="$work/roots/$1" "$bin/qxdump" --verify 1 "$work/trees/$1" > /dev/null; }
opens() {  # NAME: the open calls of one comparison
  strace -c -f -e trace=open,openat,openat2 -o "$work/strace.txt" \
    env QX_PLATFORM_ROOT="$work/roots/$1" "$bin/qxdump" --verify 1 "$work/trees/$1" > /dev/null
  awk '$NF == "total" { print $(NF - 2) }' "$work/strace.txt"
}
peak() {  # NAME: the peak memory of one comparison, in KiB
  /usr/bin/time -f %M -o "$work/rss" env QX_PLATFORM_ROOT="$work/roots/$1" "$bin/qxdump" --verify 1 \
    "$work/trees/$1" > /dev/null
  cat "$work/rss"
}

mkdir -p "$work/trees" "$work/roots"
echo "== folder chains (load: $(load))"
counts=()
for depth in "${depths[@]}"; do
  name=chain$depth
  path="$work/trees/$name"
  for ((d = 0; d < depth; d++)); do path+=/d; done
  mkdir -p "$path"
  echo bottom > "$path/file"
  backUp "$name"
  verify "$name"
  counts+=("$(opens "$name")")
  echo "  depth $depth: ${counts[-1]} opens"
done
echo "  ratio of the opens, depth ${depths[1]} / depth ${depths[0]}: $(awk -v a="${counts[1]}" -v b="${counts[0]}" 'BEGIN { printf "%.2f", a / b }')"

echo "== one file (load: $(load))"
for size in "${sizes[@]}"; do
  name=file$size
  mkdir -p "$work/trees/$name"
  head -c $((size << 20)) /dev/urandom > "$work/trees/$name/file"
  backUp "$name"
  echo "  $size MiB: peak $(awk '{ printf "%.1f", $1 / 1024 }' <<< "$(peak "$name")") MiB"
  rm -rf "$work/trees/$name" "$work/roots/$name"
done

if [ "$files" != 0 ]; then
  echo "== $files files of 1 KiB in 100 folders (load: $(load))"
  mkdir -p "$work/trees/many"
  for ((d = 0; d < 100; d++)); do
    mkdir "$work/trees/many/d$d"
    head -c $(((files + 99) / 100 * 1024)) /dev/urandom | (cd "$work/trees/many/d$d" && split -b 1024 -a 6 - f)
  done
  mkdir -p "$work/trees/few/d0"
  head -c 1024 /dev/urandom > "$work/trees/few/d0/f"
  backUp many
  backUp few
  many=$(peak many)
  few=$(peak few)
  count=$(find "$work/trees/many" | wc -l)
  echo "  peak $(awk -v k="$many" 'BEGIN { printf "%.1f", k / 1024 }') MiB for $count items, $(awk -v k="$few" 'BEGIN { printf "%.1f", k / 1024 }') MiB for 3; $(awk -v a="$many" -v b="$few" -v n="$count" 'BEGIN { printf "%.0f", (a - b) * 1024 / (n - 3) }') bytes per added item"
fi
