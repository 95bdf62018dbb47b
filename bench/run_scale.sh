#!/bin/bash
# A store of a million licenses and 100,000 users, built through the record
# store (bench_scale_store, no HTTP), then over HTTP against kelvox started on
# it: its start time, the full license listing through every batch token,
# the since-modified listing of 100,000 license changes, the full user
# listing, each timed end to end (scale_listings.py), and the simulator's
# resident memory during and after them. Release build in build/bench.
#
#   bench/run_scale.sh                                  1,000,000 / 100,000 / 100,000
#   bench/run_scale.sh --licenses 100000 --users 10000 --changes 10000
#
# Arguments go to bench_scale_store; the store lives under $TMPDIR (or /tmp)
# and is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" bench
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVOX_BENCH=ON -DKELVOX_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target bench_scale_store kelvox >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvox_scale.XXXXXX")
kelvox_pid=""
cleanup() {
    [ -n "$kelvox_pid" ] && kill "$kelvox_pid" 2>/dev/null && wait "$kelvox_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

echo "building the store in $work/db ..."
"$build/bench/bench_scale_store" --dir "$work/db" "$@" | tee "$work/store.txt"
smt=$(awk '$1 == "smt_token" { print $2 }' "$work/store.txt")
echo "store on disk: $(du -sm "$work/db" | cut -f1) MB used, $(du -sm --apparent-size "$work/db" | cut -f1) MB apparent"

port=$(python3 -c 'import socket
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
began=$(date +%s%N)
"$build/kelvox" start -port "$port" -db "$work/db" -output "$work/events.log" -debug=false \
    >"$work/stdout" 2>"$work/stderr" &
kelvox_pid=$!
until curl -s -o /dev/null "$base/internal/get_stoken"; do
    kill -0 "$kelvox_pid" 2>/dev/null || { cat "$work/stderr"; exit 1; }
    sleep 0.01
done
ready=$(date +%s%N)
echo "start on that store: $(( (ready - began) / 1000000 )) ms to the first answer," \
     "resident $(awk '/VmRSS/ { printf "%d MB", $2 / 1024 }' /proc/$kelvox_pid/status)"
stoken=$(curl -s "$base/internal/get_stoken" | python3 -c 'import json,sys; print(json.load(sys.stdin)["sToken"])')
python3 "$root/bench/scale_listings.py" "$base" "$stoken" "$smt" "$kelvox_pid"
