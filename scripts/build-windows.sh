#!/usr/bin/env bash
# Cross-builds tolvek for 64-bit Windows into a folder (default build-windows/):
# tolvek-cli.exe, tolvek-server.exe and the portable test binaries, all
# static (no DLLs beside them). ctest in that folder runs the tests under wine.
#
# Usage: scripts/build-windows.sh [FOLDER] [extra cmake arguments...]
#
# OpenSSL for Windows is built once from Debian's own source package of the
# installed OpenSSL and kept in a cache folder outside the checkout, reused
# while the version matches:
#   $TOLVEK_CACHE, else /var/cache/tolvek when writable, else
#   ${XDG_CACHE_HOME:-~/.cache}/tolvek.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-windows}
shift || true
jobs=${JOBS:-$(nproc)}

say() { echo "build-windows: $*" >&2; }
die() { say "$*"; exit 1; }

# The cross compilers, wine and the tools to unpack a source package.
./scripts/install.sh >/dev/null || die "scripts/install.sh could not install the cross compilers and wine"
command -v x86_64-w64-mingw32-g++-posix >/dev/null || die "x86_64-w64-mingw32-g++-posix is missing"
[ -x /usr/lib/wine/wine64 ] || die "/usr/lib/wine/wine64 is missing: the tests cannot run"

if [ -n "${TOLVEK_CACHE:-}" ]; then
  cache=$TOLVEK_CACHE
elif mkdir -p /var/cache/tolvek 2>/dev/null && [ -w /var/cache/tolvek ]; then
  cache=/var/cache/tolvek
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/tolvek
fi
mkdir -p "$cache"

# OpenSSL's version: the host's own when its source can still be had, else
# the newest source that the package lists offer (a security update may
# have replaced the host's). The compiler is part of the key as well.
installed=$(dpkg-query -W -f='${source:Version}' libssl-dev 2>/dev/null) ||
  die "libssl-dev is not installed, so the OpenSSL version is unknown"
gccver=$(x86_64-w64-mingw32-gcc-posix -dumpversion)
cached() { echo "$cache/openssl-mingw-$1-gcc$gccver"; }

ensure_deb_src() {
  # A deb-src entry for the suites the system already uses, so that
  # apt-get source finds the package.
  local list=/etc/apt/sources.list.d/tolvek-deb-src.sources
  grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/ && return 0
  [ -w /etc/apt/sources.list.d ] || die "no deb-src entry for apt and no right to add one ($list); run as root once"
  local src=/etc/apt/sources.list.d/debian.sources
  [ -f "$src" ] || die "no $src to copy a deb-src entry from"
  sed 's/^Types:.*/Types: deb-src/' "$src" >"$list"
  say "added $list"
  apt-get update -qq
}

build_openssl() {  # version; fails when its source cannot be had
  local version=$1 work
  work=$(mktemp -d "$cache/openssl-work.XXXXXX")
  # shellcheck disable=SC2064
  trap "rm -rf '$work'" RETURN
  (cd "$work" && apt-get source -qq --download-only "openssl=$version" >"$work/fetch.log" 2>&1) || {
    say "the source of OpenSSL $version cannot be had"
    return 1
  }
  say "building OpenSSL $version for Windows in $work (about a minute)"
  (cd "$work" && dpkg-source -x ./*.dsc src >"$work/unpack.log" 2>&1) || die "could not unpack the OpenSSL source"
  (
    cd "$work/src"
    ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests \
      --prefix="$work/out" --libdir=lib >"$work/configure.log" 2>&1 ||
      { tail -20 "$work/configure.log"; exit 1; }
    make -j "$jobs" CC=x86_64-w64-mingw32-gcc-posix build_libs >"$work/make.log" 2>&1 ||
      { tail -30 "$work/make.log"; exit 1; }
    make install_dev >>"$work/make.log" 2>&1 || { tail -30 "$work/make.log"; exit 1; }
  ) || die "OpenSSL build failed"
  rm -rf "$(cached "$version")"
  mv "$work/out" "$(cached "$version")"
}

# Several builds on one machine share the cache: one builds, the others wait.
exec 9>"$cache/.lock"
flock 9
rm -rf "$cache"/openssl-work.*  # left by a build that was stopped
openssl=""
if [ -f "$(cached "$installed")/lib/libcrypto.a" ]; then
  openssl=$(cached "$installed")
else
  ensure_deb_src
  candidates=$( (echo "$installed"; apt-cache showsrc openssl 2>/dev/null | sed -n 's/^Version: //p' | sort -rV) | awk '!seen[$0]++')
  for v in $candidates; do
    if [ -f "$(cached "$v")/lib/libcrypto.a" ]; then openssl=$(cached "$v"); break; fi
  done
  if [ -z "$openssl" ]; then
    start=$SECONDS
    for v in $candidates; do
      if build_openssl "$v"; then openssl=$(cached "$v"); break; fi
    done
    [ -n "$openssl" ] || die "no OpenSSL source package could be fetched (tried: $(echo $candidates))"
    say "OpenSSL built in $((SECONDS - start)) s"
  fi
fi
flock -u 9
say "OpenSSL for Windows: $openssl"

cmake -S . -B "$dir" -G Ninja -DTOLVEK_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DTOLVEK_OPENSSL_ROOT="$openssl" "$@" >/dev/null
cmake --build "$dir" -j "$jobs"

# The wine prefix of this build folder, made once before any test runs in it
# (tests run in parallel and must not race to create it).
prefix=$(cd "$dir" && pwd)/wine
if [ ! -f "$prefix/system.reg" ]; then
  say "making the wine prefix $prefix"
  WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 ||
    die "wine could not make its prefix in $prefix"
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -w || true
fi
