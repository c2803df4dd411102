#!/usr/bin/env python3
"""HEAD, then a POST, on one kept-alive HTTP/1.1 connection; prints both answers' status lines.

Usage: head_then_post.py PORT PATH NAME EXPECTED_BODY. Exits 1, saying why, when the HEAD
answer is not a bodiless 405, when anything follows it, or when the POST's answer is not 200
with exactly EXPECTED_BODY: a body sent for HEAD would stand in front of the second answer."""
import socket
import sys

port, path, name, expected = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4].encode()
conn = socket.create_connection(("127.0.0.1", port), timeout=10)
buffered = b""


def read_head():
    global buffered
    while b"\r\n\r\n" not in buffered:
        chunk = conn.recv(65536)
        if not chunk:
            sys.exit("the connection ended inside a header: %r" % buffered[:200])
        buffered += chunk
    head, buffered = buffered.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    fields = {}
    for line in lines[1:]:
        key, _, value = line.partition(b":")
        fields[key.strip().lower()] = value.strip()
    return lines[0], fields


def read_exactly(count):
    global buffered
    while len(buffered) < count:
        chunk = conn.recv(65536)
        if not chunk:
            break
        buffered += chunk
    data, buffered = buffered[:count], buffered[count:]
    return data


def read_line():
    global buffered
    while b"\r\n" not in buffered:
        chunk = conn.recv(65536)
        if not chunk:
            sys.exit("the connection ended inside a chunked body")
        buffered += chunk
    line, buffered = buffered.split(b"\r\n", 1)
    return line


def read_body(fields):
    if fields.get(b"transfer-encoding", b"").lower() != b"chunked":
        return read_exactly(int(fields.get(b"content-length", b"0")))
    body = b""
    while True:
        size = int(read_line().split(b";")[0], 16)
        body += read_exactly(size)
        read_exactly(2)
        if size == 0:
            return body


conn.sendall(b"HEAD %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path.encode())
status, fields = read_head()
print("HEAD:", status.decode(errors="replace"))
if not status.startswith(b"HTTP/1.1 405"):
    sys.exit("HEAD: %r, wanted 405" % status)
if fields.get(b"connection", b"").lower() == b"close":
    sys.exit("HEAD: the server closes the connection, so the second request cannot follow")

form = b"name=" + name.encode()
conn.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded"
             b"\r\nContent-Length: %d\r\n\r\n%s" % (path.encode(), len(form), form))
status, fields = read_head()
print("POST:", status.decode(errors="replace"))
if not status.startswith(b"HTTP/1.1 200"):
    sys.exit("POST after HEAD: status line %r (bytes sent for HEAD come first)" % status[:200])
body = read_body(fields)
if body != expected:
    sys.exit("POST after HEAD: body %r, wanted %r" % (body[:200], expected))
conn.settimeout(0.5)
try:
    extra = conn.recv(65536)
except socket.timeout:
    extra = b""
if buffered or extra:
    sys.exit("POST after HEAD: %r followed the answer" % (buffered + extra)[:200])
