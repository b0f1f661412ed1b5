#!/bin/sh
# Builds the layout scanner's random-input loop with AddressSanitizer and
# UBSan (outside the package build) and runs it.
# Usage: tools/fuzz/run.sh [seconds=180] [seed]
set -e
here=$(cd "$(dirname "$0")" && pwd)
src="$here/../../src"
out="${TMPDIR:-/tmp}/dokav_layout_fuzz"
${CXX:-g++} -std=c++17 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=address,undefined -fno-sanitize-recover=all \
  -I"$src" "$here/layout_fuzz.cpp" "$src/core/layout.cpp" "$src/core/types.cpp" \
  -o "$out"
exec "$out" "${1:-180}" $2
