#!/usr/bin/env bash
# The main job on one machine: builds tolvek, starts a tolvek-server on
# loopback, sends a sample folder with tolvek-cli send, receives it with
# tolvek-cli receive into a fresh folder, and shows that the received files
# equal the sent ones. Everything it starts is stopped on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only the two programs: the tests are built by scripts/test.sh.
TARGETS="tolvek-cli tolvek-server" ./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo

. scripts/lib.sh
start_work tolvek-demo
# A few MiB of random data beside the small files.
make_sample 3000000 9000000

echo "== starting tolvek-server on loopback"
mkfifo "$work/server.out"
./build/tolvek-server -listen 127.0.0.1:0 > "$work/server.out" 2> "$work/server.log" &
pids+=($!)
read -r base < "$work/server.out"
cat "$work/server.out" > /dev/null &
echo "server: $base"

echo "== tolvek-cli send $sample"
mkfifo "$work/link"
./build/tolvek-cli send -server "$base" "$sample" > "$work/link" &
sender=$!
pids+=($sender)
read -r link < "$work/link"
echo "link: $link"

echo "== tolvek-cli receive"
mkdir "$work/received"
./build/tolvek-cli receive -o "$work/received" "$link" < /dev/null
wait "$sender"

echo "== comparing"
if diff -r "$sample" "$work/received/sample"; then
  (cd "$sample" && find . -type f | sort | xargs sha256sum)
  echo "The received files equal the sent ones."
else
  echo "The received files differ from the sent ones." >&2
  exit 1
fi
