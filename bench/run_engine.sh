#!/bin/sh
# Configures a Release build in build/bench, builds bench_engine and runs the
# engine-against-SQLite comparison. Arguments go to bench_engine; without any
# it makes five runs and prints their medians.
#   bench/run_engine.sh                    five runs of 100,000 documents
#   bench/run_engine.sh --runs 1 --docs 20000
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" bench
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVOX_BENCH=ON -DKELVOX_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target bench_engine
[ $# -eq 0 ] && set -- --runs 5
exec "$build/bench/bench_engine" "$@"
