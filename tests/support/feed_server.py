"""A local HTTP and HTTPS server for the feed and download tests.

Usage: feed_server.py WORKDIR
Makes a throw-away certificate for localhost and 127.0.0.1 in WORKDIR
(cert.pem), serves plain HTTP and HTTPS on 127.0.0.1, prints
"ports HTTP HTTPS" and then reads one JSON command per line on its standard
input, answering each with one line:
  {"route": PATH, ...answer...}   answer GETs of PATH (query ignored): "ok"
  {"log": true}                   the requests so far, as a JSON list of
                                  {"method", "path", "headers"}
  {"clear": true}                 forgets the routes and the log: "ok"
An answer: "status" (200), "headers" ([[name, value]] or {name: value}), the body as "body"
(text), "body_b64", "body_file" (a path) or "repeat" (that many bytes "x"),
"chunked" (no length, chunked encoding), "stall_after" (send that many body
bytes, then nothing until the client goes away), "delay" (seconds before the
answer). Unknown paths answer 404. It ends when its standard input closes.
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
from urllib.parse import urlsplit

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

    def do_GET(self):
        with lock:
            log.append({"method": self.command, "path": self.path,
                        "headers": [[k, v] for k, v in self.headers.items()]})
            route = routes.get(urlsplit(self.path).path)
        if route is None:
            self.send(404, {}, b"not here")
            return
        time.sleep(float(route.get("delay", 0)))
        self.send(int(route.get("status", 200)), route, body_of(route))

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


def make_certificate(workdir):
    cert = os.path.join(workdir, "cert.pem")
    key = os.path.join(workdir, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    cert, key = make_certificate(sys.argv[1])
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
