#!/usr/bin/env bash
# Load benchmark of the user endpoints: builds kelvox (Release), starts it on
# a free loopback port with its event log going to a file, registers 10,000
# users over 64 connections (registrations per second), then looks users up
# by client identifier over 64 connections for LOOKUP_SECONDS (lookups per
# second). Prints the figures. Needs wrk.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
connections="${CONNECTIONS:-64}"
lookup_seconds="${LOOKUP_SECONDS:-10}"
export USERS_PER_THREAD=5000 REGISTER_THREADS=2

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

echo "kelvox on port $port, $connections connections, event log to a file"
wrk -t"$REGISTER_THREADS" -c"$connections" -d600s --timeout 30s -s "$root/bench/users_register.lua" "$base" \
    | grep '^registrations'
users="$(curl -s "$base/internal/dump_users" | python3 -c 'import json,sys; print(len(json.load(sys.stdin) or []))')"
echo "users stored: $users"
wrk -t2 -c"$connections" -d"${lookup_seconds}s" --timeout 30s -s "$root/bench/users_lookup.lua" "$base" \
    | grep '^lookups'
echo "event log: $(wc -c <"$work/events.log") bytes"
