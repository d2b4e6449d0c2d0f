"""Loopback HTTP and HTTPS peers for the relay tests.

Usage: http_server.py WORKDIR DOMAIN
Makes a throw-away certificate for DOMAIN (and a.b.DOMAIN, localhost,
127.0.0.1) in WORKDIR, serves both on 127.0.0.1, prints
"ports HTTP HTTPS" and runs until its standard input closes.
"""

import base64
import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def __getattr__(self, name):
        # Every method, standard or not, goes to the same router.
        if name.startswith("do_"):
            return self.route
        raise AttributeError(name)

    def answer(self, status, body=b"", headers=()):
        if status in (204, 304):
            body = b""  # these answers never carry a body
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def route(self):
        url = urlsplit(self.path)
        q = {k: v[0] for k, v in parse_qs(url.query).items()}
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = url.path.strip("/").split("/")
        getattr(self, "path_" + parts[0].replace("-", "_"), self.path_missing)(parts, q, body)

    def path_missing(self, parts, q, body):
        self.answer(404, b"no such page")

    def path_echo(self, parts, q, body):
        seen = {
            "method": self.command,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": base64.b64encode(body).decode(),
        }
        self.answer(200, json.dumps(seen).encode(), [("Content-Type", "application/json")])

    def path_status(self, parts, q, body):
        self.answer(int(parts[1]), ("status %s" % parts[1]).encode())

    def path_headers(self, parts, q, body):
        self.answer(200, b"ok", [
            ("X-B", "1"),
            ("X-A", "a"),
            ("X-B", "2"),
            ("X-Wide", "caf\xe9"),
            ("X-Tab", "a\tb"),
            ("X-Ctl", "a\x01b"),
            ("X-A", "c"),
        ])

    def path_redirect(self, parts, q, body):
        self.answer(int(q.get("code", "302")), b"moved", [("Location", q["to"])])

    def path_loop(self, parts, q, body):
        self.answer(302, b"", [("Location", "/loop")])

    def path_big(self, parts, q, body):
        # n bytes, with a length or chunked; stops when the client goes away.
        n = int(q["n"])
        chunked = q.get("chunked") == "1"
        self.send_response(200)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(n))
        self.end_headers()
        block = b"x" * 65536
        try:
            while n > 0:
                piece = block[: min(n, len(block))]
                if chunked:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                else:
                    self.wfile.write(piece)
                n -= len(piece)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except OSError:
            self.close_connection = True

    def path_slow_redirect(self, parts, q, body):
        # n more hops, each s seconds late.
        time.sleep(float(q["s"]))
        n = int(q["n"])
        if n == 0:
            self.answer(200, b"arrived")
        else:
            self.answer(302, b"", [("Location", "/slow-redirect?s=%s&n=%d" % (q["s"], n - 1))])

    def path_slow_head(self, parts, q, body):
        time.sleep(float(q.get("s", "5")))
        self.answer(200, b"late")

    def path_slow_body(self, parts, q, body):
        self.send_response(200)
        self.send_header("Content-Length", "10")
        self.end_headers()
        self.wfile.write(b"x")
        self.wfile.flush()
        time.sleep(float(q.get("s", "5")))


def make_certificate(workdir, domain):
    cert = os.path.join(workdir, "cert.pem")
    key = os.path.join(workdir, "key.pem")
    names = "DNS:%s,DNS:a.b.%s,DNS:localhost,IP:127.0.0.1" % (domain, domain)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + domain,
         "-addext", "subjectAltName=" + names],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    workdir, domain = sys.argv[1], sys.argv[2]
    cert, key = make_certificate(workdir, domain)
    plain = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    secure = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    for server in (plain, secure):
        server.daemon_threads = True
        server.handle_error = lambda request, address: None  # clients that hang up are expected
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ports %d %d" % (plain.server_address[1], secure.server_address[1]), flush=True)
    sys.stdin.read()  # the test closes it, or goes away


if __name__ == "__main__":
    main()
