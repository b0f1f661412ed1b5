#!/bin/sh
# Builds the record-kernel driver with AddressSanitizer and UBSan and runs
# it: tools/fuzz/codec.sh [iterations] [seed]
set -e
cd "$(dirname "$0")/../../src"
out=/tmp/dokav-codec-fuzz
${CXX:-g++} -std=gnu++17 -O1 -g -I. -fsanitize=address,undefined,float-cast-overflow \
  -fno-sanitize-recover=all ../tools/fuzz/codec_kernels.cpp core/codec_unpack.cpp \
  core/codec_pack.cpp core/scalar.cpp core/types.cpp -o "$out"
"$out" "$@"
