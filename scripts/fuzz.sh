#!/bin/sh
# Builds the fuzz targets with clang and libFuzzer (build/fuzz) and runs each
# for the given number of seconds (default 60), one after the other:
#   scripts/fuzz.sh [seconds] [target...]
# Targets: json config tokens http store (all when none is named).
#
# Each target starts from its committed seed corpus (fuzz/corpus/<target>)
# and keeps what it finds in a work corpus outside the repository,
# build/fuzz/corpus/<target>. It runs in one child process at a time that is
# restarted after a failure, so that a campaign goes on past its first
# finding; inputs that crash, hang or run out of memory are written to
# build/fuzz/crashes/<target>/, and the script then ends with status 1.
# Replay one with: build/fuzz/fuzz/fuzz_<target> <file>.
set -eu
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
[ $# -gt 0 ] && shift
TARGETS=${*:-json config tokens http store}
JOBS=${JOBS:-2}
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"
fi

./scripts/setup.sh fuzz
CC=clang-19 CXX=clang++-19 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVOX_FUZZ=ON -DKELVOX_TESTS=OFF >/dev/null
for target in $TARGETS; do
  cmake --build build/fuzz -j"$JOBS" --target "fuzz_$target"
done

status=0
for target in $TARGETS; do
  work=build/fuzz/corpus/$target
  crashes=build/fuzz/crashes/$target
  mkdir -p "$work" "$crashes"
  echo "== $target: ${SECONDS_EACH}s"
  build/fuzz/fuzz/"fuzz_$target" "$work" "fuzz/corpus/$target" \
    -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=4096 -max_len=8192 \
    -artifact_prefix="$crashes/" 2>"build/fuzz/$target.log" || status=1
  grep -a -E '^#[0-9]+: cov' "build/fuzz/$target.log" | tail -n 1 || true
  grep -a -E 'ERROR|SUMMARY|property failed' "build/fuzz/$target.log" | sort | uniq -c || true
  found=$(ls "$crashes" | wc -l)
  echo "   work corpus: $(ls "$work" | wc -l) inputs; crashes: $found"
  [ "$found" -eq 0 ] || status=1
done
exit $status
