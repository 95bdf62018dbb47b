#!/usr/bin/env python3
"""The disk space SQLite takes for the documents bench_scale_store stores.

Usage: disk_sqlite.py PATH USERS LICENSES

Writes a SQLite database at PATH holding what the record store holds after
bench_scale_store --users USERS --licenses LICENSES --changes 0: the users
and their journal copies, the licenses and theirs, as JSON text of the same
members, one table per collection with one json_extract index per indexed
member (WAL, checkpointed at the end). Prints the kilobytes of the files.
"""
import json
import os
import sqlite3
import sys

INDEXES = {
    "users": ["userId", "status", "clientUserIdStr"],
    "user_changes": ["mod_timestamp"],
    "licenses": ["adamId", "licenseId", "userId", "pricingParam", "serialNumber"],
    "license_changes": ["mod_timestamp", "adamId", "pricingParam"],
}
T0 = 1_799_000_000


def user(n):
    return {"userId": 10**15 + n * 7919, "email": f"scale-user-{n}@example.com",
            "status": "Registered", "clientUserIdStr": f"scale-user-{n}"}


def license(n):
    doc = {"licenseId": 10**15 + n * 104729, "adamId": 400_000_000 + n % 500,
           "productTypeId": 8, "pricingParam": "PLUS" if n % 2 else "STDQ",
           "productTypeName": "Application", "isIrrevocable": False}
    if n % 5 == 0:
        doc.update({"userId": 1000 + n % 20_000, "clientUserIdStr": f"user{n % 20_000}",
                    "orbIdHash": "aGFzaA=="})
    doc["deviceAssignable"] = True
    return doc


def main():
    path, users, licenses = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=OFF")
    for table, members in INDEXES.items():
        db.execute(f"CREATE TABLE {table} (id INTEGER PRIMARY KEY, doc TEXT NOT NULL)")
        for m in members:
            db.execute(f"CREATE INDEX {table}_{m} ON {table} (json_extract(doc, '$.{m}'))")
    for records, changes, count, make in (("users", "user_changes", users, user),
                                          ("licenses", "license_changes", licenses, license)):
        for n in range(count):
            doc = make(n)
            copy = dict(doc, mod_timestamp=str(T0 + n // 1000))
            cur = db.execute(f"INSERT INTO {changes} (doc) VALUES (?)",
                             (json.dumps(copy, separators=(",", ":")),))
            doc["mod_id"] = str(cur.lastrowid)
            db.execute(f"INSERT INTO {records} (doc) VALUES (?)",
                       (json.dumps(doc, separators=(",", ":")),))
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    kb = sum(os.stat(f).st_blocks * 512 for f in (path, path + "-wal") if os.path.exists(f))
    print(kb // 1024)


main()
