#!/usr/bin/env bash
# A tolvek cluster on this machine, all on 127.0.0.1: a Redis server, NODES
# tolvek-server nodes (default 3) that keep their shares in it, and HAProxy
# in front of them (round robin, WebSockets passed through).
#
#   bench/cluster/run.sh                 starts it, prints the balancer's
#                                        address and waits for Ctrl+C
#   bench/cluster/run.sh COMMAND ARGS... starts it, runs the command, stops it;
#                                        exits with the command's exit code
#
# The command sees:
#   TOLVEK_CLUSTER_URL    the balancer, http://127.0.0.1:PORT (give it to
#                         tolvek-cli with -server or TOLVEK_SERVER)
#   TOLVEK_CLUSTER_NODES  the nodes' own addresses, http://127.0.0.1:PORT,
#                         separated by spaces, in the balancer's order
#   TOLVEK_CLUSTER_STORE  the store, redis://127.0.0.1:PORT
#   TOLVEK_CLUSTER_WORK   the work folder: node1.log ... (each node's log),
#                         redis.log, haproxy.log, haproxy.cfg
#
# Environment:
#   BUILD_DIR              where tolvek-server is (default build)
#   TOLVEK_SERVER_BIN      the server program (default BUILD_DIR/tolvek-server)
#   NODES                  number of nodes (default 3)
#   NODE_ARGS              more options for every node, e.g. "-sender-grace 30s"
#   TOLVEK_CLUSTER_SECRET  the secret the nodes authenticate each other with;
#                          without it one is made for this run. It reaches
#                          the nodes through their environment only and is
#                          never printed or written down.
#   KEEP                   1 keeps the work folder
#
# Everything it started is stopped and the work folder removed on every way
# out: the end of the command, an error, Ctrl+C or SIGTERM.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$root/$BUILD_DIR ;; esac
server_bin=${TOLVEK_SERVER_BIN:-$BUILD_DIR/tolvek-server}
NODES=${NODES:-3}

die() {
  echo "cluster: $*" >&2
  exit 1
}
for tool in redis-server redis-cli haproxy python3; do
  command -v "$tool" > /dev/null ||
    die "$tool is missing: install it with scripts/install.sh (Debian packages redis-server, haproxy)"
done
[ -x "$server_bin" ] || die "no server program at $server_bin (build first, or set BUILD_DIR or TOLVEK_SERVER_BIN)"
[[ "$NODES" =~ ^[1-9][0-9]?$ ]] || die "NODES must be a number from 1 to 99"

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvek-cluster.XXXXXX")
pids=()
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  # The balancer first, so that no new connection reaches a node that stops.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2> /dev/null || true; done
  for _ in $(seq 50); do
    local alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2> /dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -KILL "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  if [ "${KEEP:-0}" = 1 ]; then echo "cluster: work folder kept: $work" >&2; else rm -rf "$work"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# GET PATH from 127.0.0.1:PORT; prints the status code (000 when unreachable).
http_status() {
  python3 - "$1" "$2" << 'EOF'
import http.client, sys
try:
    c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=2)
    c.request("GET", sys.argv[2])
    print(c.getresponse().status)
except Exception:
    print("000")
EOF
}
wait_until() {  # what, its log, seconds, command...
  local what=$1 log=$2 limit=$3
  shift 3
  for _ in $(seq $((limit * 10))); do
    "$@" > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "cluster: $what did not come up within ${limit}s; the end of its log:" >&2
  tail -n 20 "$log" >&2 || true
  exit 1
}

if [ -z "${TOLVEK_CLUSTER_SECRET:-}" ]; then
  TOLVEK_CLUSTER_SECRET=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
fi
export TOLVEK_CLUSTER_SECRET

# Redis: no snapshots, no append-only file, only loopback; its files stay in
# the work folder.
redis_port=$(free_port)
mkdir -p "$work/redis"
redis-server --bind 127.0.0.1 --port "$redis_port" --dir "$work/redis" --save "" --appendonly no \
  --daemonize no --logfile "$work/redis.log" &
pids+=($!)
redis_up() { [ "$(redis-cli -p "$redis_port" ping 2> /dev/null)" = PONG ]; }
wait_until redis-server "$work/redis.log" 10 redis_up
store=redis://127.0.0.1:$redis_port

node_urls=()
servers=""
for n in $(seq "$NODES"); do
  port=$(free_port)
  # shellcheck disable=SC2086 # NODE_ARGS is a list of words
  "$server_bin" -listen "127.0.0.1:$port" -advertise "127.0.0.1:$port" -store "$store" \
    -trusted-proxies 127.0.0.1 ${NODE_ARGS:-} > "$work/node$n.out" 2> "$work/node$n.log" &
  pids+=($!)
  node_urls+=("http://127.0.0.1:$port")
  servers+="    server node$n 127.0.0.1:$port"$'\n'
done
healthy() { [ "$(http_status "$1" /healthz)" = 200 ]; }
for n in $(seq "$NODES"); do
  wait_until "node $n" "$work/node$n.log" 10 healthy "${node_urls[n - 1]##*:}"
done

lb_port=$(free_port)
python3 - "$here/haproxy.cfg.in" "$work/haproxy.cfg" "127.0.0.1:$lb_port" "$servers" << 'EOF'
import sys
text = open(sys.argv[1]).read().replace("@LISTEN@", sys.argv[3]).replace("@SERVERS@", sys.argv[4].rstrip("\n"))
open(sys.argv[2], "w").write(text)
EOF
haproxy -c -q -f "$work/haproxy.cfg" || die "haproxy refuses its configuration $work/haproxy.cfg"
haproxy -db -f "$work/haproxy.cfg" > "$work/haproxy.log" 2>&1 &
pids+=($!)
wait_until haproxy "$work/haproxy.log" 10 healthy "$lb_port"

export TOLVEK_CLUSTER_URL=http://127.0.0.1:$lb_port
export TOLVEK_CLUSTER_NODES="${node_urls[*]}"
export TOLVEK_CLUSTER_STORE=$store
export TOLVEK_CLUSTER_WORK=$work

if [ $# -gt 0 ]; then
  set +e
  "$@"
  rc=$?
  set -e
  exit "$rc"
fi
echo "cluster: $NODES nodes on one Redis ($store) behind $TOLVEK_CLUSTER_URL"
echo "cluster: nodes ${node_urls[*]}; logs in $work"
echo "cluster: try  tolvek-cli send -server $TOLVEK_CLUSTER_URL FILE ; Ctrl+C stops everything"
while true; do
  for p in "${pids[@]}"; do kill -0 "$p" 2> /dev/null || die "process $p ended (logs in $work; KEEP=1 keeps them)"; done
  sleep 1
done
