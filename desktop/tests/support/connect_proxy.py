#!/usr/bin/env python3
"""An HTTP proxy that only tunnels (CONNECT), as a lab's proxy does for https.

    connect_proxy.py <record file> [refuse=NNN]   prints the port on its first line

Every request line is appended to the record file, followed by a line with
its Proxy-Authorization header when it has one; the answer to CONNECT
carries a header of its own before the blank line that ends it. With
refuse=NNN every CONNECT is answered NNN and nothing is tunnelled.
"""
import socket
import sys
import threading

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
    if method != "CONNECT":
        client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
        client.close()
        return
    if REFUSE is not None:
        client.sendall(b"HTTP/1.1 %d Refused\r\nContent-Length: 0\r\n\r\n" % REFUSE)
        client.close()
        return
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
