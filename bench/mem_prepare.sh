#!/bin/sh
# Builds and runs the fresh-memory measurements that link the core alone:
# bench/mem_prepare.sh [repetitions]   fill time by block size
# bench/mem_prepare.sh growth [reps]   a growing buffer, four procedures
set -e
cd "$(dirname "$0")/../src"
CXX=${CXX:-g++}
if [ "$1" = growth ]; then
  shift
  $CXX -std=gnu++17 -O2 -I. ../bench/mem_growth.cpp core/mem.cpp core/buf.cpp -o /tmp/dokav-mem-growth
  exec /tmp/dokav-mem-growth "$@"
fi
$CXX -std=gnu++17 -O2 -I. ../bench/mem_prepare.cpp core/mem.cpp -o /tmp/dokav-mem-prepare
exec /tmp/dokav-mem-prepare "$@"
