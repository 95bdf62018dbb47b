#!/bin/sh
# Builds kelvox (Release) and starts the simulator; extra arguments are
# passed to "kelvox start" (options first, then configuration files).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKELVOX_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target kelvox
exec ./build/release/kelvox start "$@"
