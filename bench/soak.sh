#!/usr/bin/env bash
# Soak and fault runs of tolvek on loopback: many receivers at once, a relay
# cut again and again, a sender killed mid-transfer, a server restarted
# mid-transfer. Each scenario prints PASS or FAIL with its figures; the
# script exits 1 if any failed.
#
#   1  RECEIVERS receivers fetch one file of SIZE1_MB MiB from one sender at
#      once (send -receivers RECEIVERS). Every copy must be byte-identical,
#      every receiver and the sender must exit 0, and the sender must print
#      "Receiver N of RECEIVERS has everything." for every N. Figures: wall
#      time, aggregate MB/s, peak RSS of the sender, the server and the
#      receivers.
#   2  A fault proxy between the receiver and the server cuts the relay up to
#      CUTS times during one receive of about SIZE2_MB MiB. The receive must
#      finish in that run, byte-identical, exit 0; the sender must report the
#      interruptions and finish serving. 2 closes the cut connections in
#      order (FIN), 2r resets them (RST).
#   3  The sender is killed with SIGKILL mid-transfer. The receiver must end
#      by itself with exit 1 and one final sentence, keep its ".part" files
#      and leave no file of the transfer under its final name half written.
#   4  The server is stopped mid-transfer and a new one started on the same
#      port, once with SIGKILL (4a) and once with SIGTERM and a short drain
#      (4b). Both sides must end by themselves, with exit 0 only when the
#      receiver has everything and otherwise exit 1 with one final sentence;
#      no file under a final name may differ from its source.
#
# Options (environment):
#   ONLY=1,2,2r,3,4    scenarios to run (4 means both 4a and 4b)
#   RECEIVERS=20       receivers of scenario 1
#   SIZE1_MB=100       file of scenario 1
#   SIZE2_MB=200       large file of scenarios 2 to 4 (beside two small ones)
#   CUTS=8             cuts of scenario 2
#   SEED=              seed of the cut points (default: random, printed)
#   RATE=25000000      bytes per second the proxy lets through in scenarios 3
#                      and 4, so that the fault lands in the middle
#   SENDER_GRACE=10s   the server's -sender-grace in scenario 3: how long a
#                      share outlives its vanished sender
#   LIMIT=300          seconds one scenario may take before it is killed
#   BUILD_DIR=<repo>/build-bench   where the Release binaries are
#   FAULT_PROXY=<BUILD_DIR>/bench/fault_proxy   the proxy program
#   BUILD=auto         auto: build if a binary is missing; 1: always build
#                      (ninja rebuilds what changed); 0: never
#   KEEP=0             1 keeps the work folder; otherwise only the logs of a
#                      failed run are kept
#
# Everything runs on 127.0.0.1 with port 0 (the restarted server reuses the
# port its predecessor was given). Each scenario runs in its own process
# group, which is ended on every way out.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
self="$here/$(basename "${BASH_SOURCE[0]}")"

ONLY=${ONLY:-1,2,2r,3,4}
RECEIVERS=${RECEIVERS:-20}
SIZE1_MB=${SIZE1_MB:-100}
SIZE2_MB=${SIZE2_MB:-200}
CUTS=${CUTS:-8}
SEED=${SEED:-}
RATE=${RATE:-25000000}
SENDER_GRACE=${SENDER_GRACE:-10s}
LIMIT=${LIMIT:-300}
BUILD_DIR=${BUILD_DIR:-$repo/build-bench}
BUILD=${BUILD:-auto}
KEEP=${KEEP:-0}

NOT_FOUND="this link does not exist any more: it expired, was cancelled, or the sender closed their program"

log() { printf '   %s\n' "$*" >&2; }

# ---------------------------------------------------------------------------
# Inside a scenario: processes, waits, checks. A scenario runs as a separate
# invocation of this script ("__scenario NAME"), the leader of its own
# process group; everything it starts stays in that group.

declare -A PID=()
FAILS=()

fail() {
  FAILS+=("$*")
  log "FAIL: $*"
}

# start NAME CMD...: runs CMD in the background with its standard output
# in $L/NAME.out and its standard error in $L/NAME.err.
start() {
  local name=$1
  shift
  "$@" > "$L/$name.out" 2> "$L/$name.err" < /dev/null &
  PID[$name]=$!
}

# start_timed NAME CMD...: the same under /usr/bin/time, which writes
# "peakKiB wallSeconds" to $L/NAME.time.
start_timed() {
  local name=$1
  shift
  /usr/bin/time -f '%M %e' -o "$L/$name.time" "$@" > "$L/$name.out" 2> "$L/$name.err" < /dev/null &
  PID[$name]=$!
}

# real_pid NAME: the program's own process (the child of /usr/bin/time).
real_pid() {
  local pid=${PID[$1]} kid
  kid=$(cat "/proc/$pid/task/$pid/children" 2> /dev/null || true)
  kid=${kid%% *}
  echo "${kid:-$pid}"
}

running() { kill -0 "${PID[$1]}" 2> /dev/null; }

# first_line NAME [SECONDS]: prints the first line of NAME's standard
# output once it is complete; fails if NAME ends first or after SECONDS.
first_line() {
  local name=$1 limit=${2:-30} i
  for ((i = 0; i < limit * 20; i++)); do
    if [ -s "$L/$name.out" ] && [ "$(wc -l < "$L/$name.out")" -ge 1 ]; then
      head -n 1 "$L/$name.out"
      return 0
    fi
    running "$name" || break
    sleep 0.05
  done
  log "$name printed no first line: $(tail -n 3 "$L/$name.err" 2> /dev/null | tr '\n' ' ')"
  return 1
}

# wait_done NAME SECONDS: waits for NAME and sets RC[NAME] to its exit
# status; after SECONDS it kills NAME and sets 124.
declare -A RC=()
wait_done() {
  local name=$1 limit=$2 pid=${PID[$1]} i rc=0
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2> /dev/null; then
    log "$name still running after ${limit}s: killed"
    kill -KILL "$(real_pid "$name")" "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
    RC[$name]=124
    return 0
  fi
  # (Its standard error holds the shell's "Killed" note for a process that
  # a scenario killed on purpose.)
  wait "$pid" 2> /dev/null || rc=$?
  RC[$name]=$rc
}

# left MARGIN: seconds left of this scenario's LIMIT (SECONDS counts from
# its start), less MARGIN for the checks after the wait; at least 5.
left() {
  local n=$((LIMIT - SECONDS - $1))
  echo $((n < 5 ? 5 : n))
}

# wait_line NAME REGEX SECONDS: waits until NAME's standard error has a
# line that matches REGEX; fails if NAME ends first or after SECONDS.
wait_line() {
  local name=$1 re=$2 limit=$3 i
  for ((i = 0; i < limit * 20; i++)); do
    grep -Eq -- "$re" "$L/$name.err" 2> /dev/null && return 0
    running "$name" || break
    sleep 0.05
  done
  grep -Eq -- "$re" "$L/$name.err" 2> /dev/null
}

# last_line NAME: the final line of NAME's standard error.
last_line() { tail -n 1 "$L/$1.err" 2> /dev/null | tr -d '\r'; }

# kind_of SENTENCE: whether a final line is one of the explained sentences
# (by the server's refusal code) or an error's own text shown as it is.
kind_of() {
  local s=${1#tolvek-cli: }
  case $s in
    "$NOT_FOUND") echo "explained: not-found" ;;
    "the server does not accept new links at the moment") echo "explained: closed" ;;
    "the other side did not answer in time") echo "explained: timeout" ;;
    "the other side cancelled the transfer") echo "explained: cancelled by the peer" ;;
    "the server refused: "*) echo "unlisted refusal code" ;;
    "") echo "none" ;;
    *) echo "an error's own text, not an explained sentence" ;;
  esac
}

# peak_mib NAME: peak resident set in MiB from /usr/bin/time, "-" if none.
peak_mib() {
  local line
  line=$(grep -E '^[0-9]+ [0-9.]+$' "$L/$1.time" 2> /dev/null | tail -n 1 || true)
  if [ -z "$line" ]; then echo -; else awk '{ printf "%.1f", $1 / 1024 }' <<< "$line"; fi
}

now_us() {
  local t=$EPOCHREALTIME
  echo "${t/./}"
}

# start_server NAME [OPTIONS...]: a server on 127.0.0.1:0 (or the -listen
# given among OPTIONS); sets BASE to its address.
start_server() {
  local name=$1
  shift
  start "$name" "$SERVER" -listen 127.0.0.1:0 "$@"
  BASE=$(first_line "$name") || return 1
  case $BASE in
    http://127.0.0.1:*) ;;
    *)
      log "$name printed '$BASE' instead of its address"
      return 1
      ;;
  esac
}

# start_proxy NAME TARGET_BASE [OPTIONS...]: a fault proxy in front of a
# server; sets PROXY to "http://HOST:PORT".
start_proxy() {
  local name=$1 target=$2 hp
  shift 2
  start "$name" "$FAULT_PROXY" -target "${target#http://}" "$@"
  hp=$(first_line "$name") || return 1
  PROXY="http://$hp"
}

# via LINK PROXY: the same link with the proxy's address as its base.
via() { echo "$2/${1#http://*/}"; }

# stop_proc NAME: SIGTERM, then SIGKILL after 10 s.
stop_proc() {
  local name=$1 i
  running "$name" || { wait "${PID[$name]}" 2> /dev/null || true; return 0; }
  kill -TERM "$(real_pid "$name")" 2> /dev/null || true
  for ((i = 0; i < 100; i++)); do
    running "$name" || break
    sleep 0.1
  done
  kill -KILL "$(real_pid "$name")" "${PID[$name]}" 2> /dev/null || true
  wait "${PID[$name]}" 2> /dev/null || true
}

# Ends every process this scenario started that still runs. Whatever is
# left (a child of /usr/bin/time) is in this scenario's process group, which
# the main script ends after the scenario.
scenario_cleanup() {
  local rc=$? name left=0
  trap - EXIT INT TERM
  for name in "${!PID[@]}"; do
    if running "$name"; then
      kill -TERM "$(real_pid "$name")" "${PID[$name]}" 2> /dev/null || true
      left=1
    fi
  done
  [ "$left" = 0 ] || sleep 0.3
  for name in "${!PID[@]}"; do
    if running "$name"; then kill -KILL "$(real_pid "$name")" "${PID[$name]}" 2> /dev/null || true; fi
  done
  exit "$rc"
}

tree_digest() {
  (cd "$1" && find . -type f ! -name '*.part' -printf '%P\0' | sort -z | xargs -0 -r sha256sum) | sha256sum | cut -d' ' -f1
}

# check_final_names OUT: every file under a final name in OUT must equal the
# file of the same name in the source set; lists the ".part" files. Sets
# FINAL (files under final names) and PARTS (".part" files, with sizes).
check_final_names() {
  local out=$1 f rel ok=0
  FINAL=""
  PARTS=""
  while IFS= read -r -d '' f; do
    rel=${f#"$out"/}
    case $rel in
      *.part)
        PARTS+="${rel} ($(stat -c %s "$f") bytes) "
        ;;
      *)
        FINAL+="$rel "
        if ! cmp -s "$f" "$W/data/$rel"; then
          fail "$rel is under its final name but differs from the source ($(stat -c %s "$f") of $(stat -c %s "$W/data/$rel" 2> /dev/null || echo '?') bytes)"
          ok=1
        fi
        ;;
    esac
  done < <(find "$out" -type f -print0 | sort -z)
  return $ok
}

# report NAME FIGURES...: the scenario's verdict.
report() {
  local name=$1
  shift
  if [ ${#FAILS[@]} -eq 0 ]; then
    printf 'PASS %s: %s\n' "$name" "$*"
  else
    printf 'FAIL %s: %s\n' "$name" "$*"
    local f
    for f in "${FAILS[@]}"; do printf '     - %s\n' "$f"; done
    return 1
  fi
}

# ---------------------------------------------------------------------------
# Scenario 1: many receivers at once.

scenario_1() {
  local n=$RECEIVERS src="$W/data/one.bin" want link t0 t1 i bad=0 missing=""
  want=$(sha256sum < "$src" | cut -d' ' -f1)
  start_timed server "$SERVER" -listen 127.0.0.1:0
  BASE=$(first_line server) || { fail "server did not start"; report 1 -; return; }
  start_timed sender "$CLI" send -server "$BASE" -receivers "$n" "$src"
  link=$(first_line sender) || { fail "sender printed no link"; report 1 -; return; }
  t0=$(now_us)
  for ((i = 1; i <= n; i++)); do
    mkdir -p "$W/out/r$i"
    start_timed "recv$i" "$CLI" receive -o "$W/out/r$i" -yes -quiet "$link"
  done
  for ((i = 1; i <= n; i++)); do
    wait_done "recv$i" "$(left 30)"
  done
  t1=$(now_us)
  wait_done sender 60
  stop_proc server

  for ((i = 1; i <= n; i++)); do
    if [ "${RC[recv$i]}" != 0 ]; then
      fail "receiver $i exited ${RC[recv$i]}: $(last_line "recv$i")"
    elif [ "$(sha256sum < "$W/out/r$i/one.bin" 2> /dev/null | cut -d' ' -f1)" != "$want" ]; then
      fail "receiver $i: copy differs from the source"
      bad=$((bad + 1))
    fi
  done
  [ "${RC[sender]}" = 0 ] || fail "sender exited ${RC[sender]}: $(last_line sender)"
  for ((i = 1; i <= n; i++)); do
    grep -qxF "Receiver $i of $n has everything." "$L/sender.err" || missing+="$i "
  done
  [ -z "$missing" ] || fail "sender printed no \"Receiver N of $n has everything.\" for N = $missing"
  local count
  count=$(grep -c "^Receiver [0-9]* of $n has everything\.$" "$L/sender.err" || true)
  [ "$count" = "$n" ] || fail "sender printed $count \"has everything\" lines, not $n"

  local us=$((t1 - t0)) maxr=0 r
  for ((i = 1; i <= n; i++)); do
    r=$(peak_mib "recv$i")
    [ "$r" = - ] || maxr=$(awk -v a="$maxr" -v b="$r" 'BEGIN { print (b > a) ? b : a }')
  done
  local fig identical=no
  [ "$bad" = 0 ] && [ ${#FAILS[@]} = 0 ] && identical=yes
  fig=$(awk -v n="$n" -v mb="$SIZE1_MB" -v us="$us" 'BEGIN {
    printf "%d receivers x %d MiB: wall %.2f s, aggregate %.1f MB/s", n, mb, us / 1e6, n * mb * 1048576 / us }')
  fig+=", peak RSS sender $(peak_mib sender) MiB, server $(peak_mib server) MiB"
  fig+=", receiver 1 $(peak_mib recv1) MiB (largest receiver $maxr MiB), all copies identical: $identical"
  report 1 "$fig"
}

# ---------------------------------------------------------------------------
# Scenario 2: the relay cut again and again.

# scenario_2 NAME [-reset]: the cuts close the connections in order, or
# reset them.
scenario_2() {
  local name=$1 how=${2:-} link t0 t1 seed=${SEED:-$((RANDOM * 32768 + RANDOM))} cuts interrupted
  # Cut points between 1 MiB and 24 MiB: CUTS of them sum to less than the
  # large file alone, so every cut happens before the transfer can end.
  local max=$((24 * 1048576))
  start_server server || { fail "server did not start"; report "$name" -; return; }
  start_proxy proxy "$BASE" -cuts "$CUTS" -min-bytes 1048576 -max-bytes "$max" -seed "$seed" ${how:+"$how"} ||
    { fail "proxy did not start"; report "$name" -; return; }
  start sender "$CLI" send -server "$BASE" -receivers 1 "$W/data/set"
  link=$(first_line sender) || { fail "sender printed no link"; report "$name" -; return; }
  t0=$(now_us)
  start receiver "$CLI" receive -o "$W/out" -yes "$(via "$link" "$PROXY")"
  wait_done receiver "$(left 30)"
  t1=$(now_us)
  wait_done sender 30
  stop_proc proxy
  stop_proc server

  cuts=$(grep -c '^cut ' "$L/proxy.out" || true)
  interrupted=$(grep -c '^A transfer was interrupted: ' "$L/sender.err" || true)
  [ "${RC[receiver]}" = 0 ] || fail "receiver exited ${RC[receiver]}: $(last_line receiver)"
  if [ "${RC[receiver]}" = 0 ] && [ "$(tree_digest "$W/out/set")" != "$SET_SHA" ]; then
    fail "received files differ from the source"
  fi
  [ -z "$(find "$W/out" -name '*.part')" ] || fail "\".part\" files left after success: $(find "$W/out" -name '*.part' | tr '\n' ' ')"
  [ "$cuts" -ge 1 ] || fail "the proxy cut nothing (seed $seed)"
  [ "$interrupted" -ge 1 ] || fail "the sender printed no \"A transfer was interrupted: ...\" line"
  [ "${RC[sender]}" = 0 ] || fail "sender exited ${RC[sender]}: $(last_line sender)"
  local why
  why=$(grep '^A transfer was interrupted: ' "$L/sender.err" | sed 's/^A transfer was interrupted: //; s/\. The receiver can resume with the same link\.$//' |
    sort | uniq -c | awk '{ c = $1; $1 = ""; printf "%s%d x \"%s\"", sep, c, substr($0, 2); sep = ", " }')
  local fig
  fig=$(awk -v us="$((t1 - t0))" -v b="$SET_BYTES" 'BEGIN {
    printf "%.1f MiB in %.2f s (%.1f MB/s)", b / 1048576, us / 1e6, b / us }')
  fig+=", $cuts of $CUTS cuts ($([ -n "$how" ] && echo reset || echo closed), seed $seed)"
  fig+=", relay connections of the receiver $(grep -c 'relay ready.*side=receiver' "$L/server.err" || true)"
  fig+=", sender interruptions $interrupted ($why), receiver exit ${RC[receiver]}, sender exit ${RC[sender]}"
  report "$name" "$fig"
}

# ---------------------------------------------------------------------------
# Scenario 3: the sender killed mid-transfer.

scenario_3() {
  local link t_kill t_end sentence verdict
  start_server server -sender-grace "$SENDER_GRACE" || { fail "server did not start"; report 3 -; return; }
  start_proxy proxy "$BASE" -rate "$RATE" || { fail "proxy did not start"; report 3 -; return; }
  start sender "$CLI" send -server "$BASE" -receivers 1 "$W/data/set"
  link=$(first_line sender) || { fail "sender printed no link"; report 3 -; return; }
  start receiver "$CLI" receive -o "$W/out" -yes "$(via "$link" "$PROXY")"
  if ! wait_line receiver '^[3-9]0%, ' 120; then
    fail "the receiver never got to 30% (last line: $(last_line receiver))"
    report 3 -
    return
  fi
  kill -KILL "${PID[sender]}"
  t_kill=$(now_us)
  wait "${PID[sender]}" 2> /dev/null || true
  wait_done receiver "$(left 30)"
  t_end=$(now_us)
  stop_proc proxy
  stop_proc server

  sentence=$(last_line receiver)
  [ "${RC[receiver]}" = 1 ] || fail "receiver exited ${RC[receiver]}, not 1"
  case $sentence in
    "tolvek-cli: $NOT_FOUND") verdict="the not-found sentence (what the user should see: the sender's program is gone)" ;;
    "tolvek-cli: "?*) verdict="another sentence ($(kind_of "$sentence"))" ;;
    *)
      verdict="no final sentence"
      fail "the receiver's last line is not a final \"tolvek-cli: ...\" sentence"
      ;;
  esac
  check_final_names "$W/out" || true
  [ -n "$PARTS" ] || fail "no \".part\" file kept"
  [ -f "$W/out/set/b.bin.part" ] || fail "the unfinished set/b.bin.part is gone"
  [ ! -e "$W/out/set/b.bin" ] || fail "the unfinished set/b.bin is under its final name"
  local fig
  fig="receiver ended $(awk -v us="$((t_end - t_kill))" 'BEGIN { printf "%.1f s", us / 1e6 }') after the kill"
  fig+=" (server -sender-grace $SENDER_GRACE), exit ${RC[receiver]}, last line \"$sentence\": $verdict"
  fig+="; kept: ${PARTS:-none}; under final names: ${FINAL:-none}"
  report 3 "$fig"
}

# ---------------------------------------------------------------------------
# Scenario 4: the server restarted mid-transfer (SIG is KILL or TERM).

scenario_4() {
  local sig=$1 link port t_kill t_up sentence_r sentence_s notes i drain=()
  [ "$sig" = TERM ] && drain=(-drain-grace 3s)
  start_server server "${drain[@]}" || { fail "server did not start"; report "4$2" -; return; }
  port=${BASE##*:}
  start_proxy proxy "$BASE" -rate "$RATE" || { fail "proxy did not start"; report "4$2" -; return; }
  start sender "$CLI" send -server "$BASE" -receivers 1 "$W/data/set"
  link=$(first_line sender) || { fail "sender printed no link"; report "4$2" -; return; }
  start receiver "$CLI" receive -o "$W/out" -yes "$(via "$link" "$PROXY")"
  if ! wait_line receiver '^[3-9]0%, ' 120; then
    fail "the receiver never got to 30% (last line: $(last_line receiver))"
    report "4$2" -
    return
  fi
  # The shell's note about the killed server goes to a log, not the report.
  {
    kill "-$sig" "${PID[server]}"
    t_kill=$(now_us)
    wait_done server 60
  } 2>> "$L/shell.err"
  # A new server on the same port, as soon as the port is free again.
  for ((i = 0; i < 40; i++)); do
    if start_server server2 -listen "127.0.0.1:$port" 2> /dev/null && [ "$BASE" = "http://127.0.0.1:$port" ]; then
      break
    fi
    wait "${PID[server2]}" 2> /dev/null || true
    BASE=""
    sleep 0.25
  done
  t_up=$(now_us)
  [ -n "$BASE" ] || fail "no new server could listen on port $port: $(tail -n 2 "$L/server2.err" | tr '\n' ' ')"
  wait_done receiver "$(left 20)"
  wait_done sender "$(left 15)"
  stop_proc proxy
  stop_proc server2

  sentence_r=$(last_line receiver)
  sentence_s=$(last_line sender)
  if [ "${RC[receiver]}" = 0 ]; then
    [ "$(tree_digest "$W/out/set")" = "$SET_SHA" ] || fail "receiver exited 0 but its files differ from the source"
  else
    [ "${RC[receiver]}" = 1 ] || fail "receiver exited ${RC[receiver]}, not 0 or 1"
    case $sentence_r in "tolvek-cli: "?*) ;; *) fail "the receiver's last line is not a final sentence" ;; esac
  fi
  if [ "${RC[sender]}" = 0 ]; then
    [ "${RC[receiver]}" = 0 ] || fail "the sender exited 0 although its receiver failed"
  else
    [ "${RC[sender]}" = 1 ] || fail "sender exited ${RC[sender]}, not 0 or 1"
    case $sentence_s in "tolvek-cli: "?*) ;; *) fail "the sender's last line is not a final sentence" ;; esac
  fi
  check_final_names "$W/out" || true
  local fig="SIG$sig"
  [ "$sig" = TERM ] && fig+=" (-drain-grace 3s)"
  fig+=", old server exit ${RC[server]}"
  fig+=", new server up $(awk -v us="$((t_up - t_kill))" 'BEGIN { printf "%.1f s", us / 1e6 }') after the signal"
  fig+="; receiver exit ${RC[receiver]} \"$sentence_r\" ($(kind_of "$sentence_r"))"
  fig+="; sender exit ${RC[sender]} \"$sentence_s\" ($(kind_of "$sentence_s"))"
  notes=$(grep '^A transfer was interrupted: ' "$L/sender.err" | sort | uniq -c | sed 's/^ *//' | tr '\n' ' ' || true)
  fig+="; sender notes: ${notes:-none}"
  fig+="; kept: ${PARTS:-none}; under final names: ${FINAL:-none}"
  report "4$2" "$fig"
}

scenario_main() {
  local name=$1
  L="$W/log/$name"
  mkdir -p "$L" "$W/out"
  trap scenario_cleanup EXIT
  trap 'exit 130' INT TERM
  case $name in
    1) scenario_1 ;;
    2) scenario_2 2 ;;
    2r) scenario_2 2r -reset ;;
    3) scenario_3 ;;
    4a) scenario_4 KILL a ;;
    4b) scenario_4 TERM b ;;
  esac
}

# ---------------------------------------------------------------------------
# The main script: build, data, one scenario after another.

binaries() {
  CLI="$BUILD_DIR/tolvek-cli"
  SERVER="$BUILD_DIR/tolvek-server"
  FAULT_PROXY=${FAULT_PROXY:-$BUILD_DIR/bench/fault_proxy}
  local want=$BUILD try
  if [ "$want" = auto ]; then
    want=0
    [ -x "$CLI" ] && [ -x "$SERVER" ] && [ -x "$FAULT_PROXY" ] || want=1
  fi
  if [ "$want" = 1 ]; then
    # Other developers share this build folder, and their code may not
    # compile at every moment: try again a few times.
    for try in 1 2 3 4 5; do
      log "building tolvek-cli, tolvek-server and fault_proxy (Release) in $BUILD_DIR (try $try)"
      if { cmake -S "$repo" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVEK_BENCH=ON &&
        cmake --build "$BUILD_DIR" --target tolvek-cli tolvek-server fault_proxy; } > "$W/log/build.log" 2>&1; then
        break
      fi
      tail -n 5 "$W/log/build.log" >&2
      [ "$try" = 5 ] || sleep 60
    done
  fi
  local b
  for b in "$CLI" "$SERVER" "$FAULT_PROXY"; do
    if [ ! -x "$b" ]; then
      echo "soak: $b is missing (see $W/log/build.log)" >&2
      ANY_FAIL=1
      exit 1
    fi
  done
  if ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$BUILD_DIR/CMakeCache.txt" 2> /dev/null; then
    log "WARNING: $BUILD_DIR is not a Release build: the figures are not comparable"
  fi
}

make_data() {
  mkdir -p "$W/data/set"
  head -c $((SIZE1_MB * 1048576)) /dev/urandom > "$W/data/one.bin"
  head -c $((1 * 1048576)) /dev/urandom > "$W/data/set/a.bin"
  head -c $((SIZE2_MB * 1048576)) /dev/urandom > "$W/data/set/b.bin"
  head -c $((4 * 1048576)) /dev/urandom > "$W/data/set/c.bin"
  SET_BYTES=$(((SIZE2_MB + 5) * 1048576))
  SET_SHA=$(tree_digest "$W/data/set")
}

RUNNING=""
main_cleanup() {
  if [ -n "$RUNNING" ]; then
    kill -TERM -- -"$RUNNING" 2> /dev/null || true
    sleep 0.5
    kill -KILL -- -"$RUNNING" 2> /dev/null || true
    wait "$RUNNING" 2> /dev/null || true
  fi
  if [ -n "${W:-}" ] && [ -d "$W" ]; then
    if [ "$KEEP" = 1 ]; then
      echo "soak: work folder kept: $W" >&2
    elif [ "${ANY_FAIL:-0}" = 1 ]; then
      rm -rf "$W/data" "$W/out"
      echo "soak: logs kept in $W/log" >&2
    else
      rm -rf "$W"
    fi
  fi
}

main() {
  local s list=() need_mb avail_mb
  for s in ${ONLY//,/ }; do
    case $s in
      1 | 2 | 2r | 3 | 4a | 4b) list+=("$s") ;;
      4) list+=(4a 4b) ;;
      *)
        echo "soak: unknown scenario '$s' in ONLY (known: 1,2,2r,3,4,4a,4b)" >&2
        exit 2
        ;;
    esac
  done
  # Data, the copies of scenario 1 and one copy of the set, and some room.
  need_mb=$((SIZE1_MB * (RECEIVERS + 1) + 2 * (SIZE2_MB + 5) + 512))
  avail_mb=$(df -Pm /tmp | awk 'NR == 2 { print $4 }')
  if [ "$avail_mb" -lt "$need_mb" ]; then
    echo "soak: /tmp has $avail_mb MiB free, this run needs about $need_mb MiB" >&2
    exit 1
  fi
  W=$(mktemp -d /tmp/tolvek-soak.XXXXXX)
  mkdir -p "$W/log"
  export W
  trap main_cleanup EXIT
  trap 'echo "soak: interrupted" >&2; exit 130' INT TERM
  binaries
  export CLI SERVER FAULT_PROXY
  make_data
  export SET_BYTES SET_SHA
  echo "soak: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); binaries in $BUILD_DIR" >&2

  ANY_FAIL=0
  local rc t0 t1 summary=()
  for s in "${list[@]}"; do
    echo "== scenario $s" >&2
    rm -rf "$W/out"
    t0=$SECONDS
    # The scenario leads its own process group; after LIMIT seconds the
    # whole group is ended.
    setsid "$self" __scenario "$s" &
    RUNNING=$!
    rc=0
    for ((t1 = 0; t1 < LIMIT * 10; t1++)); do
      kill -0 "$RUNNING" 2> /dev/null || break
      sleep 0.1
    done
    if kill -0 "$RUNNING" 2> /dev/null; then
      echo "FAIL $s: did not end within $LIMIT s; killed" >&2
      kill -TERM -- -"$RUNNING" 2> /dev/null || true
      sleep 2
      kill -KILL -- -"$RUNNING" 2> /dev/null || true
      rc=124
    fi
    wait "$RUNNING" || rc=$?
    # Anything left in its group goes too.
    kill -KILL -- -"$RUNNING" 2> /dev/null || true
    RUNNING=""
    summary+=("$s: $([ "$rc" = 0 ] && echo PASS || echo FAIL) ($((SECONDS - t0)) s)")
    [ "$rc" = 0 ] || ANY_FAIL=1
    rm -rf "$W/out"
  done
  echo "== summary: ${summary[*]}; load $(cut -d' ' -f1-3 /proc/loadavg)"
  [ "$ANY_FAIL" = 0 ]
}

if [ "${1:-}" = __scenario ]; then
  scenario_main "$2"
else
  main "$@"
fi
