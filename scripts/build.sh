#!/usr/bin/env bash
# Configures and builds tolvek into a folder (default build/).
# Usage: scripts/build.sh [FOLDER] [extra cmake arguments...]
# TARGETS (space-separated) builds only those targets instead of everything.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja -DTOLVEK_WERROR=ON "$@" >/dev/null
# shellcheck disable=SC2086 # TARGETS is a list of words
cmake --build "$dir" -j "${JOBS:-$(nproc)}" ${TARGETS:+--target $TARGETS}
