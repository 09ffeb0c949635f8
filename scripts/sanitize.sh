#!/usr/bin/env bash
# Sanitized runs: the VM-based suite under ASan/UBSan, the VM-free native
# programs under LeakSanitizer and ThreadSanitizer, and a 60-second fuzz.
# Fails on the first report. Usage: scripts/sanitize.sh [asan|tsan|fuzz]...
set -euo pipefail
cd "$(dirname "$0")/.."
workflows=("$@")
[ ${#workflows[@]} -gt 0 ] || workflows=(asan tsan fuzz)
for w in "${workflows[@]}"; do
  echo "== sanitize: $w"
  cmake --workflow --preset "$w"
done
