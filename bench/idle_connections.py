#!/usr/bin/env python3
"""Opens COUNT connections to 127.0.0.1:PORT that never send anything, prints
"ready N" once all are connected and the server has taken them all from its
accept queue, holds them until standard input closes, then prints how many
the server closed meanwhile."""
import socket
import sys
import time


def accept_queue(port):
    """Connections waiting in the accept queue of the listener on PORT."""
    waiting = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                local, state, queues = fields[1], fields[3], fields[4]
                if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                    waiting += int(queues.split(":")[1], 16)
    return waiting


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    held = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
    # The kernel completes connections before the server accepts them; the
    # load starts once the server holds them all.
    deadline = time.monotonic() + 30
    while accept_queue(port) and time.monotonic() < deadline:
        time.sleep(0.01)
    print("ready", len(held), flush=True)
    sys.stdin.read()
    closed = 0
    for s in held:
        s.setblocking(False)
        try:
            closed += s.recv(1) == b""
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    print("idle connections closed by the server:", closed, flush=True)


main()
