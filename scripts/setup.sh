#!/bin/sh
# Installs the Debian packages kelvox needs, skipping those already present.
# Root runs apt-get directly, others via sudo.
#   setup.sh          what building and testing need (ccache too, which the
#                     build uses when present: repeated builds are quicker),
#                     with the tools of the packaging tests and
#                     scripts/package.sh: Debian's python3 with jsonschema,
#                     man-db, zsh, bash-completion, dpkg-dev, fakeroot,
#                     lintian, and the OpenAPI validator (npm package
#                     @redocly/cli, in build/tools; Node.js and npm from
#                     Debian when the machine has none)
#   setup.sh bench    that, plus the benchmarks' peers and tools (SQLite,
#                     wrk, nginx, valgrind, curl); the benchmark scripts ask
#   setup.sh fuzz     that, plus the compiler of the fuzz targets
#                     (scripts/fuzz.sh): a clang whose C++ support covers the
#                     standard library's std::expected
#   setup.sh tidy     that, plus clang-tidy 19
#                     (scripts/tidy.sh)
set -eu

PACKAGES="build-essential cmake pkg-config ccache libboost1.81-dev libboost-json1.81-dev \
libfmt-dev libjemalloc-dev libgtest-dev libgmock-dev \
python3 python3-jsonschema man-db zsh bash-completion dpkg-dev fakeroot lintian \
chromium chromium-driver python3-selenium"
case "${1:-}" in
  bench) PACKAGES="$PACKAGES libsqlite3-dev wrk nginx-light valgrind curl python3" ;;
  fuzz) PACKAGES="$PACKAGES clang-19 libclang-rt-19-dev" ;;
  tidy) PACKAGES="$PACKAGES clang-tidy-19" ;;
esac

command -v npm >/dev/null 2>&1 || PACKAGES="$PACKAGES nodejs npm"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
  echo "installing:$missing"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
fi

# The OpenAPI validator of the tests, a pinned version, in build/tools.
tools="$(cd "$(dirname "$0")/.." && pwd)/build/tools"
validator=@redocly/cli@2.83.0
if [ ! -x "$tools/node_modules/.bin/redocly" ]; then
  echo "installing: $validator (npm, in $tools)"
  mkdir -p "$tools"
  npm install --prefix "$tools" --no-audit --no-fund --silent "$validator"
fi
