#!/usr/bin/env bash
# Transfers across the platforms, byte for byte, on loopback:
#   1. tolvek-cli.exe (wine) sends to a Linux receiver through the Linux server;
#   2. a Linux sender sends to tolvek-cli.exe (wine) through the Linux server;
#   3. Linux peers through tolvek-server.exe (wine).
# Usage: tests/windows_e2e.sh LINUX_BUILD WINDOWS_BUILD
set -euo pipefail
linux=$(cd "$1" && pwd)
windows=$(cd "$2" && pwd)
export WINEPREFIX=$windows/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
limit=120  # seconds for any one program

. "$(dirname "$0")/../scripts/lib.sh"
start_work tolvek-windows-e2e
fail() { echo "windows_e2e: $*" >&2; for f in "$work"/*.log; do echo "--- $f" >&2; tail -20 "$f" >&2; done; exit 1; }

# Files of more than one data record beside the small ones.
make_sample 700000 3000000

start_server() {  # name, command...: sets $base
  local name=$1
  shift
  mkfifo "$work/$name.out"
  timeout $((limit * 3)) "$@" -listen 127.0.0.1:0 >"$work/$name.out" 2>"$work/$name.log" &
  pids+=($!)
  read -r -t 60 base <"$work/$name.out" || fail "$name did not start"
  base=${base%$'\r'}
  cat "$work/$name.out" >/dev/null &
}

# One transfer: sender command and receiver command as arrays named by the
# caller; the received tree must equal the sample.
transfer() {  # case name, sender program, receiver program, sample path for the sender, folder for the receiver
  local name=$1 send=$2 recv=$3 what=$4 into=$5
  mkfifo "$work/$name.link"
  # shellcheck disable=SC2086
  timeout $limit $send send -server "$base" "$what" >"$work/$name.link" 2>"$work/$name-send.log" &
  local sender=$!
  pids+=($sender)
  local link
  read -r -t 60 link <"$work/$name.link" || fail "$name: no link from the sender"
  link=${link%$'\r'}
  # shellcheck disable=SC2086
  timeout $limit $recv receive -yes -o "$into" "$link" </dev/null >/dev/null 2>"$work/$name-recv.log" ||
    fail "$name: the receiver failed"
  wait "$sender" || fail "$name: the sender failed"
  diff -r "$sample" "$work/$name/sample" >/dev/null || fail "$name: the received files differ from the sent ones"
  echo "windows_e2e: $name: the received files equal the sent ones"
}

cli=$linux/tolvek-cli
cliexe="$wine $windows/tolvek-cli.exe"

start_server linux-server "$linux/tolvek-server"
mkdir "$work/windows-to-linux" "$work/linux-to-windows" "$work/through-windows-server"
transfer windows-to-linux "$cliexe" "$cli" "Z:$sample" "$work/windows-to-linux"
transfer linux-to-windows "$cli" "$cliexe" "$sample" "Z:$work/linux-to-windows"

start_server windows-server "$wine" "$windows/tolvek-server.exe"
transfer through-windows-server "$cli" "$cli" "$sample" "$work/through-windows-server"
