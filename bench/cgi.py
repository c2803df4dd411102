#!/usr/bin/env python3
"""The gateway's exchange written as a Python CGI script, as the comparison for the benchmark."""
import os
import socket
import sys

out = sys.stdout.buffer


def finish(status, code):
    out.write(b"Status: %s\r\n\r\n%s\n" % (status, status))
    out.flush()
    sys.exit(code)


def main():
    out.write(b"Content-Type: text/plain\r\n")
    if os.environ.get("REQUEST_METHOD") != "POST":
        finish(b"405 Method Not Allowed", 1)
    try:
        n = int(os.environ.get("CONTENT_LENGTH", ""))
    except ValueError:
        n = 0
    if n <= 0:
        finish(b"400 Bad Request", 1)
    stdin = sys.stdin.buffer
    try:
        conn = socket.create_connection(("127.0.0.1", 8888))
    except OSError:
        stdin.read(n)
        finish(b"500 Internal Server Error", 1)
    body = stdin.read(n).ljust(n, b"\0")
    start = body.find(b"=") + 1
    conn.sendall(body[start:] + b"\0")
    conn.shutdown(socket.SHUT_WR)
    reply = conn.recv(8192).split(b"\0", 1)[0]
    conn.close()
    if not reply:
        out.write(b"Status: 500 Internal Server Error\r\n\r\n500 Internal Server Error\n")
    elif b"http" in reply:
        location = reply.replace(b"\r", b"").replace(b"\n", b"")
        out.write(b"Status: 301 Moved Permanently\r\nLocation: %s\r\n\r\n" % location)
    else:
        out.write(b"Status: 200 OK\r\n\r\n" + reply)
    out.flush()


main()
