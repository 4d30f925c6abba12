#!/usr/bin/env bash
# Load on tolvek-server over loopback, bounded in count and time:
#   1. idle control connections held at once (default 2,000), and the
#      server's resident memory with them;
#   2. relay pairs moving data at the same time (default 50 x 64 MiB), every
#      byte checked, with the server's peak resident memory;
#   3. one relay pair's throughput with 262,173-byte messages against a plain
#      two-hop TCP forward of the same bytes through socat (-b 131072), in the
#      same run; the ratio of the two;
#   4. hostile cases against a server with its default limits: an honest
#      user's transfer (HONEST_BYTES from 127.0.0.1, timed) with no attack
#      and while each attack runs from addresses of one /24 of its own, and
#      the server's peak resident memory in each case, in one table:
#      share creations from 50 addresses of one prefix, connections held
#      from one prefix, signal floods towards 20 senders that never read,
#      and standard error a pipe that nobody reads (with the create flood's
#      refusals as log lines).
#
# Usage: bench/server_load.sh          (builds into build-bench/ first)
#   BUILD=dir SKIP_BUILD=1 bench/server_load.sh   uses binaries already in dir
#   IDLE_CONNS, PAIRS, PAIR_BYTES, SINGLE_BYTES, ROUNDS, HONEST_BYTES,
#   ATTACK_SECONDS change the sizes; ONLY=4 runs the hostile cases alone.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build-bench}
IDLE_CONNS=${IDLE_CONNS:-2000}
PAIRS=${PAIRS:-50}
PAIR_BYTES=${PAIR_BYTES:-$((64 << 20))}
SINGLE_BYTES=${SINGLE_BYTES:-$((1 << 30))}
ROUNDS=${ROUNDS:-3}
HONEST_BYTES=${HONEST_BYTES:-$((256 << 20))}
ATTACK_SECONDS=${ATTACK_SECONDS:-8}
ONLY=${ONLY:-1,2,3,4}
MSG=262173

if [ -z "${SKIP_BUILD:-}" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVEK_TESTS=OFF > /dev/null
  cmake --build "$BUILD" --target tolvek-server tolvek_server_load
fi
server_bin=$BUILD/tolvek-server
load_bin=$BUILD/tolvek_server_load
command -v socat > /dev/null || { echo "server_load: socat is missing (scripts/install.sh)"; exit 1; }

work=$(mktemp -d)
server_pid=""
socat_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2> /dev/null || true
  [ -n "$socat_pid" ] && kill "$socat_pid" 2> /dev/null || true
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

start_server() {  # extra options...
  rm -f "$work/out"
  mkfifo "$work/out"
  "$server_bin" -listen 127.0.0.1:0 -max-conns-per-addr 10000 -max-conns-per-prefix 10000 -creates-per-minute 1000000 \
    -creates-per-minute-per-prefix 1000000 -max-pending-per-addr 100000 -max-pending-per-prefix 100000 "$@" \
    > "$work/out" 2> "$work/server.log" &
  server_pid=$!
  read -r base < "$work/out"
  cat "$work/out" > /dev/null &
}
stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}

runs() { case ",$ONLY," in *",$1,"*) return 0 ;; esac; return 1; }

if runs 1; then
echo "== $IDLE_CONNS idle control connections"
start_server
rss_before=$(rss_kib "$server_pid")
"$load_bin" idle -base "$base" -conns "$IDLE_CONNS" -hold 4 > "$work/idle.out" &
load_pid=$!
while ! grep -q '^idle joined' "$work/idle.out" 2> /dev/null; do
  kill -0 "$load_pid" 2> /dev/null || { cat "$work/idle.out"; echo "server_load: idle run failed"; exit 1; }
  sleep 0.1
done
sleep 1
rss_idle=$(rss_kib "$server_pid")
conns=$(curl -s "$base/metrics" | awk '/^tolvek_control_connections / {print $2}')
wait "$load_pid"
cat "$work/idle.out"
echo "server RSS: ${rss_before} KiB at start, ${rss_idle} KiB with ${conns} control connections" \
     "($(( (rss_idle - rss_before) * 1024 / (conns > 0 ? conns : 1) )) bytes each)"
stop_server
fi

if runs 2; then
echo "== $PAIRS relay pairs, $PAIR_BYTES bytes each, at the same time"
start_server
"$load_bin" pairs -base "$base" -pairs "$PAIRS" -bytes "$PAIR_BYTES" -msg "$MSG" | tee "$work/pairs.out"
bytes_relayed=$(curl -s "$base/metrics" | awk '/^tolvek_relay_bytes_total / {print $2}')
peak=$(hwm_kib "$server_pid")
echo "server peak RSS: ${peak} KiB (budget $(( 32 * 1024 + PAIRS * 1024 )) KiB = 32 MiB + 1 MiB per pair);" \
     "bytes relayed: $bytes_relayed"
grep -q "identical $PAIRS " "$work/pairs.out" || { echo "server_load: a pair's bytes differ"; exit 1; }
stop_server
fi

if runs 3; then
echo "== one pair, $SINGLE_BYTES bytes in $MSG-byte messages: relay against socat (best of $ROUNDS)"
start_server
best_relay=0
best_socat=0
for round in $(seq "$ROUNDS"); do
  relay=$("$load_bin" pairs -base "$base" -pairs 1 -bytes "$SINGLE_BYTES" -msg "$MSG" | awk '{print $10}')
  fwd_port=$(free_port)
  sink_port=$(free_port)
  socat -b 131072 "TCP-LISTEN:$fwd_port,bind=127.0.0.1,reuseaddr" "TCP:127.0.0.1:$sink_port" &
  socat_pid=$!
  plain=$("$load_bin" tcp -to "127.0.0.1:$fwd_port" -listen-port "$sink_port" -bytes "$SINGLE_BYTES" -msg "$MSG" |
          awk '{print $7}')
  wait "$socat_pid" 2> /dev/null || true
  socat_pid=""
  echo "round $round: relay ${relay} MiB/s, socat ${plain} MiB/s"
  best_relay=$(python3 -c "print(max($best_relay, $relay))")
  best_socat=$(python3 -c "print(max($best_socat, $plain))")
done
stop_server
ratio=$(python3 -c "print(round(100 * $best_relay / $best_socat))")
echo "single pair: relay ${best_relay} MiB/s, socat ${best_socat} MiB/s, ratio ${ratio}%"
fi

if runs 4; then
echo "== hostile cases: one honest transfer of $HONEST_BYTES bytes under each attack, default limits"
# Starts a server with the default limits; stderr to the log file, or with
# "blocked" to a pipe that nobody reads (held open, so writes block, not fail).
start_plain() {
  rm -f "$work/out" "$work/err"
  mkfifo "$work/out"
  if [ "${1:-}" = blocked ]; then
    mkfifo "$work/err"
    exec 7<> "$work/err"
    # A log queue of 64 KiB instead of 1 MiB, so that the flood overflows it within the run.
    "$server_bin" -listen 127.0.0.1:0 -log-buffer 65536 > "$work/out" 2> "$work/err" &
  else
    "$server_bin" -listen 127.0.0.1:0 > "$work/out" 2> "$work/server.log" &
  fi
  server_pid=$!
  read -r base < "$work/out"
  cat "$work/out" > /dev/null &
}
honest() {  # prints the seconds of one honest transfer, or FAILED
  "$load_bin" pairs -base "$base" -pairs 1 -bytes "$HONEST_BYTES" -msg "$MSG" 2> "$work/honest.err" |
    awk '/^pairs 1 identical 1 / {print $8; ok=1} END {if (!ok) print "FAILED"}'
}
table="| attack | attack's result | server peak RSS MiB | honest transfer s | against no attack |
|---|---|---|---|---|"
base_secs=""
for attack in none flood-creates flood-conns flood-signals blocked-log; do
  if [ "$attack" = blocked-log ]; then start_plain blocked; else start_plain; fi
  result="-"
  attack_pid=""
  case $attack in
    flood-creates) net=1 ;;
    flood-conns) net=2 ;;
    flood-signals) net=3 ;;
  esac
  case $attack in
    flood-*|blocked-log)
      mode=$attack
      [ "$attack" = blocked-log ] && { mode=flood-creates; net=4; }  # its refusals are log lines
      "$load_bin" "$mode" -base "$base" -net "$net" -hold "$ATTACK_SECONDS" > "$work/attack.out" 2>&1 &
      attack_pid=$!
      while ! grep -q '^attack started' "$work/attack.out" 2> /dev/null; do sleep 0.05; done
      sleep 2  # let it take hold first
      ;;
  esac
  if [ "$attack" = blocked-log ]; then
    t0=$(date +%s.%N)
    if curl -s -m 5 -o /dev/null "$base/metrics"; then
      metrics_s=$(python3 -c "print(round($(date +%s.%N) - $t0, 3))")
    else
      metrics_s="no answer"
    fi
    log_note="GET /metrics in ${metrics_s} s, $(curl -s -m 5 "$base/metrics" |
      awk '/^tolvek_log_lines_dropped_total / {print $2}') log lines dropped"
  fi
  secs=$(honest)
  if [ -n "$attack_pid" ]; then
    wait "$attack_pid" || true
    result=$(awk '$1 == "attack" && $3 == "accepted" {print $4 " accepted, " $6 " refused (" $8 ")"}' "$work/attack.out")
  fi
  [ "$attack" = blocked-log ] && result="creates as flood-creates; $log_note"
  peak=$(hwm_kib "$server_pid")
  [ "$attack" = none ] && base_secs=$secs
  ratio=$(python3 -c "print(f'{$secs / $base_secs:.2f}x')" 2> /dev/null || echo "-")
  line="| $attack | $result | $(python3 -c "print(round($peak / 1024, 1))") | $secs | $ratio |"
  echo "$line"
  table="$table
$line"
  kill -KILL "$server_pid" 2> /dev/null || true
  wait "$server_pid" 2> /dev/null || true
  server_pid=""
  [ "$attack" = blocked-log ] && exec 7>&-
done
echo
echo "$table"
fi
