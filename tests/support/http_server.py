"""A local HTTP and HTTPS server for the tests that reach the network.

Usage: http_server.py WORKDIR [DOMAIN]
Makes a throw-away certificate (cert.pem in WORKDIR) for localhost and
127.0.0.1, and for DOMAIN and a.b.DOMAIN when given; serves plain HTTP and
HTTPS on 127.0.0.1, prints "ports HTTP HTTPS" and then reads one JSON command
per line on its standard input, answering each with one line:
  {"route": PATH, ...answer...}   answer GETs of PATH (query ignored): "ok"
  {"log": true}                   the GETs so far, as a JSON list of
                                  {"method", "path", "headers"}
  {"clear": true}                 forgets the routes and the log: "ok"
An answer: "status" (200), "headers" ([[name, value]] or {name: value}), the body as "body"
(text), "body_b64", "body_file" (a path) or "repeat" (that many bytes "x"),
"chunked" (no length, chunked encoding), "stall_after" (send that many body
bytes, then nothing until the client goes away), "drip" (seconds between
single body bytes, until the client goes away), "delay" (seconds before the
answer).
Paths with no route, for any method, are the relay's fixed pages: /echo (what
was asked, as JSON), /status/N, /headers, /redirect?to=URL&code=N, /loop,
/big?n=N&chunked=1&head=TEXT (N bytes "x", TEXT first), /slow-redirect?s=S&n=N, /slow-head?s=S, /slow-body?s=S.
Anything else answers 404. It ends when its standard input closes.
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

routes = {}
log = []
lock = threading.Lock()
closing = threading.Event()


def body_of(route):
    if "body" in route:
        return route["body"].encode()
    if "body_b64" in route:
        return base64.b64decode(route["body_b64"])
    if "body_file" in route:
        with open(route["body_file"], "rb") as f:
            return f.read()
    return b"x" * int(route.get("repeat", 0))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def __getattr__(self, name):
        # Every method, standard or not, goes to the same router.
        if name.startswith("do_"):
            return self.dispatch
        raise AttributeError(name)

    def dispatch(self):
        url = urlsplit(self.path)
        route = None
        if self.command == "GET":
            with lock:
                log.append({"method": self.command, "path": self.path,
                            "headers": [[k, v] for k, v in self.headers.items()]})
                route = routes.get(url.path)
        if route is not None:
            time.sleep(float(route.get("delay", 0)))
            self.send(int(route.get("status", 200)), route, body_of(route))
            return
        q = {k: v[0] for k, v in parse_qs(url.query).items()}
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = url.path.strip("/").split("/")
        getattr(self, "path_" + parts[0].replace("-", "_"), self.path_missing)(parts, q, body)

    # A route's answer.
    def send(self, status, route, body):
        chunked = route.get("chunked", False)
        stall_after = route.get("stall_after")
        try:
            self.send_response(status)
            headers = route.get("headers", [])
            for name, value in headers.items() if isinstance(headers, dict) else headers:
                self.send_header(name, value)
            if status in (204, 304):
                body = b""
            elif chunked:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if route.get("drip") is not None:
                for at in range(len(body)):
                    self.wfile.write(body[at: at + 1])
                    self.wfile.flush()
                    if closing.wait(float(route["drip"])):
                        return
                return
            if stall_after is not None:
                self.wfile.write(body[: int(stall_after)])
                self.wfile.flush()
                while not closing.wait(0.2):
                    pass
                return
            step = 65536
            for at in range(0, len(body), step):
                piece = body[at: at + step]
                if chunked:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                else:
                    self.wfile.write(piece)
            if chunked and status not in (204, 304):
                self.wfile.write(b"0\r\n\r\n")
        except OSError:
            self.close_connection = True

    # A fixed page's answer.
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

    def path_missing(self, parts, q, body):
        self.answer(404, b"not here")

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
        head = q.get("head", "").encode()[:n]
        try:
            if head:
                piece = head + block[: min(n, len(block)) - len(head)]
                if chunked:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                else:
                    self.wfile.write(piece)
                n -= len(piece)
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
    names = "DNS:localhost,IP:127.0.0.1"
    if domain:
        names = "DNS:%s,DNS:a.b.%s,%s" % (domain, domain, names)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj",
         "/CN=" + (domain or "localhost"), "-addext", "subjectAltName=" + names],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    cert, key = make_certificate(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "")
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
    for line in sys.stdin:
        command = json.loads(line)
        with lock:
            if "route" in command:
                routes[command["route"]] = command
                answer = "ok"
            elif "log" in command:
                answer = json.dumps(log)
            else:
                routes.clear()
                log.clear()
                answer = "ok"
        print(answer, flush=True)
    closing.set()


if __name__ == "__main__":
    main()
