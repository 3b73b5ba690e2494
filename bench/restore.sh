#!/usr/bin/env bash
# The restore against tar -xf of the same tree from a tar file: the tree is
# backed up once (scripts/run), put in a tar file once, then each is
# extracted into a new folder, in pairs, one after the other (they take
# turns going first; the writeback of one is flushed before the next
# starts). Prints the seconds of each, the median of the per-pair ratios
# restore / tar, and the system calls per restored file of each under
# strace -c -f.
#
#   bash bench/restore.sh [WORK_DIR]
#
# WORK_DIR (default /tmp/merrow-restore) holds the tree, the platform root,
# the tar file and the folders extracted into; it is emptied at the end
# (KEEP=1 keeps the tree). The programs are those of $BUILD_DIR/bin (default
# build/bin); nothing is built here.
#
# Environment:
#   FILES  files of 1 KiB in 100 folders (default 100000)
#   BIG    MiB of the one large file (default 2048)
#   PAIRS  paired runs (default 3)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin="${BUILD_DIR:-$here/build}/bin"
work="${1:-/tmp/merrow-restore}"
files="${FILES:-100000}"
big="${BIG:-2048}"
pairs="${PAIRS:-3}"
for n in "$files" "$big" "$pairs"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "bench/restore.sh: FILES, BIG and PAIRS must be whole numbers of at least 1" >&2; exit 2; }
done
for program in merrow qxscan qxdump qxrestore; do
  [ -x "$bin/$program" ] || { echo "bench/restore.sh: $bin/$program is missing; build first" >&2; exit 2; }
done
for program in strace tar; do
  command -v "$program" > /dev/null || { echo "bench/restore.sh: $program is missing (apt-get install $program)" >&2; exit 2; }
done

mkdir -p "$work"
work=$(cd "$work" && pwd -P)
tree="$work/tree"
root="$work/root"
cleanup() {
  rm -rf "$work/root" "$work/out" "$work/tree.tar" "$work/strace.txt"
  if [ "${KEEP:-0}" != 1 ]; then rm -rf "$tree" "$work"/.complete-*; rmdir "$work" 2> /dev/null || true; fi
}
trap cleanup EXIT
rm -rf "$root" "$work/out"
mkdir -p "$work/out"

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit; print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

if [ ! -f "$work/.complete-$files-$big" ] || [ ! -d "$tree" ]; then
  echo "== making $files files of 1 KiB in 100 folders and one of $big MiB in $tree"
  rm -rf "$tree"
  mkdir -p "$tree"
  head -c 1024 /dev/urandom > "$work/one"
  for ((d = 0; d < 100; d++)); do
    mkdir "$tree/d$d"
    for ((f = d; f < files; f += 100)); do cp "$work/one" "$tree/d$d/f$f"; done
  done
  rm -f "$work/one"
  head -c $((16 << 20)) /dev/urandom > "$work/piece"
  for ((i = 0; i < big; i += 16)); do cat "$work/piece"; done | head -c $((big << 20)) > "$tree/big"
  rm -f "$work/piece"
  rm -f "$work"/.complete-*
  touch "$work/.complete-$files-$big"
fi
count=$(find "$tree" -type f | wc -l)

echo "== backing the tree up (scripts/run)"
QX_PLATFORM_ROOT="$root" MERROW_BIN_DIR="$bin" bash "$here/scripts/run" "$tree" 1 > "$work/out/run.log" 2>&1 ||
  { tail -n 20 "$work/out/run.log" >&2; echo "bench/restore.sh: the backup failed" >&2; exit 1; }
echo "== putting the tree in a tar file"
tar -cf "$work/tree.tar" -C / "${tree#/}"

restore() { QX_PLATFORM_ROOT="$root" "$bin/qxrestore" --job 1 "$1" > /dev/null; }
untar() { mkdir "$1" && tar -xf "$work/tree.tar" -C "$1"; }
timed() {  # NAME DIR: seconds of one extraction into DIR, made anew
  local start end
  rm -rf "$2"
  sync
  start=$(date +%s.%N)
  "$1" "$2"
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

echo "== $pairs pairs, $count files each (load: $(uptime | sed 's/.*load average: //'))"
ratios=()
ours=()
theirs=()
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

calls() {  # NAME DIR: system calls per file of one extraction under strace
  rm -rf "$2"
  strace -c -f -o "$work/strace.txt" bash -c "$(declare -f "$1"); root=$root bin=$bin work=$work $1 $2"
  awk -v n="$count" '$NF == "total" { printf "%.1f", $4 / n }' "$work/strace.txt"
}
printf '== system calls per restored file: qxrestore %s, tar -xf %s (load: %s)\n' \
  "$(calls restore "$work/out/r")" "$(calls untar "$work/out/t")" "$(uptime | sed 's/.*load average: //')"
