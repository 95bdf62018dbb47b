#!/usr/bin/env bash
# Load benchmark of the user endpoints: builds kelvox (Release), starts it on
# a free loopback port with its event log going to a file, registers users
# over CONNECTIONS connections in runs of REGISTER_SECONDS until USERS exist
# (registrations per second), then looks the registered users up by client
# identifier over CONNECTIONS connections for LOOKUP_SECONDS (look-ups per
# second). Prints the figures. Needs wrk.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
connections="${CONNECTIONS:-64}"
target_users="${USERS:-10000}"
register_seconds="${REGISTER_SECONDS:-2}"
lookup_seconds="${LOOKUP_SECONDS:-10}"

command -v wrk >/dev/null || { echo "wrk is needed (apt-get install wrk)" >&2; exit 1; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVOX_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target kelvox >/dev/null

work="$(mktemp -d)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
"$build/kelvox" start -port "$port" -db "$work/db" -output "$work/events.log" -debug=false \
    >"$work/stdout" 2>"$work/stderr" &
pid=$!
base="http://127.0.0.1:$port"
# The stop route ends the simulator and removes its database directory.
trap 'curl -s -o /dev/null "$base/stop" || kill "$pid"; wait "$pid" 2>/dev/null; rm -rf "$work"' EXIT

for _ in $(seq 600); do curl -s -o /dev/null "$base/internal/get_stoken" && break; sleep 0.1; done
KELVOX_STOKEN="$(curl -s "$base/internal/get_stoken" | python3 -c 'import json,sys; print(json.load(sys.stdin)["sToken"])')"
export KELVOX_STOKEN

# Writes the clientUserIdStr of every stored user to $work/ids; prints their number.
stored_users() {
    curl -s "$base/internal/dump_users" | python3 -c '
import json, sys
users = json.load(sys.stdin) or []
with open(sys.argv[1], "w") as out:
    for u in users: out.write(u["clientUserIdStr"] + "\n")
print(len(users))' "$work/ids"
}

echo "kelvox on port $port, $connections connections, event log to a file"
requests=0 micros=0 failures=0 run=0 users=0
while [ "$users" -lt "$target_users" ]; do
    read -r _ n us failed p50 p99 < <(RUN=$run wrk -t2 -c"$connections" -d"${register_seconds}s" \
        --timeout 30s -s "$root/bench/users_register.lua" "$base" | grep '^register ')
    requests=$((requests + n)) micros=$((micros + us)) failures=$((failures + failed))
    users="$(stored_users)"
    awk -v r="$run" -v n="$n" -v us="$us" -v p50="$p50" -v p99="$p99" -v u="$users" 'BEGIN {
        printf "run %d: %d registrations in %.2f s = %.0f/s, p50 %.2f ms, p99 %.2f ms; %d users stored\n",
               r, n, us / 1e6, n * 1e6 / us, p50 / 1e3, p99 / 1e3, u }'
    run=$((run + 1))
done
awk -v n="$requests" -v us="$micros" -v f="$failures" 'BEGIN {
    printf "registrations: %d in %.2f s = %.0f/s, failed %d\n", n, us / 1e6, n * 1e6 / us, f }'
USER_IDS="$work/ids" wrk -t2 -c"$connections" -d"${lookup_seconds}s" --timeout 30s \
    -s "$root/bench/users_lookup.lua" "$base" | grep '^lookups'
echo "event log: $(wc -c <"$work/events.log") bytes"
