#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses the installed tree only.
# Usage: install-test.sh c    BUILD SRC CMAKE GENERATOR
#        install-test.sh java BUILD SRC CMAKE JAVA [JAVA...]
#        install-test.sh libonly BUILD SRC CMAKE GENERATOR
set -eu
mode=$1 build=$2 src=$3 cmake=$4 tool=$5
work=$(mktemp -d /tmp/qorinstall-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

case $mode in
c)
  # CMake package: find_package(qorasync) and the imported target.
  "$cmake" -S "$src/consumer" -B "$work/cmake-build" -G "$tool" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_RPATH="$prefix/lib" >/dev/null
  "$cmake" --build "$work/cmake-build" >/dev/null
  "$work/cmake-build/consumer"
  # pkg-config.
  flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs qorasync)
  cc -Wall -Werror -o "$work/pc-consumer" "$src/consumer/consumer.c" $flags -Wl,-rpath,"$prefix/lib"
  "$work/pc-consumer"
  ;;
java)
  # What a user looks for beside the jar, all of the same version.
  version=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --modversion qorasync)
  jar=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --variable=jar qorasync)
  [ "$jar" = "$prefix/share/java/qorasync.jar" ] \
    || { echo "install-test: pkg-config names the jar $jar, not $prefix/share/java/qorasync.jar" >&2; exit 1; }
  for f in "$jar" "$prefix/share/java/qorasync-javadoc.jar" "$prefix/share/java/qorasync-sources.jar" \
      "$prefix/share/java/qorasync-$version.pom" "$prefix/share/doc/qorasync/LICENSE" \
      "$prefix/share/doc/qorasync/CHANGELOG.md"; do
    [ -s "$f" ] || { echo "install-test: $f is missing" >&2; exit 1; }
  done
  grep -q "<groupId>com.qor</groupId>" "$prefix/share/java/qorasync-$version.pom"
  grep -q "<version>$version</version>" "$prefix/share/java/qorasync-$version.pom"
  unzip -p "$jar" META-INF/MANIFEST.MF | grep -q "^Implementation-Version: $version"
  unzip -l "$prefix/share/java/qorasync-javadoc.jar" | grep -q "com/qor/io/async/CompletionPort.html"
  unzip -l "$prefix/share/java/qorasync-sources.jar" | grep -q "com/qor/io/async/CompletionPort.java"
  [ -e "$prefix/lib/libqorasync.so.${version%%.*}" ] || { echo "install-test: no soname link" >&2; exit 1; }
  # The jar tests' probe: a ping echoed through the layer, then where the
  # library was mapped from and the version.
  "${tool%java}javac" --release 17 -d "$work/classes" -cp "$jar" "$src/../jar/Probe.java"
  # The jar alone: no java.library.path, the library comes out of the jar; in
  # a writable working directory it writes no trace log and, with the
  # documented flags, nothing on standard error.
  shift 4
  for java in "$@"; do
    flags=""
    if [ "$("$java" -XshowSettings:properties -version 2>&1 | sed -n 's/.*java.specification.version = //p')" -ge 22 ]; then
      flags="--enable-native-access=ALL-UNNAMED"
    fi
    out=$work/java.log err=$work/java.err
    rm -rf "$work/run" && mkdir "$work/run"
    (cd "$work/run" && "$java" -Xcheck:jni $flags -cp "$jar:$work/classes" Probe) >"$out" 2>"$err" \
      || { cat "$out" "$err"; exit 1; }
    cat "$out" "$err"
    [ ! -e "$work/run/traceaio.txt" ] || { echo "install-test: the jar alone wrote a trace log" >&2; exit 1; }
    [ ! -s "$err" ] || { echo "install-test: the jar alone printed on standard error" >&2; exit 1; }
    # Asked for, the traced build writes its log and the layer warns of it.
    rm -rf "$work/traced" && mkdir "$work/traced"
    (cd "$work/traced" && "$java" $flags -Dqorasync.trace=true -cp "$jar:$work/classes" Probe) \
      >/dev/null 2>"$work/traced.err" || { cat "$work/traced.err"; exit 1; }
    [ -s "$work/traced/traceaio.txt" ] && grep -q "libqorasync traces every call to" "$work/traced.err" \
      || { echo "install-test: -Dqorasync.trace=true did not trace with a warning" >&2; exit 1; }
    if grep -qE 'WARNING in native method|FATAL ERROR in native method' "$out"; then
      echo "install-test: the VM reported JNI misuse" >&2
      exit 1
    fi
    grep -qx "version=$version" "$out" || { echo "install-test: not version $version" >&2; exit 1; }
    if ! grep -q '^library=/' "$out" || grep -q "^library=$build" "$out"; then
      echo "install-test: the library did not come from the installed jar" >&2
      exit 1
    fi
  done
  ;;
libonly)
  # Users who build from source: no tests, no benchmarks, no GoogleTest. An
  # ordinary build, also when the suite runs under a sanitizer's preload.
  unset LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS
  "$cmake" -S "$src/../.." -B "$work/libonly" -G "$tool" -DBUILD_TESTING=OFF -DQOR_BUILD_BENCH=OFF \
    -DQOR_TRACING=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    --no-warn-unused-cli >/dev/null
  "$cmake" --build "$work/libonly" -j 4 >/dev/null
  "$cmake" --install "$work/libonly" --prefix "$work/libonly-prefix" >/dev/null
  for f in lib/libqorasync.so share/java/qorasync.jar include/qorasync.h; do
    [ -e "$work/libonly-prefix/$f" ] || { echo "install-test: library-only build lacks $f" >&2; exit 1; }
  done
  # Its jar carries the no-trace build alone.
  natives=$(unzip -Z1 "$work/libonly-prefix/share/java/qorasync.jar" | grep '^META-INF/native/.*\.so$')
  [ "$(echo "$natives" | grep -v /notrace/)" = "" ] && echo "$natives" | grep -q /notrace/ \
    || { echo "install-test: the QOR_TRACING=OFF jar carries: $natives" >&2; exit 1; }
  # Without tracing the library does not even hold the trace file's name.
  if grep -q traceaio.txt "$work/libonly-prefix/lib/libqorasync.so"; then
    echo "install-test: the QOR_TRACING=OFF library still names its trace file" >&2
    exit 1
  fi
  echo "library-only build without tracing: configured, built and installed without tests or benchmarks"
  ;;
esac
