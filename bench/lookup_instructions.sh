#!/usr/bin/env bash
# Instructions per look-up: runs kelvox (Release) under callgrind, registers
# 500 users, then counts the user-space instructions of COUNT (default 2,000)
# "/getZOLUserSrv" look-ups sent one after another over one connection, the
# same requests every run. Unlike the timed benchmarks this count hardly
# moves between runs (under 0.5 %) whatever else the machine does, so it
# shows what a change to the request path saves; system time is not in it.
# Leaves the profile in callgrind.lookups.out for callgrind_annotate.
# Needs valgrind, curl and python3.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

count="${COUNT:-2000}"
users=500
need valgrind callgrind_control curl python3
build_kelvox
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
port="$(free_port)"
valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/profile" \
    "$build/kelvox" start -port "$port" -db "$work/db" -output "$work/events.log" -debug=false \
    >"$work/stdout" 2>"$work/stderr" &
pid=$!
for _ in $(seq 600); do curl -s -o /dev/null "http://127.0.0.1:$port/internal/get_stoken" && break; sleep 0.2; done
client="$root/bench/lookup_instructions.py"
python3 "$client" "$port" register "$users"
python3 "$client" "$port" lookup "$users" 50  # warm-up, not counted
callgrind_control --instr=on "$pid" >/dev/null 2>&1
python3 "$client" "$port" lookup "$users" "$count"
callgrind_control --instr=off "$pid" >/dev/null 2>&1
curl -s -o /dev/null "http://127.0.0.1:$port/stop" || kill "$pid"
wait "$pid" || true
total="$(callgrind_annotate "$work/profile" 2>/dev/null | awk '/PROGRAM TOTALS/ && !n++ { gsub(",", "", $1); print $1 }')"
cp "$work/profile" callgrind.lookups.out
echo "instructions per look-up: $((total / count)) ($count look-ups)"
