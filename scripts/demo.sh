#!/usr/bin/env bash
# Builds everything, then runs a few seconds of loopback echo through the
# library with tracing off: the server on the Java layer, or with --raw the
# one that drives the natives directly.
# Usage: scripts/demo.sh [build-dir] [--raw] [demo flags...]
#   JAVA_HOME, when set, names the JDK (17 or later) that runs the demo;
#   otherwise it is the one the build found.
#   demo flags: --connections N (64) --threads N (4 harvesters) --size BYTES (64)
#               --seconds S (3) --client-threads N (4)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=build
if [[ $# -gt 0 && $1 != --* ]]; then
  build=$1
  shift
fi
demo=layer jar=examples/layer/qorasync-demo-layer.jar
if [[ ${1:-} == --raw ]]; then
  demo=raw jar=examples/qorasync-demo-raw.jar
  shift
fi
cmake -S . -B "$build" -G Ninja
cmake --build "$build" -j "$(nproc)"
build=$(cd "$build" && pwd)

if [[ -n ${JAVA_HOME:-} ]]; then
  java=$JAVA_HOME/bin/java
else
  java=$(sed -n 's/^Java_JAVA_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
  java=${java:-java}
fi
# Tracing is off when the library cannot open ./traceaio.txt: the demo runs
# in a directory where that name is taken by a directory.
run=$(mktemp -d /tmp/qorasync-demo-XXXXXX)
trap 'rm -rf "$run"' EXIT
mkdir "$run/traceaio.txt"
echo "running in $run, where traceaio.txt is a directory (tracing off)"
cd "$run"
# The flags a JDK 22 or later needs for the jar on the class path (JDK 17
# accepts them): native access; the raw demo reads the descriptors of JDK
# channels itself, so it opens sun.nio.ch too.
opens=()
[[ $demo == raw ]] && opens=(--add-opens java.base/sun.nio.ch=ALL-UNNAMED)
"$java" --enable-native-access=ALL-UNNAMED "${opens[@]}" \
  -Dqorasync.library="$build/src/libqorasync.so" \
  -cp "$build/java/qorasync.jar:$build/$jar" \
  "demo.$demo.EchoDemo" "$@"
