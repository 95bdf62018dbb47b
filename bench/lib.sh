# Shell functions shared by the load benchmarks (sourced, not run): build
# kelvox (Release), start it on a free loopback port with its event log going
# to a file, fetch its service token, register users in timed wrk runs.
# Needs wrk, curl and python3.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" bench
build="${BUILD_DIR:-$root/build/release}"

need() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/setup.sh bench installs it)" >&2; exit 1; }
    done
}

build_kelvox() {
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVOX_TESTS=OFF >/dev/null
    cmake --build "$build" -j2 --target kelvox >/dev/null
}

free_port() {
    # Bound as kelvox binds (every interface, reusing addresses).
    python3 -c 'import socket
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 0)); print(s.getsockname()[1])'
}

# start_kelvox WORKDIR [FILE...]: starts the simulator with its database and
# event log under WORKDIR and the configuration files given; sets kelvox_pid
# and base, waits until it answers and exports KELVOX_STOKEN.
start_kelvox() {
    local work="$1" port
    shift
    port="$(free_port)"
    "$build/kelvox" start -port "$port" -db "$work/db" -output "$work/events.log" -debug=false \
        "$@" >"$work/stdout" 2>"$work/stderr" &
    kelvox_pid=$!
    base="http://127.0.0.1:$port"
    for _ in $(seq 600); do curl -s -o /dev/null "$base/internal/get_stoken" && break; sleep 0.1; done
    KELVOX_STOKEN="$(curl -s "$base/internal/get_stoken" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["sToken"])')"
    export KELVOX_STOKEN
}

# The stop route ends the simulator and removes its database directory.
stop_kelvox() {
    [ -n "${kelvox_pid:-}" ] || return 0
    curl -s -o /dev/null "$base/stop" || kill "$kelvox_pid"
    wait "$kelvox_pid" 2>/dev/null || true
    kelvox_pid=""
}

# stored_users FILE: writes the clientUserIdStr of every stored user to FILE;
# prints their number.
stored_users() {
    curl -s "$base/internal/dump_users" | python3 -c '
import json, sys
users = json.load(sys.stdin) or []
with open(sys.argv[1], "w") as out:
    for u in users: out.write(u["clientUserIdStr"] + "\n")
print(len(users))' "$1"
}

# register_users USERS THREADS CONNECTIONS SECONDS IDS: registers new users in
# wrk runs of SECONDS until at least USERS are stored, printing each run;
# writes the stored ids to IDS and sets registrations ("N in S s = R/s,
# failed F").
register_users() {
    local target="$1" threads="$2" connections="$3" seconds="$4" ids="$5"
    local requests=0 micros=0 failures=0 run=0 users=0 n us failed p50 p99
    while [ "$users" -lt "$target" ]; do
        read -r _ n us failed p50 p99 < <(RUN=$run wrk -t"$threads" -c"$connections" -d"${seconds}s" \
            --timeout 30s -s "$root/bench/users_register.lua" "$base" | grep '^register ')
        requests=$((requests + n)) micros=$((micros + us)) failures=$((failures + failed))
        users="$(stored_users "$ids")"
        awk -v r="$run" -v n="$n" -v us="$us" -v p50="$p50" -v p99="$p99" -v u="$users" 'BEGIN {
            printf "run %d: %d registrations in %.2f s = %.0f/s, p50 %.2f ms, p99 %.2f ms; %d users stored\n",
                   r, n, us / 1e6, n * 1e6 / us, p50 / 1e3, p99 / 1e3, u }'
        run=$((run + 1))
    done
    registrations="$(awk -v n="$requests" -v us="$micros" -v f="$failures" 'BEGIN {
        printf "%d in %.2f s = %.0f/s, failed %d", n, us / 1e6, n * 1e6 / us, f }')"
}
