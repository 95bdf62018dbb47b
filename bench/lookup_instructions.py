#!/usr/bin/env python3
"""Client of bench/lookup_instructions.sh: over one keep-alive connection to
kelvox at PORT, either registers USERS users ("user-<n>") or looks up COUNT
random ones of them on /getZOLUserSrv (a fixed seed: the same requests every
run). Exits non-zero on the first failed request."""
import http.client
import json
import random
import sys


def main():
    port, phase, users = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    count = int(sys.argv[4]) if len(sys.argv) > 4 else users
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)

    def post(path, body):
        connection.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
        reply = connection.getresponse()
        text = reply.read()
        if reply.status != 200 or b'"status": 0' not in text:
            sys.exit(f"{path}: {reply.status} {text[:200]!r}")

    connection.request("GET", "/internal/get_stoken")
    token = json.loads(connection.getresponse().read())["sToken"]
    if phase == "register":
        for n in range(users):
            post("/registerZOLUserSrv",
                 {"sToken": token, "clientUserIdStr": f"user-{n}", "email": f"user-{n}@bench.example"})
    else:
        draw = random.Random(7)
        for _ in range(count):
            post("/getZOLUserSrv", {"sToken": token, "clientUserIdStr": f"user-{draw.randrange(users)}"})


main()
