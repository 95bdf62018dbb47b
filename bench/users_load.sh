#!/usr/bin/env bash
# Load benchmark of the user endpoints: builds kelvox (Release), starts it on
# a free loopback port with its event log going to a file, registers users
# over CONNECTIONS connections in runs of REGISTER_SECONDS until USERS exist
# (registrations per second), then looks the registered users up by client
# identifier over CONNECTIONS connections for LOOKUP_SECONDS (look-ups per
# second). Prints the figures. Needs wrk.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

connections="${CONNECTIONS:-64}"
target_users="${USERS:-10000}"
register_seconds="${REGISTER_SECONDS:-2}"
lookup_seconds="${LOOKUP_SECONDS:-10}"

need wrk curl python3
build_kelvox
work="$(mktemp -d)"
trap 'stop_kelvox; rm -rf "$work"' EXIT
start_kelvox "$work"

echo "kelvox at $base, $connections connections, event log to a file"
register_users "$target_users" 2 "$connections" "$register_seconds" "$work/ids"
echo "registrations: $registrations"
USER_IDS="$work/ids" wrk -t2 -c"$connections" -d"${lookup_seconds}s" --timeout 30s \
    -s "$root/bench/users_lookup.lua" "$base" | grep '^lookups'
echo "event log: $(wc -c <"$work/events.log") bytes"
