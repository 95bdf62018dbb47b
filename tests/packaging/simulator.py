"""Helpers of the packaging tests: run the kelvox binary, start a simulator
on a free loopback port with a database of its own (one partition, the
cheapest to make) and wait for it, send it requests.

Used by the tests of this folder, each a program of its own run by CTest
with the binary's path in KELVOX_BINARY and the source tree in
KELVOX_SOURCE_DIR. One simulator belongs to one test thread."""

import json
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

BINARY = os.environ["KELVOX_BINARY"]
SOURCE_DIR = os.environ["KELVOX_SOURCE_DIR"]
DOCS_DIR = os.environ.get("KELVOX_DOCS_DIR", "")


def run(args, binary=BINARY, **kwargs):
    """Runs the binary to its end; the completed process, output as text."""
    return subprocess.run([binary, *args], capture_output=True, text=True, timeout=300, **kwargs)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def prepare_database(path):
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "number_of_partitions"), "w") as f:
        f.write("1")
    return path


def wait_until(condition, timeout=180):
    """Polls condition until it holds; the limit only guards against a hang."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return False


class Simulator:
    """`kelvox -port P -db DB start args...`; stopped (SIGINT) on close."""

    def __init__(self, args=(), binary=BINARY):
        self.dir = tempfile.TemporaryDirectory()
        self.port = free_port()
        self.db = prepare_database(os.path.join(self.dir.name, "db"))
        self.out_path = os.path.join(self.dir.name, "out")
        with open(self.out_path, "w") as out:
            self.process = subprocess.Popen(
                [binary, "-port", str(self.port), "-db", self.db, "start", *args],
                stdout=out, stderr=subprocess.STDOUT)

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def ready(self):
        """True once it has printed "Server ready" and accepts connections."""
        def listening():
            if self.process.poll() is not None:
                return True
            if "Server ready" not in self.output():
                return False
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        return wait_until(listening) and self.process.poll() is None

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def request(self, path, body=None, method="POST"):
        """(HTTP status, body text) of one exchange."""
        data = body.encode() if body is not None else None
        req = urllib.request.Request(self.url(path), data=data, method=method)
        try:
            with urllib.request.urlopen(req, timeout=60) as reply:
                return reply.status, reply.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode()

    def token(self):
        return json.loads(self.request("/internal/get_stoken")[1])["sToken"]

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main():
    unittest.main(verbosity=2)
