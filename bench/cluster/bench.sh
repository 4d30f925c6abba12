#!/usr/bin/env bash
# What a cluster costs, measured in one run on this machine (all loopback):
#   1. one relay pair's throughput with both legs on one node, and with the
#      legs on two nodes (the receiver's connections on the second node,
#      so its node relays through the first one's);
#   2. share creations per second on one node with the memory store and
#      with the Redis store.
# The cluster comes from run.sh (Redis, the nodes, HAProxy); the load from
# tolvek_server_load (bench/server_load.cc), which checks every relayed
# byte. Prints one Markdown table.
#
# Usage: bench/cluster/bench.sh
#   BUILD_DIR       binaries (default build-bench, built in Release unless
#                   SKIP_BUILD=1)
#   PAIR_BYTES      bytes through the pair (default 1 GiB), ROUNDS runs of
#                   each (default 3; the median and the range are shown)
#   CREATE_SECONDS  seconds of creations per store (default 5)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"

BUILD_DIR=${BUILD_DIR:-build-bench}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$root/$BUILD_DIR ;; esac
export BUILD_DIR
PAIR_BYTES=${PAIR_BYTES:-$((1 << 30))}
ROUNDS=${ROUNDS:-3}
CREATE_SECONDS=${CREATE_SECONDS:-5}
export PAIR_BYTES ROUNDS CREATE_SECONDS

# Limits out of the way: the load comes from one machine.
unlimited="-creates-per-minute 1000000000 -creates-per-minute-per-prefix 1000000000 \
-max-pending-per-addr 1000000000 -max-pending-per-prefix 1000000000 -max-shares 1000000000 \
-max-conns-per-addr 100000 -max-conns-per-prefix 100000"

if [ -z "${TOLVEK_CLUSTER_URL:-}" ]; then
  if [ -z "${SKIP_BUILD:-}" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVEK_TESTS=OFF > /dev/null
    cmake --build "$BUILD_DIR" --target tolvek-server tolvek_server_load > /dev/null
  fi
  NODES=2 NODE_ARGS="$unlimited" exec "$here/run.sh" "$0"
fi

# Inside run.sh: the cluster is up.
load=$BUILD_DIR/tolvek_server_load
[ -x "$load" ] || { echo "bench: no tolvek_server_load in $BUILD_DIR" >&2; exit 1; }
read -r -a nodes <<< "$TOLVEK_CLUSTER_NODES"
work=$TOLVEK_CLUSTER_WORK

median_range() {  # numbers... -> "median (min-max)", or "failed"
  [ $# -gt 0 ] || { echo failed; return; }
  printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {m = NR % 2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2;
    printf "%.1f (%.1f-%.1f)", m, v[1], v[NR]}'
}

failed=0
pair_rate() {  # extra options... -> MiB/s of one pair, or nothing when it failed
  local out
  if ! out=$(timeout 120 "$load" pairs -base "${nodes[0]}" -pairs 1 -bytes "$PAIR_BYTES" "$@" 2>&1) ||
    [[ "$out" != *"identical 1 "* ]]; then
    echo "bench: the pair failed ($*): $out" >&2
    return 0
  fi
  awk '{for (i = 1; i < NF; i++) if ($i == "mibps") print $(i+1)}' <<< "$out"
}

one=() two=()
for _ in $(seq "$ROUNDS"); do  # interleaved, so that a change in load hits both
  r=$(pair_rate) && [ -n "$r" ] && one+=("$r") || failed=1
  r=$(pair_rate -peer-base "${nodes[1]}") && [ -n "$r" ] && two+=("$r") || failed=1
done

creates() {  # base URL, source network -> creations per second
  local out
  out=$("$load" flood-creates -base "$1" -net "$2" -hosts 50 -hold "$CREATE_SECONDS")
  awk -v s="$CREATE_SECONDS" '/^attack flood-creates/ {for (i = 1; i < NF; i++) if ($i == "accepted") printf "%.0f", $(i+1) / s}' <<< "$out"
}
# The memory store: a node of its own, without -store.
mkfifo "$work/memory.out"
# shellcheck disable=SC2086 # unlimited is a list of words
"${TOLVEK_SERVER_BIN:-$BUILD_DIR/tolvek-server}" -listen 127.0.0.1:0 $unlimited > "$work/memory.out" \
  2> "$work/memory.log" &
memory_pid=$!
trap 'kill $memory_pid 2> /dev/null || true' EXIT
read -r memory_url < "$work/memory.out"
cat "$work/memory.out" > /dev/null &
memory_rate=$(creates "$memory_url" 201)
redis_rate=$(creates "${nodes[0]}" 202)
kill "$memory_pid"

echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "one pair: $((PAIR_BYTES >> 20)) MiB, $ROUNDS runs each (median, range); creations: $CREATE_SECONDS s from 50 addresses"
echo
echo "| measure | one node | two nodes / Redis store |"
echo "|---|---|---|"
echo "| one pair, MiB/s: legs on one node, legs on two nodes | $(median_range "${one[@]}") | $(median_range "${two[@]}") |"
echo "| share creations per second on one node: memory store, Redis store | $memory_rate | $redis_rate |"
[ "$failed" = 0 ] || { echo "bench: some runs failed (above)" >&2; exit 1; }
