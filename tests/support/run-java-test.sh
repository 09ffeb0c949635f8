#!/usr/bin/env bash
# Runs a Java test program under -Xcheck:jni in a fresh working directory and
# fails when it exits non-zero, the VM reports any JNI misuse or (JDK 24 and
# later) the VM warns that sun.misc.Unsafe memory methods were called: the
# jar and the programs built on it reach memory without them. QOR_JAVA_OPTS
# (the caller's) and QOR_JAVA_TEST_OPTS (the test's own) go to the VM; the
# library is the build's own in LIBDIR, named as users name one (a test's own
# -Dqorasync.library, coming later, wins).
# Usage: run-java-test.sh JAVA LIBDIR CLASSPATH MAINCLASS [ARGS...]
set -u
java=$1 libdir=$2 cp=$3 main=$4
shift 4
work=$(mktemp -d /tmp/qorjava-XXXXXX)
out=$work.log
(cd "$work" && "$java" -Xcheck:jni -Dqorasync.library="$libdir/libqorasync.so" \
  ${QOR_JAVA_OPTS:-} ${QOR_JAVA_TEST_OPTS:-} \
  --add-opens java.base/sun.nio.ch=ALL-UNNAMED --add-opens java.base/java.io=ALL-UNNAMED \
  -cp "$cp" "$main" "$@") >"$out" 2>&1
rc=$?
cat "$out"
if grep -qE 'WARNING in native method|FATAL ERROR in native method|JNI CheckJNI' "$out"; then
  echo "run-java-test: the VM reported JNI misuse" >&2
  rc=1
fi
if grep -q 'WARNING: A terminally deprecated method in sun.misc.Unsafe' "$out"; then
  echo "run-java-test: the program called sun.misc.Unsafe" >&2
  rc=1
fi
rm -rf "$work" "$out"
exit $rc
