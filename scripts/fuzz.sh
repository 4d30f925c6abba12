#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/, -DTOLVEK_FUZZ=ON),
# runs each one once over the inputs of its past findings in
# fuzz/regression/<name>/, and then fuzzes each one for FUZZ_SECONDS (default
# 30) under AddressSanitizer and UndefinedBehaviorSanitizer, starting from its
# seeds in fuzz/corpus/<name>/ and with the dictionary fuzz/<name>.dict if
# there is one. Prints the executions and findings of every target; exits
# non-zero if a regression input fails or any target found something (the
# input is kept in build-fuzz/findings/).
#   FUZZ_SECONDS=60 ./scripts/fuzz.sh            all targets
#   ./scripts/fuzz.sh manifest finish            only these
#   FUZZ_SECONDS=0 ./scripts/fuzz.sh             the regression inputs only
#   FUZZ_BUILD=build-fuzz-mine ./scripts/fuzz.sh another build folder
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
jobs=${JOBS:-$(nproc)}
dir=${FUZZ_BUILD:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVEK_FUZZ=ON -DTOLVEK_TESTS=OFF -DTOLVEK_WERROR=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target fuzz_targets

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(grep -v '^$' "$dir/fuzz_targets.txt")
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

mkdir -p "$dir/findings" "$dir/logs"
failed=0
for t in "${targets[@]}"; do
  exe="$dir/fuzz/${t}_fuzz"
  [ -x "$exe" ] || { echo "fuzz: no target $t" >&2; exit 2; }
  # Each input that once found a bug runs once; none may fail again.
  regression=(fuzz/regression/"$t"/*)
  [ -e "${regression[0]}" ] || continue
  log="$dir/logs/$t-regression.log"
  if "$exe" -timeout=10 -rss_limit_mb=2048 "${regression[@]}" >"$log" 2>&1; then
    echo "fuzz: $t: ${#regression[@]} regression input(s) pass"
  else
    failed=1
    echo "fuzz: $t: a regression input FAILED; log $log"
    { grep -E "^Running:|invariant failed|ERROR: |runtime error|SUMMARY" "$log" || true; } | tail -n 5 | sed 's/^/  /'
  fi
done
[ "$seconds" -gt 0 ] || exit "$failed"

pids=()
for t in "${targets[@]}"; do
  exe="$dir/fuzz/${t}_fuzz"
  work="$dir/corpus/$t"
  mkdir -p "$work"
  seeds="fuzz/corpus/$t"
  [ -d "$seeds" ] || seeds=""
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  # New inputs go to the working corpus; the committed seeds are only read.
  "$exe" "$work" $seeds "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/findings/$t-" \
    >"$dir/logs/$t.log" 2>&1 &
  pids+=($!)
done

for i in "${!targets[@]}"; do
  t=${targets[$i]}
  rc=0
  wait "${pids[$i]}" || rc=$?
  log="$dir/logs/$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  findings=$(find "$dir/findings" -maxdepth 1 -name "$t-*" | wc -l)
  if [ "$rc" -ne 0 ]; then
    failed=1
    echo "fuzz: $t: FAILED (exit $rc), ${runs:-?} executions, $findings finding(s); log $log"
    { grep -E "invariant failed|ERROR: |runtime error|SUMMARY" "$log" || true; } | head -5 | sed 's/^/  /'
  else
    echo "fuzz: $t: ${runs:-?} executions in ${seconds}s, no findings"
  fi
done
exit "$failed"
