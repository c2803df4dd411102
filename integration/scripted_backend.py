#!/usr/bin/env python3
"""Scripted backend for the server tests: records each request and answers by its payload."""
import os
import socketserver
import sys
import threading

# The payload (without its closing zero byte) picks the answer; None means close silently.
ANSWERS = {
    b"redirect": b"https://www.example.org/",
    b"inject": b"http://x.example/\r\nSet-Cookie: a=b",
    b"silent": None,
}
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
        elif len(payload) > 1024:
            answer = b"received %d bytes" % len(received)
        else:
            answer = b"page for " + payload
        if answer is not None:
            self.request.sendall(answer)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    server = Server((host, int(port)), Handler)
    server.record_dir = sys.argv[2]
    print("listening on %s:%s" % (host, port), flush=True)
    try:
        server.serve_forever()
    finally:
        stopping.set()


if __name__ == "__main__":
    main()
