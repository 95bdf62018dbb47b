#!/usr/bin/env bash
# Load benchmark of look-ups while licenses are stored in bulk: builds kelvox
# (Release), starts it on a free loopback port with its event log going to a
# file and a schedule that inserts LICENSES_PER_EVENT (2,000) licenses every
# second, registers USERS (2,000) users, then runs wrk over CONNECTIONS (64)
# keep-alive connections looking up random users on "/getZOLUserSrv" while
# "/internal/add_licenses" stores ADD (100,000) licenses of one adamId.
# The look-ups start with the insertion and last as long as it does, in runs
# of MIN_SECONDS (2), after one run without it. Prints each run's look-up
# rate, p50 and p99, and the time of the insertion. Needs wrk, curl and python3.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

connections="${CONNECTIONS:-64}"
users="${USERS:-2000}"
add="${ADD:-100000}"
per_event="${LICENSES_PER_EVENT:-2000}"
min_seconds="${MIN_SECONDS:-2}"
adam_id=1180462513  # an application of the built-in catalog

need wrk curl python3
build_kelvox
work="$(mktemp -d)"
trap 'stop_kelvox; rm -rf "$work"' EXIT
cat >"$work/schedule.json" <<JSON
{"license_insertions": [{"initial_delay_in_seconds": 1, "interval_in_seconds": 1,
  "max_event_count": 100000, "licenses_per_event": $per_event,
  "license": {"adamId": 555, "productTypeName": "Custom B2B", "pricingParam": "STDQ"}}]}
JSON
start_kelvox "$work" "$work/schedule.json"
echo "kelvox at $base, event log to a file, $per_event licenses inserted every second"
register_users "$users" 2 16 2 "$work/ids"
echo "registered: $registrations"

lookups() {
    USER_IDS="$work/ids" wrk -t4 -c"$connections" -d"${min_seconds}s" --timeout 10s \
        -s "$root/bench/users_lookup.lua" "$base" | grep '^lookups: '
}
echo "without the insertion (the schedule alone): $(lookups)"

# The insertion, timed, in the background; the look-ups run until it ends.
(curl -s -o "$work/add.body" -w '%{http_code} %{time_total}\n' -X POST \
    -d "{\"AdamId\": $adam_id, \"Count\": $add}" "$base/internal/add_licenses" >"$work/add.status") &
adder=$!
started=$(date +%s.%N)
runs=0
while :; do
    echo "during the insertion: $(lookups)"
    runs=$((runs + 1))
    kill -0 "$adder" 2>/dev/null || break
done
wait "$adder"
read -r status seconds <"$work/add.status"
echo "add_licenses of $add: HTTP $status in $seconds s; $runs look-up run(s) of ${min_seconds} s from its start"
stored="$(curl -s "$base/internal/get_logs" | python3 -c '
import json, sys
entries = json.load(sys.stdin).get("entries") or []
print(sum(1 for e in entries if e.get("type") == "Insert licenses from list"))')"
echo "schedule events meanwhile and before: $stored"
