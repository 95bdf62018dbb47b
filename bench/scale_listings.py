#!/usr/bin/env python3
"""Times the listings of bench/run_scale.sh against a running simulator.

Usage: scale_listings.py BASE_URL STOKEN SMT_TOKEN PID

Follows, each end to end over one keep-alive connection: the full license
listing through every batch token, the since-modified license listing of
SMT_TOKEN through its batch tokens, and the full user listing. Samples the
resident memory of process PID (VmRSS, and RssAnon: what is not pages of
mapped files) after every page. Prints one line per listing: pages, records,
seconds, seconds per page, slowest page, and the largest resident memory
seen; then the resident memory right after the listings and 5 s later.
"""
import http.client
import json
import sys
import time
import urllib.parse


def rss_mb(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def rss_text(pid):
    return (f"{rss_mb(pid):.0f} MB ({rss_mb(pid, 'RssAnon'):.0f} MB anonymous, "
            f"{rss_mb(pid, 'RssFile'):.0f} MB of mapped files)")


def follow(conn, path, stoken, records_key, pid, first_members=None):
    members = dict(first_members or {})
    pages = records = 0
    slowest = 0.0
    peak = 0.0
    peak_anon = 0.0
    start = time.monotonic()
    while True:
        body = json.dumps({"sToken": stoken, **members})
        began = time.monotonic()
        conn.request("POST", path, body, {"Content-Type": "application/json"})
        reply = conn.getresponse()
        text = reply.read()
        slowest = max(slowest, time.monotonic() - began)
        if reply.status != 200:
            sys.exit(f"{path}: HTTP {reply.status}: {text[:200]!r}")
        answer = json.loads(text)
        if answer.get("status") != 0:
            sys.exit(f"{path}: {answer}")
        pages += 1
        records += len(answer.get(records_key) or [])
        peak = max(peak, rss_mb(pid))
        peak_anon = max(peak_anon, rss_mb(pid, "RssAnon"))
        token = answer.get("batchToken")
        if not token:
            break
        members = {"batchToken": token}
    seconds = time.monotonic() - start
    return pages, records, seconds, slowest, peak, peak_anon


def main():
    base, stoken, smt, pid = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    url = urllib.parse.urlparse(base)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=600)
    listings = [
        ("full license listing", "/getZOLLicensesSrv", "licenses", None),
        ("since-modified license listing", "/getZOLLicensesSrv", "licenses",
         {"sinceModifiedToken": smt}),
        ("full user listing", "/getZOLUsersSrv", "users", None),
    ]
    for name, path, key, members in listings:
        pages, records, seconds, slowest, peak, anon = follow(conn, path, stoken, key, pid,
                                                             members)
        print(f"{name}: {pages} pages, {records} records in {seconds:.2f} s "
              f"({seconds / pages * 1000:.1f} ms/page, slowest page {slowest * 1000:.0f} ms), "
              f"resident up to {peak:.0f} MB ({anon:.0f} MB anonymous)", flush=True)
    print(f"resident right after the listings: {rss_text(pid)}")
    # The store lets go of its files' pages after 2 seconds unused.
    time.sleep(5)
    print(f"resident 5 s later: {rss_text(pid)}")


main()
