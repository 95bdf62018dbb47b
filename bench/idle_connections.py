#!/usr/bin/env python3
"""Opens COUNT connections to 127.0.0.1:PORT that never send anything, prints
"ready N" once all are connected, holds them until standard input closes,
then prints how many the server closed meanwhile."""
import socket
import sys


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    held = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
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
