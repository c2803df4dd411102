#!/usr/bin/env python3
"""A stand-in for the backend in the server tests: records each request, answers by its payload.

Usage: scripted_peer.py ADDRESS PORT RECORD_DIR (a numeric IPv4 or IPv6 address)."""
import os
import socket
import socketserver
import sys
import threading

# The payload (without its closing zero byte) picks the answer; None means close silently.
ANSWERS = {
    b"redirect": b"https://www.example.org/",
    b"inject": b"http://x.example/\r\nSet-Cookie: a=b",
    b"silent": None,
}
LONG_PREFIX = b"http://x.example/"
CONTROL_PREFIX = b"http://x.example/a"
HANG_LIMIT_SECONDS = 30
stopping = threading.Event()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        chunks = []
        while True:
            chunk = self.request.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
        received = b"".join(chunks)
        # Written to a side file, then renamed, so that a reader never sees half a record.
        record = os.path.join(self.server.record_dir, "last")
        with open(record + ".tmp", "wb") as f:
            f.write(received)
        os.replace(record + ".tmp", record)

        payload = received[:-1] if received.endswith(b"\0") else received
        if payload == b"hang":
            # Holds the connection without answering, as a stuck backend would.
            stopping.wait(HANG_LIMIT_SECONDS)
            return
        if payload in ANSWERS:
            answer = ANSWERS[payload]
        elif payload.startswith(b"long-"):
            # long-N: a redirect to a URL of exactly N bytes.
            size = int(payload[5:])
            answer = (LONG_PREFIX + b"a" * size)[:size]
        elif payload.startswith(b"control-"):
            # control-HH: a redirect to a URL with the byte 0xHH in it.
            answer = CONTROL_PREFIX + bytes([int(payload[8:], 16)]) + b"b"
        elif len(payload) > 1024:
            answer = b"received %d bytes" % len(received)
        else:
            answer = b"page for " + payload
        if answer is not None:
            self.request.sendall(answer)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


class Server6(Server):
    address_family = socket.AF_INET6


def main():
    host, port, record_dir = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    server = (Server6 if ":" in host else Server)((host, port), Handler)
    server.record_dir = record_dir
    print("listening on %s port %d" % (host, port), flush=True)
    try:
        server.serve_forever()
    finally:
        stopping.set()


if __name__ == "__main__":
    main()
