#!/bin/sh
# Builds the Debian package of kelvox: a Release build (installed in /usr)
# in build/package, or in the directory given, then CPack:
# <build>/kelvox_<version>_amd64.deb, run-time dependencies computed by
# dpkg-shlibdeps. lintian then checks it and any error fails the script.
# Prints the package's path last.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
build=${1:-build/package}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DKELVOX_TESTS=OFF >/dev/null
nice -n 10 cmake --build "$build" -j"${JOBS:-$(nproc)}" --target kelvox kelvox_documentation
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/kelvox_*_amd64.deb)
lintian --fail-on error "$deb"
echo "$deb"
