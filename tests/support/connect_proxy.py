"""A local HTTP proxy that only tunnels: CONNECT host:port, then bytes both ways.

Serves on 127.0.0.1 only, prints "port N" and then reads its standard input:
each line "log" is answered with one line, the JSON list of the CONNECT
targets asked so far. It ends when its standard input closes. Anything but
CONNECT is answered 405, as a tunnel-only proxy would.
"""

import json
import socket
import sys
import threading
from socketserver import StreamRequestHandler, ThreadingTCPServer

targets = []
lock = threading.Lock()


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Handler(StreamRequestHandler):
    def handle(self):
        request = self.rfile.readline(65537).decode("latin-1").strip()
        while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
            pass
        parts = request.split()
        if len(parts) != 3 or parts[0] != "CONNECT":
            self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        host, _, port = parts[1].rpartition(":")
        with lock:
            targets.append(parts[1])
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=30)
        except (OSError, ValueError):
            self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        upstream.settimeout(None)
        # Headers of its own, as real proxies send: the client must not take
        # them for the server's answer.
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n"
                         b"Proxy-Agent: test-proxy\r\n\r\n")
        self.wfile.flush()
        back = threading.Thread(target=pump, args=(upstream, self.connection), daemon=True)
        back.start()
        pump(self.connection, upstream)
        back.join()
        upstream.close()


class Server(ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port %d" % server.server_address[1], flush=True)
    for line in sys.stdin:
        if line.strip() == "log":
            with lock:
                print(json.dumps(targets), flush=True)
    server.shutdown()


if __name__ == "__main__":
    main()
