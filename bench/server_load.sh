#!/usr/bin/env bash
# Load on tolvek-server over loopback, bounded in count and time:
#   1. idle control connections held at once (default 2,000), and the
#      server's resident memory with them;
#   2. relay pairs moving data at the same time (default 50 x 64 MiB), every
#      byte checked, with the server's peak resident memory;
#   3. one relay pair's throughput with 262,173-byte messages against a plain
#      two-hop TCP forward of the same bytes through socat (-b 131072), in the
#      same run; the ratio of the two.
#
# Usage: bench/server_load.sh          (builds into build-bench/ first)
#   BUILD=dir SKIP_BUILD=1 bench/server_load.sh   uses binaries already in dir
#   IDLE_CONNS, PAIRS, PAIR_BYTES, SINGLE_BYTES, ROUNDS change the sizes.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build-bench}
IDLE_CONNS=${IDLE_CONNS:-2000}
PAIRS=${PAIRS:-50}
PAIR_BYTES=${PAIR_BYTES:-$((64 << 20))}
SINGLE_BYTES=${SINGLE_BYTES:-$((1 << 30))}
ROUNDS=${ROUNDS:-3}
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
  "$server_bin" -listen 127.0.0.1:0 -max-conns-per-addr 10000 -creates-per-minute 1000000 "$@" \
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

echo "== $PAIRS relay pairs, $PAIR_BYTES bytes each, at the same time"
start_server
"$load_bin" pairs -base "$base" -pairs "$PAIRS" -bytes "$PAIR_BYTES" -msg "$MSG" | tee "$work/pairs.out"
bytes_relayed=$(curl -s "$base/metrics" | awk '/^tolvek_relay_bytes_total / {print $2}')
peak=$(hwm_kib "$server_pid")
echo "server peak RSS: ${peak} KiB (budget $(( 32 * 1024 + PAIRS * 1024 )) KiB = 32 MiB + 1 MiB per pair);" \
     "bytes relayed: $bytes_relayed"
grep -q "identical $PAIRS " "$work/pairs.out" || { echo "server_load: a pair's bytes differ"; exit 1; }
stop_server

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
