#!/usr/bin/env bash
# Builds the library, compiles the layer's echo demo against the built jar and
# runs a few seconds of loopback echo on the jar alone, without tracing.
# Usage: examples/layer/run.sh [build-dir] [--connections N] [--threads N]
#        [--size BYTES] [--seconds S] [--client-threads N]
# JAVA_HOME, when set, names the JDK (17 or later) that compiles and runs it.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build
if [[ $# -gt 0 && $1 != --* ]]; then
  build=$1
  shift
fi
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target qorasync_jar >/dev/null
build=$(cd "$build" && pwd)
if [[ -n ${JAVA_HOME:-} ]]; then
  java=$JAVA_HOME/bin/java
else
  java=$(sed -n 's/^Java_JAVA_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
  java=${java:-java}
fi
run=$(mktemp -d /tmp/qorasync-layer-demo-XXXXXX)
trap 'rm -rf "$run"' EXIT
"${java%java}javac" -d "$run/classes" -cp "$build/java/qorasync.jar" \
  examples/layer/EchoServer.java examples/layer/EchoDemo.java examples/raw/LoadClient.java
# The jar alone loads its build without tracing.
cd "$run"
"$java" --enable-native-access=ALL-UNNAMED \
  -cp "$build/java/qorasync.jar:$run/classes" demo.layer.EchoDemo "$@"
