#!/bin/sh
# Builds kelvox with ThreadSanitizer (build/tsan) and runs it under a mixed
# load: parallel clients call every API route and every administrative
# route (configuration changes and resets that restart the schedules
# included) while license insertion and user association schedules fire
# every second. Then stops the simulator with "/stop" and fails when its
# standard error holds a ThreadSanitizer report.
#
# Usage: scripts/tsan_load.sh [seconds (default 70)] [clients (default 12)]
# Environment: TSAN_BUILD_TYPE (default Debug), KEEP=1 keeps the work
# directory (its path is printed).
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-70}
clients=${2:-12}
build=build/tsan

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="${TSAN_BUILD_TYPE:-Debug}" -DKELVOX_SANITIZE=thread >/dev/null
cmake --build "$build" -j2 --target kelvox

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvox-tsan-XXXXXX")
[ "${KEEP:-0}" = 1 ] && echo "work directory: $work" || trap 'rm -rf "$work"' EXIT
mkdir "$work/db"
echo 1 >"$work/db/number_of_partitions"

set +e
python3 - "$build/kelvox" "$work" "$seconds" "$clients" <<'PYTHON'
import http.client, json, os, random, socket, subprocess, sys, threading, time

binary, work, seconds, clients = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

# Items of the built-in catalog: an app and a book.
APP, BOOK = 1180462513, 1604437290

def free_port():
    # Bound as kelvox binds (every interface, reusing addresses).
    with socket.socket(socket.AF_INET6) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]

# Schedules that fire every second for as long as the run lasts, and
# scripted replies that open Retry-After windows.
def configuration(tag):
    return {
        "license_insertions": [
            {"interval_in_seconds": 1, "max_event_count": 100000, "licenses_per_event": 2,
             "license": {"adamId": 901, "productTypeName": "Load App", "pricingParam": "STDQ"}},
            {"interval_in_seconds": 1, "max_event_count": 100000, "licenses_per_event": 1,
             "license": {"adamId": APP}},
        ],
        "associate_users": {"interval_in_seconds": 1, "users_per_event": 2},
        "getZOLUserSrv_responses": [
            {"response": "service_unavailable", "count": 1, "retry_after": "1"},
            {"response": "expected_response", "count": 50}],
        "getZOLAssetsSrv_responses": [{"response": "service_unavailable", "count": 2}],
        "ZOLClientConfigSrv_responses": [{"response": "expected_response", "count": 3}],
        "stoken": {"token": "load-" + tag, "expDate": "2099-12-31T00:00:00Z", "orgName": "Load " + tag},
    }

start_file = os.path.join(work, "start.json")
with open(start_file, "w") as f:
    json.dump(configuration("start"), f)

port = free_port()
stdout = open(os.path.join(work, "stdout"), "wb")
stderr_path = os.path.join(work, "stderr")
stderr = open(stderr_path, "wb")
env = dict(os.environ, TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 history_size=4")
sim = subprocess.Popen([binary, "-port", str(port), "-db", os.path.join(work, "db"),
                        "start", start_file],
                       stdout=stdout, stderr=stderr, env=env)

def post(path, body=b"", timeout=120):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("POST", path, body=body, headers={"Content-Type": "application/json"})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()

deadline = time.time() + 180
while True:
    try:
        post("/internal/get_stoken")
        break
    except OSError:
        if sim.poll() is not None or time.time() > deadline:
            sys.exit("the simulator did not start; see " + stderr_path)
        time.sleep(0.2)

counts, errors, lock = {}, [], threading.Lock()
def count(path, status):
    with lock:
        counts[path] = counts.get(path, 0) + 1
        if status >= 500 and status != 503:
            errors.append("%s -> %d" % (path, status))

def token():
    status, body = post("/internal/get_stoken")
    count("/internal/get_stoken", status)
    return json.loads(body).get("sToken", "")

API = ["/registerZOLUserSrv", "/getZOLUserSrv", "/getZOLUsersSrv", "/getZOLLicensesSrv",
       "/getZOLAssetsSrv", "/retireZOLUserSrv", "/associateZOLLicenseSrv",
       "/disassociateZOLLicenseSrv", "/editZOLUserSrv", "/manageZOLLicensesByAdamIdSrv",
       "/ZOLClientConfigSrv", "/ZOLServiceConfigSrv"]

def api_body(path, rnd, tok, n):
    user = "u%d" % rnd.randrange(n + 1)
    adam = rnd.choice([901, APP])
    b = {"sToken": tok}
    if path == "/registerZOLUserSrv": b.update(clientUserIdStr=user, email=user + "@x.test")
    elif path in ("/getZOLUserSrv", "/retireZOLUserSrv"): b.update(clientUserIdStr=user)
    elif path == "/editZOLUserSrv": b.update(clientUserIdStr=user, email="e" + user + "@x.test")
    elif path == "/getZOLUsersSrv": b.update(includeRetired=rnd.randrange(2))
    elif path == "/getZOLLicensesSrv":
        if rnd.randrange(2): b.update(adamId=adam)
    elif path == "/getZOLAssetsSrv": b.update(includeLicenseCounts=True)
    elif path == "/associateZOLLicenseSrv":
        if rnd.randrange(2): b.update(adamId=adam, clientUserIdStr=user)
        else: b.update(adamId=adam, serialNumber="d%d" % rnd.randrange(50))
    elif path == "/disassociateZOLLicenseSrv": b.update(licenseId=rnd.randrange(1, 10**6))
    elif path == "/manageZOLLicensesByAdamIdSrv":
        b.update(adamIdStr=str(adam), associateClientUserIdStrs=[user, "u%d" % rnd.randrange(n + 1)],
                 disassociateSerialNumbers=["d%d" % rnd.randrange(50)])
    elif path == "/ZOLClientConfigSrv": b.update(clientContext="ctx%d" % rnd.randrange(5))
    return json.dumps(b).encode()

stop_at = time.time() + seconds

def api_client(i):
    rnd = random.Random(i)
    tok, n = token(), 0
    while time.time() < stop_at:
        path = rnd.choice(API)
        n += 1
        status, body = post(path, api_body(path, rnd, tok, n))
        count(path, status)
        # A reset or a configuration with another token makes ours stale.
        if b'"errorNumber": 9601' in body or b'"errorNumber": 9621' in body or b'"errorNumber": 9622' in body:
            tok = token()

def admin_client(i):
    rnd = random.Random(1000 + i)
    routes = ["/internal/get_logs", "/internal/dump_licenses", "/internal/dump_users",
              "/internal/add_licenses", "/internal/associate_users", "/configure", "/reset",
              "/lookup?id=%d" % BOOK]
    weights = [1, 4, 4, 6, 4, 2, 1, 2]
    while time.time() < stop_at:
        path = rnd.choices(routes, weights)[0]
        body = b""
        if path == "/internal/add_licenses":
            body = json.dumps({"AdamId": rnd.choice([APP, BOOK]), "Count": rnd.randrange(1, 4)}).encode()
        elif path == "/internal/associate_users":
            body = b"all" if rnd.randrange(2) else json.dumps(["u1", "u2", "u3"]).encode()
        elif path == "/configure":
            body = json.dumps(configuration(str(rnd.randrange(3)))).encode()
        status, _ = post(path, body)
        count(path, status)
        time.sleep(rnd.uniform(0.05, 0.3))

started = time.time()
threads = [threading.Thread(target=api_client, args=(i,)) for i in range(clients)]
threads += [threading.Thread(target=admin_client, args=(i,)) for i in range(2)]
for t in threads: t.start()
for t in threads: t.join()
elapsed = time.time() - started

status, _ = post("/stop")
count("/stop", status)
try:
    code = sim.wait(timeout=120)
except subprocess.TimeoutExpired:
    sim.kill()
    code = "killed after no exit"
stderr.close()
reports = open(stderr_path, errors="replace").read().count("WARNING: ThreadSanitizer")

print("load ran %.1f s with %d API and 2 admin clients; %d requests" % (elapsed, clients, sum(counts.values())))
for path in sorted(counts): print("  %-34s %d" % (path, counts[path]))
print("simulator exit status:", code)
print("server errors (5xx other than 503):", len(errors), errors[:5])
print("ThreadSanitizer reports:", reports)
if reports:
    print("see", stderr_path if os.environ.get("KEEP") == "1" else "the report below")
    if os.environ.get("KEEP") != "1": sys.stdout.write(open(stderr_path, errors="replace").read())
sys.exit(1 if reports or errors or code != 0 else 0)
PYTHON
exit $?
