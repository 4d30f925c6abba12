#!/usr/bin/env bash
# Moves the same data through tolvek and through two other ways of getting
# bytes from one machine to another, all on loopback, and prints a table of
# throughput, peak resident memory and CPU time of every process involved.
#
#   tolvek    tolvek-cli send -> tolvek-server -> tolvek-cli receive
#   socat     sender -> relay -> receiver, a plain two-hop TCP forward with
#             128 KiB buffers: the upper limit for any relayed transfer
#   scp       scp to a private sshd on 127.0.0.1 (own host key, own
#             authorized_keys, own port; never the system service)
#
# Workloads: one file of SIZE_MB MiB of random data ("file") and a tree of
# SMALL_FILES files of 4 KiB each, 100 to a folder ("tree").
#
# Every process is run under /usr/bin/time: peak RSS is the largest resident
# set of any process in that role's process tree, CPU is user+sys of the whole
# tree. Each server is started afresh for every run, so its figures cover one
# transfer. Every received copy is checked byte for byte with sha256sum.
#
# Options (environment):
#   RUNS=3            runs per tool and workload
#   SIZE_MB=1024      size of the single file (0 skips it)
#   SMALL_FILES=10000 files in the tree (0 skips it)
#   ONLY=tolvek,socat,scp   tools to run, comma separated
#   TIMEOUT=900       seconds one transfer may take before it is killed
#   BUILD_DIR=<repo>/build-bench     where tolvek is built (Release)
#   TOLVEK_NO_BUILD=0 1 uses the binaries in BUILD_DIR as they are
#   KEEP=0            1 keeps the work folder (data, logs, raw results)
#   WORK_ROOT=/tmp    the folder that the work folder is made in: the data
#                     is read from and received into that file system
#                     (/dev/shm: memory, without the disk's own costs)
#   RESULTS=FILE      also copy the raw results (one line per run) to FILE
#   LINK_RTT_MS=0     round trip in ms of an emulated link that the bytes
#                     cross on their way to the receiver (0: plain loopback)
#   LINK_RATE=0       bytes per second the link passes (0: no limit)
#   FAULT_PROXY=<BUILD_DIR>/bench/fault_proxy   the program that makes the link
#
# The link is bench/fault_proxy with -delay (half the round trip each way)
# and -rate, the same one for every tool, placed in front of the receiving
# side: socat relay -> link -> socat receiver; tolvek-cli receive -> link ->
# tolvek-server (control channel and relay both); scp -> link -> sshd. The
# kernel has no netem here, so the delay is the proxy's.
#
# Needs root: it installs missing Debian packages and runs sshd. Everything
# it starts is stopped on the way out.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")

RUNS=${RUNS:-3}
SIZE_MB=${SIZE_MB:-1024}
SMALL_FILES=${SMALL_FILES:-10000}
ONLY=${ONLY:-tolvek,socat,scp}
TIMEOUT=${TIMEOUT:-900}
BUILD_DIR=${BUILD_DIR:-$repo/build-bench}
KEEP=${KEEP:-0}
WORK_ROOT=${WORK_ROOT:-/tmp}
LINK_RTT_MS=${LINK_RTT_MS:-0}
LINK_RATE=${LINK_RATE:-0}
FAULT_PROXY=${FAULT_PROXY:-$BUILD_DIR/bench/fault_proxy}

log() { printf '== %s\n' "$*" >&2; }
# die: a failure of the current tool (or of the whole run before any tool
# started). It is printed at once and again under the table.
die() {
  printf 'compare: %s\n' "$*" >&2
  if [ -n "${W:-}" ] && [ -d "$W" ]; then printf '%s: %s\n' "${TOOL:-compare}" "$*" >> "$W/failures"; fi
  exit 1
}

# ---------------------------------------------------------------------------
# Processes: every one is started in its own process group under
# /usr/bin/time, and remembered by id so that cleanup can end it.

declare -A PID=()
PGIDS=()

# spawn NAME STDOUT CMD...: runs CMD in the background, measured, with its
# standard output to STDOUT and its standard error to $W/log/NAME.err.
spawn() {
  local name=$1 out=$2
  shift 2
  setsid /usr/bin/time -f '%M %U %S %e' -o "$W/log/$name.time" "$@" \
    > "$out" 2> "$W/log/$name.err" < /dev/null &
  PID[$name]=$!
  PGIDS+=("$!")
}

# wait_for NAME [SECONDS]: waits for a spawned process and returns its exit
# status; kills its process group if it takes longer than SECONDS. The
# watchdog is one forked shell that sleeps on a FIFO nobody writes to, so
# ending it by its id leaves nothing behind.
WATCHDOG=""
wait_for() {
  local name=$1 limit=${2:-$TIMEOUT} pid=${PID[$1]} rc=0
  [ -p "$W/never" ] || mkfifo "$W/never"
  (
    trap - EXIT INT TERM
    exec {never}<> "$W/never"
    read -r -t "$limit" -u "$never" _ || true
    echo "compare: $name timed out after ${limit}s" >&2
    kill -KILL -- -"$pid" 2> /dev/null
  ) &
  WATCHDOG=$!
  wait "$pid" || rc=$?
  # SIGKILL, so that the forked shell runs no inherited trap on its way out.
  kill -KILL "$WATCHDOG" 2> /dev/null || true
  wait "$WATCHDOG" 2> /dev/null || true
  WATCHDOG=""
  return "$rc"
}

# stop NAME: ends a long-running server (its measured child first, so that
# /usr/bin/time still reports) and waits for it.
stop() {
  local name=$1 pid=${PID[$1]} kids i
  kids=$(cat "/proc/$pid/task/$pid/children" 2> /dev/null || true)
  if [ -n "$kids" ]; then
    # shellcheck disable=SC2086
    kill -TERM $kids 2> /dev/null || true
  fi
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.05
  done
  kill -KILL -- -"$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
}

# mark NAME: notes the CPU time a running server has used so far (itself and
# its reaped children), so that its figures count only the transfer and not
# its start-up.
mark() {
  local pid=${PID[$1]} kid
  kid=$(cat "/proc/$pid/task/$pid/children" 2> /dev/null || true)
  kid=${kid%% *}
  [ -n "$kid" ] || die "$1 is not running (see $W/log/$1.err)"
  sed 's/.*) //' "/proc/$kid/stat" | awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f\n", ($12 + $13 + $14 + $15) / hz }' \
    > "$W/log/$1.mark"
}

# measured NAME: "peakKiB cpuSeconds" of a finished process, "- -" if unknown.
measured() {
  local f="$W/log/$1.time" line since=0
  line=$(grep -E '^[0-9]+ [0-9.]+ [0-9.]+ [0-9.]+$' "$f" 2> /dev/null | tail -n 1 || true)
  if [ -z "$line" ]; then
    echo "- -"
    return
  fi
  [ -s "$W/log/$1.mark" ] && since=$(cat "$W/log/$1.mark")
  awk -v since="$since" '{ c = $2 + $3 - since; if (c < 0) c = 0; printf "%d %.3f\n", $1, c }' <<< "$line"
}

TOOL_PID=""
cleanup() {
  local g
  if [ -n "$TOOL_PID" ]; then
    kill -TERM "$TOOL_PID" 2> /dev/null || true
    wait "$TOOL_PID" 2> /dev/null || true
  fi
  if [ -n "$WATCHDOG" ]; then
    kill -KILL "$WATCHDOG" 2> /dev/null || true
    wait "$WATCHDOG" 2> /dev/null || true
  fi
  for g in "${PGIDS[@]}"; do
    kill -TERM -- -"$g" 2> /dev/null || true
  done
  for g in "${PGIDS[@]}"; do
    if kill -0 -- -"$g" 2> /dev/null; then
      sleep 0.3
      kill -KILL -- -"$g" 2> /dev/null || true
    fi
  done
  wait 2> /dev/null || true
}

# now_us: wall clock in microseconds.
now_us() {
  local t=$EPOCHREALTIME
  echo "${t/./}"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_listen PORT: waits until something listens on 127.0.0.1:PORT.
wait_listen() {
  local i
  for ((i = 0; i < 400; i++)); do
    if [ -n "$(ss -Hltn "sport = :$1" 2> /dev/null)" ]; then
      return 0
    fi
    sleep 0.025
  done
  die "nothing listens on port $1 after 10 s"
}

# read_first_line NAME FIFO VAR: reads the first line that a spawned process
# writes to FIFO (opened read-write before it was spawned, on fd $FIFO_FD),
# then drains the rest into $W/log/NAME.out. Fails at once if the process
# ends first, and after 120 s.
read_first_line() {
  local name=$1 fifo=$2 part="" acc="" rfd i
  for ((i = 0; ; i++)); do
    if read -r -t 0.2 -u "$FIFO_FD" part; then
      break
    fi
    acc+=$part
    part=""
    if [ -s "$W/log/$name.time" ] || [ "$i" -ge 600 ]; then
      exec {FIFO_FD}>&-
      die "$name printed no line$([ -s "$W/log/$name.time" ] && echo ' and ended' || echo ' within 120 s'): $(tail -n 3 "$W/log/$name.err" 2> /dev/null | tr '\n' ' ')"
    fi
  done
  exec {rfd}< "$fifo"
  exec {FIFO_FD}>&-
  setsid cat <&"$rfd" > "$W/log/$name.out" &
  PGIDS+=("$!")
  exec {rfd}<&-
  printf -v "$3" '%s' "$acc$part"
}

# open_fifo PATH: makes a FIFO and opens it read-write on $FIFO_FD, so that
# the writer never blocks on open and the reader never blocks either.
open_fifo() {
  rm -f "$1"
  mkfifo "$1"
  exec {FIFO_FD}<> "$1"
}

# ---------------------------------------------------------------------------
# Data and checks.

tree_digest() {
  (cd "$1" && find . -type f -printf '%P\0' | sort -z | xargs -0 -r sha256sum) | sha256sum | cut -d' ' -f1
}

file_digest() {
  sha256sum < "$1" | cut -d' ' -f1
}

# verify TOOL WORKLOAD RUN PATH: the received copy must equal the source.
verify() {
  local tool=$1 wl=$2 run=$3 path=$4 got want
  if [ "$wl" = file ]; then
    [ -f "$path" ] || die "MISMATCH: $tool $wl run $run: $path was not received"
    got=$(file_digest "$path")
    want=$SRC_FILE_SHA
  else
    [ -d "$path" ] || die "MISMATCH: $tool $wl run $run: $path was not received"
    got=$(tree_digest "$path")
    want=$SRC_TREE_SHA
  fi
  if [ "$got" != "$want" ]; then
    die "MISMATCH: $tool $wl run $run: received copy differs from the source (sha256 $got, expected $want); logs in $W/log"
  fi
}

# record TOOL WORKLOAD RUN MICROSECONDS SENDER RELAY RECEIVER AUX: appends one
# line to the results; a role without a process is "-".
record() {
  local tool=$1 wl=$2 run=$3 us=$4 bytes role line
  shift 4
  if [ "$wl" = file ]; then bytes=$SRC_FILE_BYTES; else bytes=$SRC_TREE_BYTES; fi
  line="$tool $wl $run $us $bytes"
  for role in "$@"; do
    if [ "$role" = - ]; then
      line+=" - -"
    else
      line+=" $(measured "$role")"
    fi
  done
  echo "$line" >> "$W/results"
  awk -v t="$tool" -v w="$wl" -v r="$run" -v us="$us" -v b="$bytes" \
    'BEGIN { printf "   %s %s run %s: %.1f MB/s (%.2f s)\n", t, w, r, b / us, us / 1e6 }' >&2
}

# fresh_out: an empty output folder for the next run, and no dirty pages of
# earlier runs left for the kernel to write back while the next one is timed.
fresh_out() {
  rm -rf "$W/out"
  rm -f "$W/log/"*.mark "$W/log/"*.time
  mkdir -p "$W/out"
  sync
}

# link TARGET_PORT VAR: starts the emulated link in front of 127.0.0.1:PORT
# and puts the port it listens on into VAR; without a link VAR is PORT.
link() {
  local target=$1 addr
  if [ "$LINK_RTT_MS" = 0 ] && [ "$LINK_RATE" = 0 ]; then
    printf -v "$2" '%s' "$target"
    return
  fi
  open_fifo "$W/link.fifo"
  spawn link "$W/link.fifo" "$FAULT_PROXY" -target "127.0.0.1:$target" \
    -delay $((LINK_RTT_MS / 2)) -rate "$LINK_RATE"
  read_first_line link "$W/link.fifo" addr
  case $addr in
    127.0.0.1:*) ;;
    *) die "fault_proxy printed '$addr' instead of its address" ;;
  esac
  printf -v "$2" '%s' "${addr#127.0.0.1:}"
}

# unlink: stops the link of the run, if there is one.
unlink_() {
  [ -n "${PID[link]:-}" ] || return 0
  stop link
  unset 'PID[link]'
}

# ---------------------------------------------------------------------------
# socat: sender -> relay -> receiver. The receiver listens, the relay listens
# and forwards each connection to the receiver, the sender connects.

run_socat() {
  local wl=$1 run=$2 p_relay p_recv p_link t0 t1
  fresh_out
  p_recv=$(free_port)
  p_relay=$(free_port)
  if [ "$wl" = file ]; then
    spawn receiver /dev/null socat -b 131072 -u \
      "TCP-LISTEN:$p_recv,bind=127.0.0.1,reuseaddr" "OPEN:$W/out/big.bin,creat,trunc,wronly"
  else
    spawn receiver /dev/null bash -c \
      "socat -b 131072 -u TCP-LISTEN:$p_recv,bind=127.0.0.1,reuseaddr STDOUT | tar -C '$W/out' -xf -"
  fi
  wait_listen "$p_recv"
  link "$p_recv" p_link
  spawn relay /dev/null socat -b 131072 \
    "TCP-LISTEN:$p_relay,bind=127.0.0.1,reuseaddr" "TCP:127.0.0.1:$p_link"
  wait_listen "$p_relay"
  mark relay
  t0=$(now_us)
  if [ "$wl" = file ]; then
    spawn sender /dev/null socat -b 131072 -u "OPEN:$SRC_FILE,rdonly" "TCP:127.0.0.1:$p_relay"
  else
    spawn sender /dev/null bash -c \
      "tar -C '$W/src' -cf - tree | socat -b 131072 -u STDIN TCP:127.0.0.1:$p_relay"
  fi
  wait_for receiver || die "socat receiver failed (see $W/log/receiver.err)"
  t1=$(now_us)
  wait_for sender 30 || die "socat sender failed (see $W/log/sender.err)"
  wait_for relay 30 || die "socat relay failed (see $W/log/relay.err)"
  unlink_
  if [ "$wl" = file ]; then verify socat "$wl" "$run" "$W/out/big.bin"; else verify socat "$wl" "$run" "$W/out/tree"; fi
  record socat "$wl" "$run" $((t1 - t0)) sender relay receiver -
}

# ---------------------------------------------------------------------------
# scp to a private sshd.

setup_ssh() {
  local d="$W/ssh"
  mkdir -p "$d"
  chmod 700 "$d"
  ssh-keygen -q -t ed25519 -N '' -C tolvek-compare-host -f "$d/host_key"
  ssh-keygen -q -t ed25519 -N '' -C tolvek-compare-client -f "$d/client_key"
  cp "$d/client_key.pub" "$d/authorized_keys"
  chmod 600 "$d/authorized_keys"
  # sshd refuses to start without its privilege separation folder.
  mkdir -p /run/sshd
  chmod 755 /run/sshd
  cat > "$d/sshd_config" << EOF
ListenAddress 127.0.0.1
HostKey $d/host_key
AuthorizedKeysFile $d/authorized_keys
PidFile $d/sshd.pid
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PrintMotd no
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
}

run_scp() {
  local wl=$1 run=$2 port p_link t0 t1 d="$W/ssh" user src
  user=$(id -un)
  fresh_out
  port=$(free_port)
  spawn receiver /dev/null /usr/sbin/sshd -D -e -f "$d/sshd_config" -p "$port"
  wait_listen "$port"
  link "$port" p_link
  echo "[127.0.0.1]:$p_link $(cut -d' ' -f1,2 "$d/host_key.pub")" > "$d/known_hosts"
  mark receiver
  local opts=(-v -P "$p_link" -F /dev/null -i "$d/client_key" -o IdentitiesOnly=yes -o BatchMode=yes
    -o UserKnownHostsFile="$d/known_hosts" -o GlobalKnownHostsFile=/dev/null
    -o StrictHostKeyChecking=yes)
  if [ "$wl" = file ]; then src=$SRC_FILE; else src="$W/src/tree"; opts+=(-r); fi
  t0=$(now_us)
  spawn sender /dev/null scp "${opts[@]}" "$src" "$user@127.0.0.1:$W/out/"
  wait_for sender || die "scp failed (see $W/log/sender.err)"
  t1=$(now_us)
  stop receiver
  unlink_
  grep -m1 -o 'cipher: [^ ]*' "$W/log/sender.err" > "$W/scp_cipher" 2> /dev/null || true
  if [ "$wl" = file ]; then verify scp "$wl" "$run" "$W/out/big.bin"; else verify scp "$wl" "$run" "$W/out/tree"; fi
  record scp "$wl" "$run" $((t1 - t0)) sender - receiver -
}

# ---------------------------------------------------------------------------
# tolvek.

# tolvek_bins: builds tolvek-cli and tolvek-server in Release (ninja only
# rebuilds what changed). If the build fails but binaries from an earlier
# build are there, those are used, with a warning.
tolvek_bins() {
  TOLVEK_CLI="$BUILD_DIR/tolvek-cli"
  TOLVEK_SERVER="$BUILD_DIR/tolvek-server"
  if [ "${TOLVEK_NO_BUILD:-0}" != 1 ]; then
    log "building tolvek-cli and tolvek-server (Release) in $BUILD_DIR"
    if ! command -v cmake > /dev/null || ! command -v ninja > /dev/null; then
      "$repo/scripts/install.sh" >&2
    fi
    if ! { cmake -S "$repo" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVEK_TESTS=OFF &&
      cmake --build "$BUILD_DIR" --target tolvek-cli tolvek-server; } > "$W/log/build.log" 2>&1; then
      if [ -x "$TOLVEK_CLI" ] && [ -x "$TOLVEK_SERVER" ]; then
        log "WARNING: the build failed (see $W/log/build.log); using the binaries already in $BUILD_DIR"
      else
        tail -n 20 "$W/log/build.log" >&2
        die "building tolvek failed"
      fi
    fi
  fi
  [ -x "$TOLVEK_CLI" ] && [ -x "$TOLVEK_SERVER" ] ||
    die "no tolvek-cli or tolvek-server in $BUILD_DIR"
  log "tolvek binaries: $TOLVEK_CLI, $TOLVEK_SERVER"
  if [ "${TOLVEK_NO_BUILD:-0}" != 1 ] && git -C "$repo" rev-parse --short HEAD > "$W/tolvek_rev" 2> /dev/null; then
    # Changes not yet committed in the sources that the binaries are built from.
    if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no -- base protocol client server cmd CMakeLists.txt 2> /dev/null)" ]; then
      echo "$(cat "$W/tolvek_rev") with uncommitted changes" > "$W/tolvek_rev"
    fi
  fi
}

# link_bins: builds fault_proxy when a link is asked for.
link_bins() {
  [ "$LINK_RTT_MS" != 0 ] || [ "$LINK_RATE" != 0 ] || return 0
  if [ "${TOLVEK_NO_BUILD:-0}" != 1 ]; then
    log "building fault_proxy (Release) in $BUILD_DIR"
    { cmake -S "$repo" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVEK_TESTS=OFF -DTOLVEK_BENCH=ON &&
      cmake --build "$BUILD_DIR" --target fault_proxy; } > "$W/log/build-proxy.log" 2>&1 ||
      log "WARNING: building fault_proxy failed (see $W/log/build-proxy.log)"
  fi
  [ -x "$FAULT_PROXY" ] || die "no fault_proxy at $FAULT_PROXY"
}

link_text() {
  [ "$LINK_RTT_MS" != 0 ] || [ "$LINK_RATE" != 0 ] || return 0
  printf '; across an emulated link of %s ms round trip' "$LINK_RTT_MS"
  [ "$LINK_RATE" = 0 ] || printf ' and %s bytes/s' "$LINK_RATE"
  printf ' (fault_proxy) in front of the receiving side'
}

run_tolvek() {
  local wl=$1 run=$2 base link port p_link t0 t1 src dst
  fresh_out
  open_fifo "$W/server.fifo"
  spawn relay "$W/server.fifo" "$TOLVEK_SERVER" -listen 127.0.0.1:0
  read_first_line relay "$W/server.fifo" base
  case $base in
    http://127.0.0.1:*) ;;
    *) die "tolvek-server printed '$base' instead of its address" ;;
  esac
  mark relay
  if [ "$wl" = file ]; then src=$SRC_FILE; dst="$W/out/big.bin"; else src="$W/src/tree"; dst="$W/out/tree"; fi
  open_fifo "$W/sender.fifo"
  spawn sender "$W/sender.fifo" "$TOLVEK_CLI" send -server "$base" -receivers 1 -quiet "$src"
  read_first_line sender "$W/sender.fifo" link
  port=${base#http://127.0.0.1:}
  link "$port" p_link
  # The receiver reaches the server across the link.
  link=${link/#$base/http://127.0.0.1:$p_link}
  # Timed from the moment the link is printed to the receiver's exit.
  t0=$(now_us)
  spawn receiver /dev/null "$TOLVEK_CLI" receive -o "$W/out" -yes -quiet "$link"
  wait_for receiver || die "tolvek-cli receive failed (see $W/log/receiver.err)"
  t1=$(now_us)
  wait_for sender 60 || die "tolvek-cli send failed (see $W/log/sender.err)"
  stop relay
  unlink_
  verify tolvek "$wl" "$run" "$dst"
  record tolvek "$wl" "$run" $((t1 - t0)) sender relay receiver -
}

# ---------------------------------------------------------------------------
# Setup.

install_packages() {
  local need=(time python3 util-linux coreutils findutils tar) p missing=()
  case ",$ONLY," in *,socat,*) need+=(socat) ;; esac
  case ",$ONLY," in *,scp,*) need+=(openssh-server openssh-client) ;; esac
  for p in "${need[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  log "installing ${missing[*]}"
  # Installing openssh-server must not start the system's sshd.
  local policy=/usr/sbin/policy-rc.d made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    made_policy=1
  fi
  local rc=0
  {
    DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  } >&2 || rc=$?
  [ "$made_policy" = 1 ] && rm -f "$policy"
  [ "$rc" = 0 ] || die "installing ${missing[*]} failed"
}

make_data() {
  mkdir -p "$W/src"
  if [ "$SIZE_MB" -gt 0 ]; then
    log "making $SIZE_MB MiB of random data"
    SRC_FILE="$W/src/big.bin"
    head -c $((SIZE_MB * 1048576)) /dev/urandom > "$SRC_FILE"
    SRC_FILE_BYTES=$((SIZE_MB * 1048576))
    SRC_FILE_SHA=$(file_digest "$SRC_FILE")
  fi
  if [ "$SMALL_FILES" -gt 0 ]; then
    log "making a tree of $SMALL_FILES files of 4 KiB"
    local left=$SMALL_FILES i=0 n
    while [ "$left" -gt 0 ]; do
      n=$((left < 100 ? left : 100))
      mkdir -p "$W/src/tree/d$(printf '%03d' "$i")"
      head -c $((n * 4096)) /dev/urandom | split -b 4096 -a 3 -d - "$W/src/tree/d$(printf '%03d' "$i")/f"
      left=$((left - n))
      i=$((i + 1))
    done
    SRC_TREE_BYTES=$((SMALL_FILES * 4096))
    SRC_TREE_SHA=$(tree_digest "$W/src/tree")
  fi
  export SRC_FILE SRC_FILE_BYTES SRC_FILE_SHA SRC_TREE_BYTES SRC_TREE_SHA
}

check_space() {
  local need_mb avail_mb
  # The source, one copy, room for the tree in blocks of the file system,
  # and some more.
  need_mb=$((2 * SIZE_MB + (SMALL_FILES * 4 * 4 + 1023) / 1024 + 512))
  [ -d "$WORK_ROOT" ] || die "WORK_ROOT $WORK_ROOT is not a folder"
  avail_mb=$(df -Pm "$WORK_ROOT" | awk 'NR == 2 { print $4 }')
  [ "$avail_mb" -ge "$need_mb" ] || die "$WORK_ROOT has $avail_mb MiB free, this run needs about $need_mb MiB"
}

main() {
  [ "$(id -u)" = 0 ] || die "run as root: it installs packages and runs sshd"
  local t
  for t in ${ONLY//,/ }; do
    case $t in tolvek | socat | scp) ;; *) die "unknown tool '$t' in ONLY (known: tolvek,socat,scp)" ;; esac
  done
  WORKLOADS=""
  [ "$SIZE_MB" -gt 0 ] && WORKLOADS+="file "
  [ "$SMALL_FILES" -gt 0 ] && WORKLOADS+="tree "
  [ -n "$WORKLOADS" ] || die "SIZE_MB and SMALL_FILES are both 0: nothing to move"
  check_space
  install_packages

  W=$(mktemp -d "$WORK_ROOT/tolvek-compare.XXXXXX")
  export W RUNS TIMEOUT WORKLOADS
  trap 'cleanup; if [ "$KEEP" = 1 ]; then echo "compare: work folder kept: $W" >&2; else rm -rf "$W"; fi' EXIT
  trap 'echo "compare: interrupted" >&2; exit 130' INT TERM
  mkdir -p "$W/log"
  : > "$W/results"
  : > "$W/failures"

  make_data
  link_bins
  local load_start
  load_start=$(cut -d' ' -f1-3 /proc/loadavg)

  # Each tool runs in a subshell of its own, in the background so that a
  # signal reaches this shell at once; a tool that fails is reported and the
  # others still run.
  local rc
  for t in socat scp tolvek; do
    [[ ",$ONLY," == *,$t,* ]] || continue
    log "$t"
    (
      TOOL=$t
      PGIDS=()
      trap cleanup EXIT
      trap 'exit 130' INT TERM
      run_tool "$t"
    ) &
    TOOL_PID=$!
    rc=0
    wait "$TOOL_PID" || rc=$?
    TOOL_PID=""
    if [ "$rc" != 0 ] && ! grep -q "^$t: " "$W/failures" 2> /dev/null; then
      echo "$t: failed (exit status $rc)" >> "$W/failures"
    fi
  done

  local cipher="" rev=""
  [ -s "$W/scp_cipher" ] && cipher=$(cat "$W/scp_cipher")
  [ -s "$W/tolvek_rev" ] && rev=$(cat "$W/tolvek_rev")
  [ -n "${RESULTS:-}" ] && cp "$W/results" "$RESULTS"
  python3 "$here/compare_report.py" "$W/results" \
    --machine "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')$(link_text); files in $WORK_ROOT ($(df -PT "$WORK_ROOT" | awk 'NR == 2 { print $2 }'))" \
    --scp-cipher "$cipher" --failures "$W/failures" --tolvek-rev "$rev" \
    --load "$load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
  if [ -s "$W/failures" ]; then
    exit 1
  fi
}

run_tool() {
  local wl run
  case $1 in
    scp) setup_ssh ;;
    tolvek) tolvek_bins ;;
  esac
  for wl in $WORKLOADS; do
    for ((run = 1; run <= RUNS; run++)); do
      "run_$1" "$wl" "$run"
    done
  done
}

main "$@"
