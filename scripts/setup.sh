#!/bin/sh
# Installs the Debian packages kelvox needs to build, test and benchmark,
# skipping those already present. Root runs apt-get directly, others via sudo.
# "setup.sh fuzz" adds the compiler of the fuzz targets (scripts/fuzz.sh):
# a clang whose C++ support covers the standard library's std::expected.
set -eu

PACKAGES="build-essential cmake pkg-config libboost1.81-dev libboost-json1.81-dev \
libfmt-dev libjemalloc-dev libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev wrk nginx-light valgrind"
if [ "${1:-}" = fuzz ]; then
  PACKAGES="$PACKAGES clang-19 libclang-rt-19-dev"
fi

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
echo "installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
