#!/usr/bin/env bash
# Runs a layer test program on a runtime image that lacks jdk.jfr, where the
# layer must work without its flight-recorder event.
# Usage: without-jfr.sh JLINK RUNNER LIBDIR CLASSPATH MAINCLASS
set -eu
jlink=$1 runner=$2
shift 2
image=$(mktemp -d /tmp/qornojfr-XXXXXX)
trap 'rm -rf "$image"' EXIT
"$jlink" --add-modules java.base,jdk.unsupported --output "$image/jre"
if "$image/jre/bin/java" --list-modules | grep -q '^jdk\.jfr'; then
  echo "without-jfr: the image holds jdk.jfr" >&2
  exit 1
fi
"$runner" "$image/jre/bin/java" "$@"
