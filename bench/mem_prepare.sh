#!/bin/sh
# Builds and runs the fresh-memory measurements that link the core alone:
# bench/mem_prepare.sh [repetitions]   fill time by block size
# bench/mem_prepare.sh growth [reps]   a growing buffer, four procedures
# bench/mem_prepare.sh threads [reps]  big kernels on one thread and two
set -e
cd "$(dirname "$0")/../src"
CXX=${CXX:-g++}
if [ "$1" = growth ]; then
  shift
  $CXX -std=gnu++17 -O2 -I. ../bench/mem_growth.cpp core/mem.cpp core/buf.cpp -o /tmp/dokav-mem-growth
  exec /tmp/dokav-mem-growth "$@"
fi
if [ "$1" = threads ]; then
  shift
  $CXX -std=gnu++17 -O2 -pthread -I. ../bench/mem_threads.cpp core/mem.cpp core/layout.cpp \
    core/codec_unpack.cpp core/codec_pack.cpp core/scalar.cpp core/types.cpp core/dump.cpp core/swap.cpp \
    -o /tmp/dokav-mem-threads
  exec /tmp/dokav-mem-threads "$@"
fi
$CXX -std=gnu++17 -O2 -I. ../bench/mem_prepare.cpp core/mem.cpp -o /tmp/dokav-mem-prepare
exec /tmp/dokav-mem-prepare "$@"
