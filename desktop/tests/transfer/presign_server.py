#!/usr/bin/env python3
"""A stand-in for presigned object storage, on 127.0.0.1.

    presign_server.py <store-dir> [port] [--tls CHAIN KEY]
                                            prints the port on its first line
                                            (without a port: one the OS picks);
                                            with --tls it speaks https

PUT /<name>?X-Amz-Signature=good   stores the body as <store-dir>/<name> after
    checking content-length (no chunked body) and x-amz-meta-sha256.
GET /<name>?X-Amz-Signature=good   answers the stored file.
A wrong or missing signature gets 403. Query switches:
    status=NNN   answer NNN at once        stall=S   wait S seconds first
    cut=1        promise more than is sent, then close
    redirect=U   (GET) answer 302 to U
    hops=N       (GET) answer 302 to the same URL with hops=N-1, until 0
    endless=1    (GET) a chunked body that never ends (until the client goes)
    hold=NAME    wait (at most 120 s) until GET /_release?name=NAME, then answer
    at=N         (GET, with hold) send the head and the first N bytes of the
                 file, then hold, then the rest; (PUT, with hold) read the
                 head and the first N bytes of the body (all of it when it
                 is shorter, and then hold the answer), then hold without
                 reading, then read on as above. Every hold logs a line with
                 method HELD and the request's path once it holds; a PUT
                 logs one with method ENDED once it is over, stored or not
    sink=1       (PUT) check the body as above but keep none of it: store
                 "<length> <sha256>" as <store-dir>/<name>.sink instead
GET /_log answers one JSON line per earlier request (method, path, headers).
"""
import hashlib
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

STORE = sys.argv[1]
LOG = []
LOCK = threading.Lock()
HOLDS = {}


def hold(name):
    with LOCK:
        return HOLDS.setdefault(name, threading.Event())


def hold_at(path, name):
    """Holds the request where it is, after logging that it does."""
    with LOCK:
        LOG.append({"method": "HELD", "path": path, "query": "", "headers": {}})
    hold(name).wait(120)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body=b""):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def prologue(self):
        parts = urlsplit(self.path)
        q = parse_qs(parts.query)
        with LOCK:
            LOG.append({"method": self.command, "path": parts.path, "query": parts.query,
                        "headers": {k.lower(): v for k, v in self.headers.items()}})
        if "stall" in q:
            time.sleep(float(q["stall"][0]))
        if "hold" in q and "at" not in q and parts.path != "/_release":
            hold_at(parts.path, q["hold"][0])
        return parts, q

    def do_GET(self):
        parts, q = self.prologue()
        if parts.path == "/_release":
            hold(q["name"][0]).set()
            return self.answer(200)
        if parts.path == "/_log":
            with LOCK:
                body = "".join(json.dumps(e) + "\n" for e in LOG).encode()
            return self.answer(200, body)
        if q.get("X-Amz-Signature") != ["good"]:
            return self.answer(403)
        if "hops" in q and int(q["hops"][0]) > 0:
            n = int(q["hops"][0])
            self.send_response(302)
            self.send_header("Location", self.path.replace("hops=%d" % n, "hops=%d" % (n - 1)))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "redirect" in q:
            self.send_response(302)
            self.send_header("Location", q["redirect"][0])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "status" in q:
            return self.answer(int(q["status"][0]), b"status body")
        if "endless" in q:
            return self.send_endless()
        name = os.path.join(STORE, unquote(parts.path.lstrip("/")))
        if not os.path.isfile(name):
            return self.answer(404)
        if "cut" not in q:
            return self.send_file(name, q)
        with open(name, "rb") as f:
            data = f.read()
        if "cut" in q:
            self.send_response(200)
            self.send_header("Content-Length", str(len(data) + 1000))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.answer(200, data)

    def send_endless(self):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        piece = b"\x5a" * 65536
        chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
        try:
            while True:
                self.wfile.write(chunk)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def send_file(self, name, q):
        """Streams the file, so a large (sparse) one is not held in memory."""
        self.send_response(200)
        self.send_header("Content-Length", str(os.path.getsize(name)))
        self.end_headers()
        try:
            with open(name, "rb") as f:
                if "at" in q and "hold" in q:
                    self.wfile.write(f.read(int(q["at"][0])))
                    self.wfile.flush()
                    hold_at(urlsplit(self.path).path, q["hold"][0])
                for piece in iter(lambda: f.read(1 << 20), b""):
                    self.wfile.write(piece)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def do_PUT(self):
        parts, q = self.prologue()
        try:
            self.take_put(parts, q)
        finally:
            with LOCK:
                LOG.append({"method": "ENDED", "path": parts.path, "query": "", "headers": {}})

    def take_put(self, parts, q):
        if "transfer-encoding" in {k.lower() for k in self.headers.keys()}:
            return self.answer(411)
        length = self.headers.get("Content-Length")
        if length is None:
            return self.answer(411)
        remaining = int(length)
        sink = "sink" in q
        h = hashlib.sha256()
        chunks = []
        held = "at" in q and "hold" in q
        while remaining > 0:
            if held and int(length) - remaining >= int(q["at"][0]):
                held = False
                hold_at(parts.path, q["hold"][0])
            step = min(remaining, 1 << 20)
            if held:
                step = min(step, int(q["at"][0]) - (int(length) - remaining))
            c = self.rfile.read(step)
            if not c:
                break
            h.update(c)
            if not sink:
                chunks.append(c)
            remaining -= len(c)
        if held:
            hold_at(parts.path, q["hold"][0])
        if q.get("X-Amz-Signature") != ["good"]:
            return self.answer(403)
        if "status" in q:
            return self.answer(int(q["status"][0]))
        if remaining != 0 or self.headers.get("x-amz-meta-sha256") != h.hexdigest():
            return self.answer(400, b"digest mismatch")
        if sink:
            with open(os.path.join(STORE, unquote(parts.path.lstrip("/"))) + ".sink", "w") as f:
                f.write("%s %s" % (length, h.hexdigest()))
            return self.answer(200)
        with open(os.path.join(STORE, unquote(parts.path.lstrip("/"))), "wb") as f:
            for c in chunks:
                f.write(c)
        self.answer(200)


class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


args = sys.argv[2:]
tls = None
if "--tls" in args:
    at = args.index("--tls")
    tls = args[at + 1:at + 3]
    del args[at:at + 3]
srv = Server(("127.0.0.1", int(args[0]) if args else 0), Handler)
srv.daemon_threads = True
if tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(tls[0], tls[1])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
