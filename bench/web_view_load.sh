#!/usr/bin/env bash
# What open web views cost the API: builds kelvox (Release), starts it with
# its event log going to a file, registers USERS users, then runs wrk -t1
# -c64 look-ups ("/getZOLUserSrv" of random stored users) for SECONDS, ROUNDS
# times without views and with VIEWS open views (bench/web_views.py: the
# page's requests, the log stream asked again every 500 ms), alternately, so
# that the machine's drift falls on both sides alike. Prints each run, the
# median rates, the cost of the views as a share of the look-up rate, and
# the goal (under 5%).
# Needs wrk, curl and python3.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

target_users="${USERS:-10000}"
seconds="${SECONDS_PER_RUN:-10}"
rounds="${ROUNDS:-3}"
views="${VIEWS:-10}"
connections=64

need wrk curl python3
build_kelvox
work="$(mktemp -d)"
cleanup() {
    stop_kelvox
    rm -rf "$work"
}
trap cleanup EXIT
start_kelvox "$work"

wrk_lookups() {
    USER_IDS="$work/ids" wrk -t1 -c"$connections" -d"${1}s" --timeout 30s \
        -s "$root/bench/users_lookup.lua" "$base" |
        sed -n 's|^lookups: .* = \([0-9]*\)/s, failed \([0-9]*\), p50 \([0-9.]*\) ms, p99 \([0-9.]*\) ms$|\1 \3 \4 \2|p'
}

echo "kelvox at $base, wrk -t1 -c$connections, ${seconds} s per run, $rounds rounds, $views views"
register_users "$target_users" 1 "$connections" 2 "$work/ids"
wrk_lookups 2 >/dev/null  # warm-up

without=() with=()
printf '%-28s %9s %9s %9s %7s\n' "" "req/s" "p50 ms" "p99 ms" "failed"
for round in $(seq "$rounds"); do
    sync
    read -r rate p50 p99 failed < <(wrk_lookups "$seconds")
    without+=("$rate")
    printf '%-28s %9s %9s %9s %7s\n' "round $round, no view" "$rate" "$p50" "$p99" "$failed"
    sync
    python3 "$root/bench/web_views.py" "${base##*:}" "$views" "$((seconds + 2))" >"$work/views" &
    views_pid=$!
    sleep 1
    read -r rate p50 p99 failed < <(wrk_lookups "$seconds")
    wait "$views_pid"
    with+=("$rate")
    printf '%-28s %9s %9s %9s %7s   %s\n' "round $round, $views views" "$rate" "$p50" "$p99" "$failed" "$(cat "$work/views")"
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
m_without="$(median "${without[@]}")"
m_with="$(median "${with[@]}")"
cost="$(awk -v a="$m_without" -v b="$m_with" 'BEGIN { printf "%.1f", (a - b) * 100 / a }')"
echo "median look-ups/s: $m_without without views, $m_with with $views views"
echo "cost of $views views: $cost% of the look-up rate (goal < 5%: $(awk -v c="$cost" 'BEGIN { print c < 5 ? "met" : "missed" }'))"
