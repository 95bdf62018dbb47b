#!/bin/sh
# Configures a Release build in build/bench, builds bench_licenses and times
# one license-listing page against raw scans of the same documents.
# Arguments go to bench_licenses:
#   bench/run_licenses.sh                           100,000 licenses, 9 runs
#   bench/run_licenses.sh --licenses 20000 --runs 3
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" bench
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVOX_BENCH=ON -DKELVOX_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target bench_licenses
exec "$build/bench/bench_licenses" "$@"
