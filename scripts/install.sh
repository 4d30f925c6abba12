#!/usr/bin/env bash
# Installs everything tolvek needs to build and test, from Debian packages only.
# Idempotent: packages that are already installed are skipped, and nothing is
# downloaded when everything is present. Run as root (or through sudo).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev openssl
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-dev
  python3 socat
  # The shared share store: the server's tests run once more against it.
  redis-server
  # Packages and their checks: CPack's DEB generator (dpkg-shlibdeps, file),
  # lintian, the manual pages' renderer and zsh for its completion.
  dpkg-dev file lintian man-db groff-base zsh
  # The Windows build: cross compilers, wine to run its tests (dpkg-dev,
  # above, unpacks Debian's OpenSSL source package).
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64
  # The balancer in front of several server nodes (tests/cluster,
  # bench/cluster).
  haproxy
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install: everything is already installed"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "install: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
