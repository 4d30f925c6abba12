#!/usr/bin/env bash
# The installed tolvek, as a host gets it:
#   1. the Debian packages in PACKAGE_FOLDER (scripts/package.sh), unpacked
#      into a throw-away root: their files, dependencies and conffiles; the
#      installed tolvek-cli's version; a file sent and received through the
#      installed tolvek-server on loopback, which then drains on SIGTERM; the
#      service unit (systemd-analyze verify when it is available);
#   2. cmake --install of BUILD_FOLDER into a throw-away prefix: every file in
#      its place and the unit pointing into that prefix.
# Usage: package_test.sh PACKAGE_FOLDER BUILD_FOLDER
set -euo pipefail
packages=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/tolvek-package-test.XXXXXX)
server_pid=""
sender_pid=""
cleanup() {
  for p in $sender_pid $server_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# Seconds of a duration as the programs write it: 1h2m3s, 90s, 500ms.
seconds() {
  local d=$1 total=0 n unit
  while [[ $d =~ ^([0-9]+)(ms|h|m|s)(.*)$ ]]; do
    n=${BASH_REMATCH[1]} unit=${BASH_REMATCH[2]} d=${BASH_REMATCH[3]}
    case $unit in
      h) total=$((total + n * 3600)) ;;
      m) total=$((total + n * 60)) ;;
      s) total=$((total + n)) ;;
      ms) total=$((total + n / 1000)) ;;
    esac
  done
  [ -z "$d" ] || { echo "cannot read the duration $1" >&2; return 1; }
  echo "$total"
}

# The unit stops the server with SIGTERM and waits longer than its grace.
check_unit() {  # unit file, server binary, the unit's expected ExecStart binary and settings file
  local unit=$1 server=$2 exec=$3 settings=$4 grace timeout
  grep -qx "ExecStart=$exec \$TOLVEK_SERVER_OPTS" "$unit" || fail "$unit: ExecStart is not $exec"
  grep -qx "EnvironmentFile=-$settings" "$unit" || fail "$unit: EnvironmentFile is not $settings"
  grep -qx "KillSignal=SIGTERM" "$unit" || fail "$unit: does not stop with SIGTERM"
  grep -qx "DynamicUser=yes" "$unit" || fail "$unit: no dynamic user"
  grep -qx "CapabilityBoundingSet=" "$unit" || fail "$unit: capabilities are not dropped"
  grace=$("$server" -help | sed -n '/^  -drain-grace /{n;s/.*(default \([^)]*\)).*/\1/p}')
  timeout=$(sed -n 's/^TimeoutStopSec=//p' "$unit")
  if [ -z "$grace" ] || [ -z "$timeout" ]; then
    fail "$unit: no drain grace ($grace) or stop timeout ($timeout)"
  elif [ "$(seconds "$timeout")" -le "$(seconds "$grace")" ]; then
    fail "$unit: TimeoutStopSec=$timeout is not longer than the drain grace $grace"
  fi
}

echo "== the packages in $packages"
root=$work/root
mkdir "$root"
for name in tolvek-cli tolvek-server; do
  deb=$(ls "$packages"/${name}_*.deb 2>/dev/null | head -n1)
  if [ -z "$deb" ]; then
    fail "no package $name in $packages"
    continue
  fi
  dpkg-deb -x "$deb" "$root"
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends == *libc6* ]] || fail "$name: Depends lacks the C library: [$depends]"
  echo "$name: Depends: $depends"
done
dpkg-deb -f "$packages"/tolvek-server_*.deb Depends | grep -q libssl ||
  fail "tolvek-server: Depends lacks OpenSSL"
dpkg-deb -e "$packages"/tolvek-server_*.deb "$work/control"
grep -qx /etc/default/tolvek-server "$work/control/conffiles" ||
  fail "tolvek-server: /etc/default/tolvek-server is not a conffile"
for f in usr/bin/tolvek-cli usr/bin/tolvek-server \
         usr/share/man/man1/tolvek-cli.1.gz usr/share/man/man8/tolvek-server.8.gz \
         usr/share/bash-completion/completions/tolvek-cli usr/share/zsh/vendor-completions/_tolvek-cli \
         lib/systemd/system/tolvek-server.service etc/default/tolvek-server \
         usr/share/doc/tolvek-cli/copyright usr/share/doc/tolvek-server/copyright; do
  [ -s "$root/$f" ] || fail "the packages do not hold /$f"
done
for page in usr/share/man/man1/tolvek-cli.1.gz usr/share/man/man8/tolvek-server.8.gz; do
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/$page" 2>&1 > /dev/null) ||
    fail "man -l /$page failed"
  [ -z "$out" ] || fail "man -l /$page warns: $out"
done

version=$("$root/usr/bin/tolvek-cli" version)
[[ $version =~ ^tolvek-cli\ ([0-9a-f]{12}|unknown)-[0-9]{8}T[0-9]{6}Z$ ]] ||
  fail "the installed tolvek-cli version prints [$version]"
echo "installed: $version"

unit=$root/lib/systemd/system/tolvek-server.service
check_unit "$unit" "$root/usr/bin/tolvek-server" /usr/bin/tolvek-server /etc/default/tolvek-server
if command -v systemd-analyze > /dev/null; then
  # verify wants the program it starts; point a copy of the unit at the
  # unpacked one. The manual page it names is checked above.
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" > "$work/tolvek-server.service"
  if ! out=$(timeout 60 systemd-analyze verify --man=no "$work/tolvek-server.service" 2>&1) || [ -n "$out" ]; then
    fail "systemd-analyze verify: $out"
  else
    echo "systemd-analyze verify: the unit is clean"
  fi
  timeout 60 systemd-analyze security --offline=yes "$work/tolvek-server.service" 2>/dev/null | tail -n 1 || true
else
  echo "systemd-analyze is not installed: the unit was not verified"
fi

echo "== a transfer through the installed programs"
mkfifo "$work/server.out"
"$root/usr/bin/tolvek-server" -listen 127.0.0.1:0 -drain-grace 5s > "$work/server.out" 2> "$work/server.log" &
server_pid=$!
read -r -t 30 base < "$work/server.out" || { cat "$work/server.log" >&2; fail "the server printed no address"; exit 1; }
cat "$work/server.out" > /dev/null &
mkdir "$work/sent" "$work/received"
head -c 1500000 /dev/urandom > "$work/sent/data.bin"
printf 'a second file\n' > "$work/sent/note.txt"
mkfifo "$work/link"
timeout 60 "$root/usr/bin/tolvek-cli" send -quiet -server "$base" "$work/sent" > "$work/link" 2> "$work/send.log" &
sender_pid=$!
if read -r -t 30 link < "$work/link"; then
  timeout 60 "$root/usr/bin/tolvek-cli" receive -quiet -o "$work/received" "$link" < /dev/null 2> "$work/receive.log" ||
    fail "receive failed: $(cat "$work/receive.log")"
  wait "$sender_pid" || fail "send failed: $(cat "$work/send.log")"
  sender_pid=""
  diff -r "$work/sent" "$work/received/sent" > /dev/null || fail "the received files differ from the sent ones"
else
  fail "send printed no link: $(cat "$work/send.log")"
fi

# SIGTERM drains the server, which then ends by itself with status 0.
kill -TERM "$server_pid"
for _ in $(seq 100); do
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$server_pid" 2>/dev/null; then
  fail "the server is still running 10 s after SIGTERM"
else
  status=0
  wait "$server_pid" || status=$?
  [ "$status" -eq 0 ] || fail "the server exited with $status after SIGTERM: $(tail -n 5 "$work/server.log")"
fi
server_pid=""

echo "== cmake --install into a prefix of its own"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }
for f in bin/tolvek-cli bin/tolvek-server share/man/man1/tolvek-cli.1.gz share/man/man8/tolvek-server.8.gz \
         share/bash-completion/completions/tolvek-cli share/zsh/site-functions/_tolvek-cli \
         lib/systemd/system/tolvek-server.service etc/default/tolvek-server; do
  [ -s "$prefix/$f" ] || fail "cmake --install put no $f under the prefix"
done
if [ -s "$prefix/lib/systemd/system/tolvek-server.service" ]; then
  check_unit "$prefix/lib/systemd/system/tolvek-server.service" "$prefix/bin/tolvek-server" \
    "$prefix/bin/tolvek-server" "$prefix/etc/default/tolvek-server"
fi
"$prefix/bin/tolvek-cli" version > /dev/null || fail "the tolvek-cli installed by cmake does not run"

if [ "$failed" -eq 0 ]; then
  echo "the installed programs work"
fi
exit "$failed"
