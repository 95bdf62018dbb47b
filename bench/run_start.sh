#!/bin/sh
# Configures a Release build in build/bench, builds kelvox and bench_start and
# measures the simulator's start-up time and memory footprint against SQLite's
# memory for the same licenses. Arguments go to bench_start.
#   bench/run_start.sh                     20 starts, 100,000 licenses
#   bench/run_start.sh --starts 5 --docs 20000
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" bench
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVOX_BENCH=ON -DKELVOX_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target bench_start
exec "$build/bench/bench_start" "$@"
