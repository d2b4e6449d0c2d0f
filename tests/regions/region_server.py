"""Loopback HTTP peer for the region download tests.

Serves on 127.0.0.1 only, prints "port N" and runs until its standard input
closes or two minutes pass, whichever comes first.

  /region?size=N[&chunked=1]   a region file of N bytes (Content-Length or chunked)
  /hold?size=N&key=K           headers and the first 4096 bytes, then the rest
                               once /release?key=K was asked (at most 30 s)
  /redirect?n=K&size=N         K redirects, then /region?size=N
  /notregion                   200 with bytes that are no region
  /endless[?claim=N]           region bytes that never end (30 s at most),
                               announcing N bytes, or chunked without N
  anything else                404
"""

import sys
import time
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

RELEASES = {}
LOCK = threading.Lock()


def release_event(key):
    with LOCK:
        return RELEASES.setdefault(key, threading.Event())


def region_bytes(size):
    head = b"PMTiles\x03"
    body = bytes((i * 7 + 3) & 0xFF for i in range(max(0, size - len(head))))
    return (head + body)[:size]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urlsplit(self.path)
        q = {k: v[0] for k, v in parse_qs(url.query).items()}
        route = getattr(self, "path_" + url.path.strip("/"), None)
        try:
            if route:
                route(q)
            else:
                self.plain(404, b"no such page")
        except (BrokenPipeError, ConnectionResetError):
            pass

    def plain(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def path_region(self, q):
        data = region_bytes(int(q.get("size", "1000")))
        if q.get("chunked") != "1":
            self.plain(200, data)
            return
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for i in range(0, len(data), 65536):
            piece = data[i:i + 65536]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.write(b"0\r\n\r\n")

    def path_endless(self, q):
        claim = q.get("claim")
        self.send_response(200)
        if claim:
            self.send_header("Content-Length", claim)
        else:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        piece = region_bytes(65536)
        until = time.monotonic() + 30
        while time.monotonic() < until:
            if claim:
                self.wfile.write(piece)
            else:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))

    def path_hold(self, q):
        data = region_bytes(int(q.get("size", "100000")))
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[:4096])
        self.wfile.flush()
        if release_event(q.get("key", "")).wait(30):
            self.wfile.write(data[4096:])

    def path_release(self, q):
        release_event(q.get("key", "")).set()
        self.plain(200, b"released")

    def path_redirect(self, q):
        n = int(q.get("n", "0"))
        size = q.get("size", "1000")
        target = "/redirect?n=%d&size=%s" % (n - 1, size) if n > 1 else "/region?size=" + size
        self.plain(302, b"", [("Location", target)])

    def path_notregion(self, q):
        self.plain(200, b"hello, this is not a map" * 20)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port %d" % server.server_address[1], flush=True)
    done = threading.Event()

    def watch_stdin():
        sys.stdin.read()
        done.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    done.wait(120)
    server.shutdown()


if __name__ == "__main__":
    main()
