#!/usr/bin/env bash
# HTTP load benchmark of kelvox against nginx: builds kelvox (Release),
# starts it with its event log going to a file, registers USERS users with
# wrk (registrations per second), then, with wrk -t1 -c64 for SECONDS each:
#   1. nginx serving one stored user's "/getZOLUserSrv" reply as a fixed text
#      (its access log going to a file);
#   2. kelvox answering "/getZOLUserSrv" for random stored users;
#   3. the same on kelvox while IDLE connections that never send anything
#      are held open.
# Each run follows a warm-up of WARMUP seconds (default 2) on the same
# address, whose figures are printed but not counted.
# Prints the rates, the ratio kelvox/nginx, p50 and p99, and the goals.
# Needs wrk, nginx (nginx-light), curl and python3; raises the open-file
# limit to what the idle connections need.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

target_users="${USERS:-10000}"
seconds="${SECONDS_PER_RUN:-10}"
warmup="${WARMUP:-2}"
idle="${IDLE:-10000}"
connections=64

need wrk nginx curl python3
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -gt $((idle + 1000)) ] || { echo "open-file limit too low for $idle idle connections" >&2; exit 1; }
build_kelvox
work="$(mktemp -d)"
chmod 755 "$work"
nginx_pid=""
cleanup() {
    stop_kelvox
    [ -z "$nginx_pid" ] || { kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; }
    rm -rf "$work"
}
trap cleanup EXIT
start_kelvox "$work"

# wrk_lookups URL SECONDS: one wrk run of look-ups; prints "rate p50 p99 failures".
wrk_lookups() {
    USER_IDS="$work/ids" wrk -t1 -c"$connections" -d"${2}s" --timeout 30s \
        -s "$root/bench/users_lookup.lua" "$1" |
        sed -n 's|^lookups: .* = \([0-9]*\)/s, failed \([0-9]*\), p50 \([0-9.]*\) ms, p99 \([0-9.]*\) ms$|\1 \3 \4 \2|p'
}

# lookup URL NAME: a warm-up, then one wrk run of look-ups; prints "rate p50
# p99 failures" and writes the warm-up's figures to standard error.
#
# The warm-up: after 2 s without a request the store lets go of its files'
# pages (src/engine/db/db.h), and the nginx run and the opening of the idle
# connections leave kelvox that long without one. The first second of a run
# then faults those pages in again, which put 0.4-1 ms on the p99 of the
# first of two look-up runs in a row (5.9 against 5.2 ms, 6.7 against 5.7)
# and not on it with the pages kept.
#
# Every request leaves about 2.5 KB to write back (its event-log entry,
# printed and stored); the dirty pages of one run are written back during
# the next (at 20,000 requests/s, 500 MB a run), and that writeback, not
# the run's own work, then sets the tail: p99 rises run after run (5, 13,
# 20, 31 ms in four look-up runs in a row on this machine). Each run starts
# after a sync, so that each measures its own requests.
lookup() {
    local rate p50 p99 failed
    read -r rate p50 p99 failed < <(wrk_lookups "$1" "$warmup")
    printf '%-34s %9s %9s %9s %7s\n' "$2, ${warmup} s warm-up" "$rate" "$p50" "$p99" "$failed" >&2
    sync
    wrk_lookups "$1" "$seconds"
}

# start_nginx RECORD: nginx on a free port answering every method on
# /getZOLUserSrv with RECORD; sets nginx_base.
start_nginx() {
    local port escaped
    port="$(free_port)"
    escaped="$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e "s/'/\\\\'/g")"
    mkdir -p "$work/nginx"
    cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
worker_rlimit_nofile 20000;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 4096; }
http {
    access_log $work/nginx/access.log;
    client_body_temp_path $work/nginx/body;
    server {
        listen 127.0.0.1:$port;
        location = /getZOLUserSrv {
            default_type application/json;
            return 200 '$escaped';
        }
    }
}
CONF
    nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
    nginx_pid=$!
    nginx_base="http://127.0.0.1:$port"
    for _ in $(seq 100); do curl -s -o /dev/null "$nginx_base/getZOLUserSrv" && break; sleep 0.1; done
}

echo "kelvox at $base, wrk -t1 -c$connections, ${seconds} s per run, event log to a file"
register_users "$target_users" 1 "$connections" 2 "$work/ids"
echo "registrations: $registrations"

record="$(curl -s -X POST -d "{\"sToken\": \"$KELVOX_STOKEN\", \"clientUserIdStr\": \"$(head -1 "$work/ids")\"}" \
    "$base/getZOLUserSrv")"
start_nginx "$record"

printf '%-34s %9s %9s %9s %7s\n' "" "req/s" "p50 ms" "p99 ms" "failed" >&2
read -r nginx_rate nginx_p50 nginx_p99 nginx_failed < <(lookup "$nginx_base" nginx)
read -r kelvox_rate kelvox_p50 kelvox_p99 kelvox_failed < <(lookup "$base" kelvox)

coproc IDLE_HOLDER { python3 "$root/bench/idle_connections.py" "${base##*:}" "$idle"; }
read -r _ held <&"${IDLE_HOLDER[0]}"
read -r idle_rate idle_p50 idle_p99 idle_failed < <(lookup "$base" "kelvox, $held idle")
eval "exec ${IDLE_HOLDER[1]}>&-"
read -r idle_closed <&"${IDLE_HOLDER[0]}" || true
kill -0 "$kelvox_pid" 2>/dev/null && alive=yes || alive=no

verdict() { awk -v v="$1" -v goal="$2" -v op="$3" 'BEGIN {
    ok = (op == ">=") ? v >= goal : v < goal; print ok ? "met" : "missed" }'; }
ratio="$(awk -v k="$kelvox_rate" -v n="$nginx_rate" 'BEGIN { printf "%.2f", k / n }')"
reg_rate="$(sed 's|.* = \([0-9]*\)/s.*|\1|' <<<"$registrations")"

printf '%-34s %9s %9s %9s %7s\n' "" "req/s" "p50 ms" "p99 ms" "failed"
printf '%-34s %9s %9s %9s %7s\n' "nginx, one fixed user record" "$nginx_rate" "$nginx_p50" "$nginx_p99" "$nginx_failed"
printf '%-34s %9s %9s %9s %7s\n' "kelvox /getZOLUserSrv" "$kelvox_rate" "$kelvox_p50" "$kelvox_p99" "$kelvox_failed"
printf '%-34s %9s %9s %9s %7s\n' "kelvox, $held idle connections" "$idle_rate" "$idle_p50" "$idle_p99" "$idle_failed"
echo "ratio kelvox/nginx: $ratio (goal >= 0.5: $(verdict "$ratio" 0.5 ">="))"
echo "kelvox p99: $kelvox_p99 ms (goal < 5: $(verdict "$kelvox_p99" 5 "<"))"
echo "registrations: $reg_rate/s (goal >= 10000: $(verdict "$reg_rate" 10000 ">="))"
echo "with idle connections: p99 $idle_p99 ms (goal < 10: $(verdict "$idle_p99" 10 "<")), failed $idle_failed, kelvox alive: $alive"
echo "$idle_closed"
echo "event log: $(wc -c <"$work/events.log") bytes"
