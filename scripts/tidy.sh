#!/bin/sh
# Runs clang-tidy 19 with the checks of .clang-tidy over the units of src/
# (those whose path matches the optional regular expression):
#   scripts/tidy.sh [regex]
# It configures build/tidy for its compile_commands.json (nothing is built)
# and prints what the checks find.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh tidy
cmake -S . -B build/tidy -DCMAKE_BUILD_TYPE=Release -DKELVOX_TESTS=OFF >/dev/null
nice -n 10 run-clang-tidy-19 -clang-tidy-binary clang-tidy-19 -p build/tidy -j 2 -quiet \
  "${1:-$PWD/src/}"
