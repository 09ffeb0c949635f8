#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses the installed tree only.
# Usage: install-test.sh c    BUILD SRC CMAKE GENERATOR
#        install-test.sh java BUILD SRC CMAKE JAVA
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
  jar=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --variable=jar qorasync)
  "${tool%java}javac" -d "$work/classes" -cp "$jar" "$src/InstalledJava.java"
  out=$work/java.log
  (cd "$work" && "$tool" -Xcheck:jni -Djava.library.path="$prefix/lib" \
    -cp "$jar:$work/classes" InstalledJava) >"$out" 2>&1 || { cat "$out"; exit 1; }
  cat "$out"
  if grep -qE 'WARNING in native method|FATAL ERROR in native method' "$out"; then
    echo "install-test: the VM reported JNI misuse" >&2
    exit 1
  fi
  ;;
esac
