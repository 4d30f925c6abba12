#!/bin/bash
# The relay's own cost for one transfer, two server builds side by side:
# each run starts one tolvek-server, moves SOURCE through it with the same
# tolvek-cli (send and receive, from CLI_DIR), and reads the server's CPU
# time and context switches from /proc just before it is stopped. Runs
# alternate A B A B ... so that both builds see the same machine.
#   bench/relay_threads.sh CLI_DIR SERVER_A SERVER_B SOURCE RUNS [SERVER ARGS...]
# Prints one line per run: build, wall s, server CPU s, voluntary and
# involuntary context switches; then the medians per build.
set -euo pipefail
cli=$1 a=$2 b=$3 src=$4 runs=$5
shift 5
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
tick=$(getconf CLK_TCK)

one() {  # server binary -> "wall cpu vol invol"
  local server=$1 fifo sfifo srv snd base link t0 t1 stat st
  shift
  fifo=$(mktemp -u) && mkfifo "$fifo"
  sfifo=$(mktemp -u) && mkfifo "$sfifo"
  "$server" -listen 127.0.0.1:0 "$@" > "$fifo" 2>/dev/null & srv=$!
  exec 3< "$fifo"; read -r base <&3
  t0=$(date +%s.%N)
  "$cli/tolvek-cli" send -server "$base" -receivers 1 -quiet "$src" > "$sfifo" 2>/dev/null & snd=$!
  exec 4< "$sfifo"; read -r link <&4
  rm -rf "$out/r" && mkdir -p "$out/r"
  "$cli/tolvek-cli" receive -o "$out/r" -yes -quiet "$link" > /dev/null 2>&1
  wait $snd
  t1=$(date +%s.%N)
  read -r -a stat < "/proc/$srv/stat"
  # Threads' switches: the status file of the process counts only its first
  # thread, so add up every task's.
  st=$(cat /proc/$srv/task/*/status | awk '/^voluntary_ctxt_switches/{v+=$2} /^nonvoluntary_ctxt_switches/{n+=$2} END{print v, n}')
  kill $srv; wait $srv 2>/dev/null || true
  exec 3<&- 4<&-
  rm -f "$fifo" "$sfifo"
  echo "$t0 $t1 ${stat[13]} ${stat[14]} $st" |
    awk -v tick="$tick" '{printf "%.3f %.3f %d %d\n", $2 - $1, ($3 + $4) / tick, $5, $6}'
}

for ((i = 0; i < runs; i++)); do
  for which in A B; do
    server=$a
    [ $which = B ] && server=$b
    echo "$which $(one "$server" "$@")"
  done
done | tee "$out/runs"
for which in A B; do
  grep "^$which " "$out/runs" | awk -v w=$which '
    { wall[NR] = $2; cpu[NR] = $3; vol[NR] = $4; inv[NR] = $5 }
    function med(a, n,   i, j, t) {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END { printf "median %s: wall %.3f s, server CPU %.3f s, switches %d voluntary %d involuntary\n", w, med(wall, NR), med(cpu, NR), med(vol, NR), med(inv, NR) }'
done
