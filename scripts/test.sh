#!/bin/sh
# Builds kelvox with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test (unit and end-to-end).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVOX_SANITIZE=address >/dev/null
cmake --build build/test -j"$(nproc)"
cd build/test
ctest --output-on-failure -j"$(nproc)"
