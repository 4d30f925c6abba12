#!/usr/bin/env bash
# Builds tolvek and runs the whole test suite:
#   1. the normal build (warnings as errors) and every test;
#   1b. the cluster tests (ctest label "cluster"): tolvek-cli through
#      HAProxy in front of three server nodes on one Redis;
#   2. the Debian packages (scripts/package.sh, lintian) and the installed
#      programs (dist/package_test.sh), also after cmake --install;
#   3. the same tests under AddressSanitizer + UndefinedBehaviorSanitizer;
#   4. the tests of concurrent code (ctest label tsan) under ThreadSanitizer;
#   5. each fuzz target briefly (FUZZ_SECONDS, default 10) under AddressSanitizer;
#   6. the Windows build (scripts/build-windows.sh) and its tests under wine.
# Build folders: build/, build-asan/, build-tsan/, build-fuzz/, build-windows/.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
ctest_jobs=${CTEST_JOBS:-$(( jobs > 8 ? 8 : jobs ))}

configure() {  # folder, extra cmake arguments...
  JOBS=$jobs ./scripts/build.sh "$@"
}

echo "== build and test (at ${SECONDS}s)"
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j "$ctest_jobs" --timeout 600 -LE cluster

echo "== cluster: HAProxy, three nodes, one Redis (at ${SECONDS}s)"
# Never skipped: without redis-server or haproxy the tests fail and say so.
for tool in redis-server haproxy; do
  command -v "$tool" > /dev/null ||
    { echo "test.sh: $tool is missing, the cluster tests cannot run (scripts/install.sh)" >&2; exit 1; }
done
ctest --test-dir build --output-on-failure -j "$ctest_jobs" --timeout 300 -L cluster --no-tests=error

echo "== packages and the installed programs (at ${SECONDS}s)"
JOBS=$jobs ./scripts/package.sh
./dist/package_test.sh build/packages build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer (at ${SECONDS}s)"
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DTOLVEK_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j "$ctest_jobs" --timeout 900

echo "== ThreadSanitizer (the libraries' concurrent code and the server) (at ${SECONDS}s)"
# Only the test binaries that run under ThreadSanitizer (ctest label "tsan").
cmake -S . -B build-tsan -G Ninja -DTOLVEK_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DTOLVEK_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target tolvek_base_test tolvek_protocol_test tolvek_engine_test \
  tolvek_net_test tolvek_server_test
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$ctest_jobs" --timeout 900 -L tsan

if [ -d fuzz ]; then
  echo "== fuzz targets (${FUZZ_SECONDS:-10} s each, at ${SECONDS}s)"
  FUZZ_SECONDS=${FUZZ_SECONDS:-10} ./scripts/fuzz.sh
fi
echo "== Windows: cross build, tests under wine (at ${SECONDS}s)"
# Never skipped: a machine that cannot build or run it fails here and says why.
JOBS=$jobs ./scripts/build-windows.sh build-windows ||
  { echo "test.sh: the Windows build failed (see above)" >&2; exit 1; }
ctest --test-dir build-windows --output-on-failure -j "$ctest_jobs" --timeout 600 --no-tests=error
echo "== Windows: transfers across the platforms (at ${SECONDS}s)"
./tests/windows_e2e.sh build build-windows

echo "== all tests passed (at ${SECONDS}s)"
