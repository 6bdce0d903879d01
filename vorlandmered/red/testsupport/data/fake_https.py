#!/usr/bin/python3
"""A fake web server for the tests of everything that talks HTTPS.

Usage: fake_https.py --routes FILE --log FILE [--cert PEM --key PEM]
                     [--bind ADDR] [--silent] [--body-keep BYTES]

Prints its port on the first line of standard output once it listens.
With --cert and --key it speaks TLS, without them plain HTTP. With --silent
it accepts connections and never reads or writes (no TLS handshake either).

The routes file is JSON, read again at every request, so a test may change
it while the server runs: {"/path": {route}, ...}; a path that is not listed
takes the route "*" when there is one, else 404. A route may hold:
  status    reply status (default 200)
  body      reply body as text (UTF-8)
  body_hex  reply body as hexadecimal bytes (instead of body)
  headers   {"name": "value"} added to the reply
  delay     seconds to wait before the reply
  trickle   [bytes, seconds]: that many bytes of "x", spread evenly
  redirect  sets Location (status 302 unless given)
  echo      true: the reply body is the request's body
Every connection and request is appended to the log file as one JSON line:
{"event": "connect"} or {"event": "request", "method", "path", "version",
"headers": [[name, value], ...], "body_len", "body_sha256", "body"(first
--body-keep bytes, 64 KiB by default, as text with replacement)}.
"""
import argparse
import hashlib
import json
import socket
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

args = None
log_lock = threading.Lock()


def log(record):
    with log_lock:
        with open(args.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


def route_for(path):
    with open(args.routes, encoding="utf-8") as f:
        routes = json.load(f)
    bare = path.split("?", 1)[0]
    return routes.get(path) or routes.get(bare) or routes.get("*")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        log({"event": "request", "method": self.command, "path": self.path,
             "version": self.request_version,
             "headers": [[k, v] for k, v in self.headers.items()],
             "body_len": len(body), "body_sha256": hashlib.sha256(body).hexdigest(),
             "body": body[:args.body_keep].decode("utf-8", "replace")})
        route = route_for(self.path)
        if route is None:
            route = {"status": 404, "body": "not found"}
        time.sleep(route.get("delay", 0))
        status = route.get("status", 302 if "redirect" in route else 200)
        if route.get("echo"):
            out = body
        elif "body_hex" in route:
            out = bytes.fromhex(route["body_hex"])
        else:
            out = route.get("body", "").encode("utf-8")
        trickle = route.get("trickle")
        if trickle:
            out = b"x" * trickle[0]
        self.send_response(status)
        if "redirect" in route:
            self.send_header("Location", route["redirect"])
        for k, v in route.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        if trickle and trickle[0]:
            pause = trickle[1] / trickle[0]
            for i in range(trickle[0]):
                self.wfile.write(out[i:i + 1])
                self.wfile.flush()
                time.sleep(pause)
        else:
            self.wfile.write(out)

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    context = None

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's thread, so a client that
        # never speaks cannot hold up the others.
        log({"event": "connect"})
        if self.context is not None:
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                log({"event": "tls_failed", "error": str(e)})
                return
        super().finish_request(request, client_address)


def silent(sock):
    held = []
    while True:
        conn, _ = sock.accept()
        log({"event": "connect"})
        held.append(conn)


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--routes", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--silent", action="store_true")
    p.add_argument("--body-keep", type=int, default=65536)
    args = p.parse_args()
    if args.silent:
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((args.bind, 0))
        sock.listen(64)
        print(sock.getsockname()[1], flush=True)
        silent(sock)
        return
    server = Server((args.bind, 0), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.context = ctx
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
