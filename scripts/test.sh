#!/usr/bin/env bash
# Builds the library and runs every test. Usage: scripts/test.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
# The same suite under AddressSanitizer/UBSan (in the VM), the VM-free
# programs under LeakSanitizer and ThreadSanitizer, and a 60-second fuzz.
scripts/sanitize.sh
