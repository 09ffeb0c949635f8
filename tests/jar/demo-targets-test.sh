#!/usr/bin/env bash
# Fails when scripts/demo.sh would build a test or a benchmark: every command
# Ninja runs from scratch for the demo's targets (the layer and the raw demo)
# must come from outside tests/ and bench/. The same query for a test target
# shows that the check sees such commands.
# Usage: demo-targets-test.sh SOURCE_DIR BUILD_DIR NINJA
set -eu
src=$1 build=$2 ninja=$3
[ -f "$build/build.ninja" ] || { echo "demo-targets-test: not a Ninja build; skipped"; exit 77; }
outside='(^|[ =])(tests|bench)/'
# Ninja's commands name sources by absolute path and outputs relative to the
# build: both are made relative, so that the checkout's own place (which may
# lie under a folder named tests or bench) cannot match.
commands() {
  local out
  out=$("$ninja" -C "$build" -t commands "$@")
  out=${out//"$(cd "$src" && pwd)/"/}
  out=${out//"$(cd "$build" && pwd)/"/}
  printf '%s\n' "$out"
}
if ! commands jar_loader_test_jar | grep -qE "$outside"; then
  echo "demo-targets-test: the query does not show a test's commands" >&2
  exit 1
fi
rc=0
for mode in "" --raw; do
  targets=$("$src/scripts/demo.sh" "$build" $mode --targets)
  echo "demo.sh $mode builds: $targets"
  bad=$(commands $targets | grep -E "$outside" | head -5 || true)
  if [ -n "$bad" ]; then
    echo "demo-targets-test: demo.sh $mode builds tests or benchmarks:" >&2
    echo "$bad" >&2
    rc=1
  fi
done
exit $rc
