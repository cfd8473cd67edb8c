#!/usr/bin/env python3
"""An HTTP proxy as a lab runs one: CONNECT tunnels for https, and plain
http requests (absolute-form) forwarded one per connection.

    connect_proxy.py <record file> [refuse=NNN]   prints the port on its first line

Every request line is appended to the record file, followed by a line with
its Proxy-Authorization header when it has one; the answer to CONNECT
carries a header of its own before the blank line that ends it. With
refuse=NNN every request is answered NNN and nothing is passed on.
"""
import socket
import sys
import threading
from urllib.parse import urlsplit

RECORD = sys.argv[1]
REFUSE = None
for arg in sys.argv[2:]:
    if arg.startswith("refuse="):
        REFUSE = int(arg[len("refuse="):])
LOCK = threading.Lock()


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client):
    head = b""
    while b"\r\n\r\n" not in head:
        data = client.recv(4096)
        if not data:
            client.close()
            return
        head += data
    lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    line = lines[0]
    auth = [l for l in lines[1:] if l.lower().startswith("proxy-authorization:")]
    with LOCK, open(RECORD, "a") as f:
        f.write(line + "\n")
        for a in auth:
            f.write("Proxy-Authorization: " + a.split(":", 1)[1].strip() + "\n")
    method, target, _ = line.split(" ", 2)
    if REFUSE is not None:
        client.sendall(b"HTTP/1.1 %d Refused\r\nContent-Length: 0\r\n\r\n" % REFUSE)
        client.close()
        return
    if method != "CONNECT":
        return forward(client, head, lines, method, target)
    host, port = target.rsplit(":", 1)
    try:
        up = socket.create_connection((host, int(port)))
    except OSError:
        client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
        client.close()
        return
    client.sendall(b"HTTP/1.1 200 Connection established\r\nProxy-Agent: test-proxy\r\n\r\n")
    rest = head.split(b"\r\n\r\n", 1)[1]
    if rest:
        up.sendall(rest)
    threading.Thread(target=pipe, args=(up, client), daemon=True).start()
    pipe(client, up)


def forward(client, head, lines, method, target):
    """Passes one plain http request on in origin-form and closes after its
    answer, so that every request the client sends is recorded."""
    url = urlsplit(target)
    if url.scheme != "http" or not url.hostname:
        client.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        client.close()
        return
    path = (url.path or "/") + ("?" + url.query if url.query else "")
    try:
        up = socket.create_connection((url.hostname, url.port or 80))
    except OSError:
        client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
        client.close()
        return
    kept = [l for l in lines[1:] if l.split(":", 1)[0].strip().lower() not in
            ("proxy-authorization", "proxy-connection", "connection")]
    out = "\r\n".join([method + " " + path + " HTTP/1.1"] + kept + ["Connection: close", "", ""])
    up.sendall(out.encode("latin-1") + head.split(b"\r\n\r\n", 1)[1])
    threading.Thread(target=pipe, args=(client, up), daemon=True).start()
    # The answer says the connection ends with it, so the client asks anew.
    answer = b""
    while b"\r\n\r\n" not in answer:
        data = up.recv(65536)
        if not data:
            break
        answer += data
    answer_head, sep, rest = answer.partition(b"\r\n\r\n")
    fields = [l for l in answer_head.split(b"\r\n") if not l.lower().startswith(b"connection:")]
    try:
        client.sendall(b"\r\n".join(fields + [b"Connection: close"]) + sep + rest)
    except OSError:
        pass
    pipe(up, client)
    client.close()
    up.close()


def main():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print(srv.getsockname()[1], flush=True)
    while True:
        client, _ = srv.accept()
        threading.Thread(target=serve, args=(client,), daemon=True).start()


main()
