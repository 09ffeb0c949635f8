#!/usr/bin/env bash
# The javadoc build's flags turn a doclint warning into a failure: a fully
# documented class passes them, one with a missing @param fails them.
# Usage: doclint-test.sh FIXTURE_DIR JAVADOC FLAGS...
set -u
fixtures=$1 javadoc=$2
shift 2
work=$(mktemp -d /tmp/qordoclint-XXXXXX)
trap 'rm -rf "$work"' EXIT
if ! "$javadoc" "$@" -d "$work/ok" "$fixtures/Documented.java"; then
  echo "doclint-test: the flags fail a documented class" >&2
  exit 1
fi
if "$javadoc" "$@" -d "$work/bad" "$fixtures/Undocumented.java" 2>"$work/err"; then
  echo "doclint-test: the flags let a doclint warning pass" >&2
  exit 1
fi
grep -q "no @param" "$work/err" || { cat "$work/err"; echo "doclint-test: failed for another reason" >&2; exit 1; }
echo "doclint-test: a warning fails the javadoc build"
