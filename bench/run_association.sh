#!/usr/bin/env bash
# Load benchmark of license association: builds kelvox and bench_association
# (Release), starts kelvox on a free loopback port with its event log going
# to a file and a start configuration that inserts LICENSES (CONNECTIONS)
# licenses of one adamId, then runs bench_association over CONNECTIONS (64) keep-alive
# connections for DURATION seconds (10): each connection gives its own license to its
# own user and takes it back, over and over. Prints association/release
# pairs per second. Needs curl and python3.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

connections="${CONNECTIONS:-64}"
seconds="${DURATION:-10}"
licenses="${LICENSES:-$connections}"
adam_id=555

need curl python3
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVOX_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target kelvox bench_association >/dev/null
work="$(mktemp -d)"
trap 'stop_kelvox; rm -rf "$work"' EXIT
cat >"$work/licenses.json" <<JSON
{"license_insertions": [{"max_event_count": 1, "licenses_per_event": $licenses,
  "license": {"adamId": $adam_id, "productTypeName": "Custom B2B", "pricingParam": "STDQ"}}]}
JSON
start_kelvox "$work" "$work/licenses.json"

echo "kelvox at $base, $licenses licenses of adamId $adam_id, $connections connections, event log to a file"
"$build/bench/bench_association" --port "${base##*:}" --token "$KELVOX_STOKEN" \
    --adam-id "$adam_id" --connections "$connections" --seconds "$seconds"
