#!/usr/bin/env bash
# Fails unless the library's dynamic symbol table defines exactly the names
# in the expected list: every JNI native, the exported internals and fp.
# Usage: check_symbols.sh NM LIBRARY EXPECTED_LIST
set -eu
nm=$1 lib=$2 expected=$3
actual=$("$nm" -D --defined-only "$lib" | awk '{ print $NF }' | sed 's/@.*//' | LC_ALL=C sort -u)
if ! diff <(LC_ALL=C sort -u "$expected") <(printf '%s\n' "$actual"); then
  echo "check_symbols: $lib exports a different set ('<' missing, '>' unexpected)" >&2
  exit 1
fi
# The state the library keeps to itself must not be reachable by name.
for hidden in inited exceptionClazz exceptionCtor epoll_fd; do
  if "$nm" -D "$lib" | awk '{ print $NF }' | grep -qx "$hidden"; then
    echo "check_symbols: $hidden is visible" >&2
    exit 1
  fi
done
echo "check_symbols: $(printf '%s\n' "$actual" | wc -l) symbols, as expected"
