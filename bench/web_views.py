"""Open web views of a running simulator, as the page's browser does it:
each view loads the page and the newest log page, then asks the log stream
again 500 ms after each reply ends (the stream's "retry"), with Last-Event-ID
set to the last entry number it was sent.

    python3 web_views.py PORT VIEWS SECONDS

Prints "views V requests R entries E skipped S" at the end: the requests the
views made, the entries they were sent and the entry numbers the stream
passed over (more arrived than a view follows)."""

import http.client
import re
import sys
import threading
import time

ID = re.compile(rb"^id: (\d+)$", re.M)
SKIPPED = re.compile(rb"^event: skipped\ndata: (\d+)$", re.M)


def view(port, seconds, totals, lock):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    requests = entries = skipped = 0

    def get(path, headers=None):
        nonlocal requests
        conn.request("GET", path, headers=headers or {})
        reply = conn.getresponse()
        body = reply.read()
        requests += 1
        return body

    for path in ("/ui", "/ui/app.css", "/ui/app.js"):
        get(path)
    last = re.search(rb'"newest":(\d+)', get("/ui/api/events?limit=100")).group(1).decode()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        body = get("/ui/api/stream", {"Last-Event-ID": last, "Cache-Control": "no-cache"})
        ids = ID.findall(body)
        entries += body.count(b"\ndata: {")
        skipped += sum(int(n) for n in SKIPPED.findall(body))
        if ids:
            last = ids[-1].decode()
        time.sleep(0.5)
    with lock:
        totals[0] += requests
        totals[1] += entries
        totals[2] += skipped


def main():
    port, views, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    totals, lock = [0, 0, 0], threading.Lock()
    threads = [threading.Thread(target=view, args=(port, seconds, totals, lock)) for _ in range(views)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"views {views} requests {totals[0]} entries {totals[1]} skipped {totals[2]}", flush=True)


if __name__ == "__main__":
    main()
