#!/bin/bash
# One relayed transfer on loopback with the binaries of one build folder:
# tolvek-server, tolvek-cli send, tolvek-cli receive. Meant to be timed from
# outside (farm-bench ... --vs with another build folder) for side-by-side
# ratios of two builds.
#   bench/perf_transfer.sh BUILD_DIR SOURCE OUT_DIR
set -euo pipefail
bin=$1 src=$2 out=$3
rm -rf "$out" && mkdir -p "$out"
fifo=$(mktemp -u) && mkfifo "$fifo"
sfifo=$(mktemp -u) && mkfifo "$sfifo"
trap 'kill $srv $snd 2>/dev/null || true; rm -f "$fifo" "$sfifo"' EXIT
"$bin/tolvek-server" -listen 127.0.0.1:0 > "$fifo" 2>/dev/null & srv=$!
exec 3< "$fifo"; read -r base <&3
"$bin/tolvek-cli" send -server "$base" -receivers 1 -quiet "$src" > "$sfifo" 2>/dev/null & snd=$!
exec 4< "$sfifo"; read -r link <&4
"$bin/tolvek-cli" receive -o "$out" -yes -quiet "$link" > /dev/null 2>&1
wait $snd
