# Peak resident memory of a job's processes, for the benchmarks (sourced).
#
# sample_memory PID FILE [SECONDS]
#   Samples, every SECONDS (default 0.02) until PID has ended, the peak
#   resident memory (VmHWM, KiB) of PID and of every process below it, and
#   writes one "pid kib role" line per merrow process seen into FILE: role
#   "parent" for merrow -parent, "stream" for merrow -child. Other processes
#   (a wrapper such as /usr/bin/time, pg_dump) are left out. A process is
#   judged by its arguments at each look, so a fork seen before its exec
#   counts only from its exec on, and only when it runs merrow. The loop
#   starts no program (shell built-ins only), so that even a busy machine
#   gets a look every few tens of milliseconds.
sample_memory() {
  local top=$1 file=$2 every=${3:-0.02}
  local -A peak=() role=()
  local -a queue argv kids
  local pid kind kib state key value rest children tick
  # A pipe nobody writes: reading it with a timeout is a sleep in the shell.
  exec {tick}<> <(:)
  for (( ; ; )); do
    state=""
    while read -r key value rest; do
      [ "$key" = State: ] && state=$value
    done 2> /dev/null < "/proc/$top/status"
    [ -n "$state" ] && [ "$state" != Z ] || break
    queue=("$top")
    while [ ${#queue[@]} -gt 0 ]; do
      pid=${queue[0]}
      queue=("${queue[@]:1}")
      for children in /proc/"$pid"/task/*/children; do
        kids=()
        read -r -a kids 2> /dev/null < "$children" || true
        queue+=("${kids[@]}")
      done
      argv=()
      mapfile -d '' -t argv 2> /dev/null < "/proc/$pid/cmdline" || continue
      # An ended process (a zombie) shows no arguments: it keeps its peak.
      [ ${#argv[@]} -gt 0 ] || continue
      kind=""
      if [ "${argv[0]##*/}" = merrow ]; then
        case " ${argv[*]} " in
          *" -parent "*) kind=parent ;;
          *" -child "*) kind=stream ;;
        esac
      fi
      if [ -z "$kind" ]; then
        # Not merrow (any more): a fork of merrow that ran another program.
        unset "peak[$pid]" "role[$pid]"
        continue
      fi
      kib=""
      while read -r key value rest; do
        [ "$key" = VmHWM: ] && kib=$value
      done 2> /dev/null < "/proc/$pid/status"
      [ -n "$kib" ] || continue
      if [ "${role[$pid]:-}" != "$kind" ]; then
        role[$pid]=$kind
        peak[$pid]=0
      fi
      [ "$kib" -le "${peak[$pid]}" ] || peak[$pid]=$kib
    done
    read -r -t "$every" -u "$tick" || true
  done
  exec {tick}<&-
  : > "$file"
  for pid in "${!peak[@]}"; do echo "$pid ${peak[$pid]} ${role[$pid]}" >> "$file"; done
}

# memory_of ROLE FILE: the largest peak (KiB) of a process of ROLE in a file
# that sample_memory wrote; 0 when none was seen.
memory_of() { awk -v r="$1" '$3 == r && $2 > m { m = $2 } END { print m + 0 }' "$2"; }
