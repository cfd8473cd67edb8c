#!/usr/bin/env python3
"""A stand-in for the update feed over HTTPS.

    feed_server.py <dir> <cert-chain.pem> <key.pem> [port]   prints the port on its first line

GET /<any path>/<name> answers the bytes of <dir>/<name> (404 when missing).
Query switches:
    status=NNN      answer NNN with a short body
    stall=S         send the head, then wait S seconds before the body
    redirect=U      answer 302 to U
    ctype=T         Content-Type (default text/xml, no charset)
    size=N          answer N bytes of XML-ish filler instead of a file
GET /_log answers one JSON line per earlier request (path, headers).
"""
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

DIR, CHAIN, KEY = sys.argv[1], sys.argv[2], sys.argv[3]
PORT = int(sys.argv[4]) if len(sys.argv) > 4 else 0
LOG = []
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body=b"", ctype="text/xml", extra=()):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = urlsplit(self.path)
        q = {k: v[0] for k, v in parse_qs(parts.query).items()}
        if parts.path == "/_log":
            with LOCK:
                body = "".join(json.dumps(e) + "\n" for e in LOG).encode()
            return self.answer(200, body, "application/json")
        with LOCK:
            LOG.append({"path": parts.path, "headers": [[k.lower(), v] for k, v in self.headers.items()]})
        ctype = q.get("ctype", "text/xml")
        if "status" in q:
            return self.answer(int(q["status"]), b"nope")
        if "redirect" in q:
            return self.answer(302, b"", ctype, [("Location", q["redirect"])])
        if "size" in q:
            body = b"<a>" + b"x" * max(0, int(q["size"]) - 7) + b"</a>\n"
        else:
            name = os.path.basename(parts.path)
            path = os.path.join(DIR, name)
            if not name or not os.path.isfile(path):
                return self.answer(404, b"not found")
            with open(path, "rb") as f:
                body = f.read()
        if "stall" in q:
            self.send_response(200)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.flush()
            time.sleep(float(q["stall"]))
            self.wfile.write(body)
            return
        self.answer(200, body, ctype)


server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CHAIN, KEY)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
