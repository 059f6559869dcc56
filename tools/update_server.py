#!/usr/bin/env python3
"""A local HTTPS update server for tests, benchmarks and the demo (Python standard library only).

Plain mode:

    python3 tools/update_server.py --cert C --key K --port P --root DIR [--host 127.0.0.1]

serves the file DIR/NAME for "GET /v1/NAME/" (any query) with "HTTP/1.1 200 OK" and the file's
bytes, and answers "HTTP/1.1 404 Not Found" when there is no such file (or for any other path).
It logs one line per request to standard output, "METHOD TARGET STATUS", and runs until it is
interrupted (SIGINT or SIGTERM).

Scripted use from a test, in-process:

    server = UpdateServer(cert, key, port=0, root=None)  # port 0: any free port
    server.start()
    server.routes["/v1/x/"] = Reply("HTTP/1.1 404 Nicht gefunden")
    ... server.port, server.requests (each a Request: method, target, path, query, headers) ...
    server.stop()

A route maps a path (without query) to a Reply or to a function Request -> Reply. A Reply is sent
as written: the raw status line, the given headers, and the body, optionally with a Content-Length
that differs from it (a short body), none at all (the body then ends when the connection closes),
a stall before anything is sent or after part of the body, or the head or the body dripped one
byte at a time. The connection is kept open for further requests unless the reply
ends it.
"""

import argparse
import gzip
import os
import re
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse

AUTO = object()  # Content-Length: the body's length


class Request:
    def __init__(self, method, target, headers):
        self.method = method
        self.target = target
        parts = urllib.parse.urlsplit(target)
        self.path = parts.path
        self.query = parts.query
        self.headers = headers  # list of (name, value) as received

    def header(self, name):
        """The value of the first header called `name` (any case), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def __repr__(self):
        return f"Request({self.method} {self.target} {self.headers})"


class Reply:
    def __init__(self, status_line, headers=(), body=b"", length=AUTO, stall=0.0, close=False,
                 before=0.0, stall_after=0, drip_head=0.0, drip_body=0.0, rate=0):
        """status_line: e.g. "HTTP/1.1 404 Not Found", sent as it is. length: AUTO for the body's
        length, None for no Content-Length (the connection then closes after the body), or the
        number to announce. stall: seconds to hold the body back after the headers and the first
        `stall_after` bytes of the body. before: seconds to wait before sending anything.
        drip_head, drip_body: seconds between single bytes of the head or of the body (bytes
        bodies only). rate: bytes per second at which the body flows steadily, in 4 KiB pieces
        (bytes bodies only). body: bytes, or a path (str) to a file that is streamed."""
        self.status_line = status_line
        self.headers = list(headers)
        self.body = body
        self.length = length
        self.stall = stall
        self.close = close
        self.before = before
        self.stall_after = stall_after
        self.drip_head = drip_head
        self.drip_body = drip_body
        self.rate = rate

    def body_size(self):
        return os.path.getsize(self.body) if isinstance(self.body, str) else len(self.body)


def ok(body, headers=()):
    return Reply("HTTP/1.1 200 OK", headers, body)


def gzipped(body, headers=()):
    return Reply("HTTP/1.1 200 OK", [("Content-Encoding", "gzip"), *headers], gzip.compress(body))


def redirect(location, status_line="HTTP/1.1 302 Found"):
    return Reply(status_line, [("Location", location)] if location is not None else [])


def status(code):
    return int(code.split(" ", 2)[1])


class UpdateServer:
    def __init__(self, cert, key, port=0, root=None, host="127.0.0.1", log=None):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.root = root
        self.routes = {}
        self.requests = []
        self.log = log
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._sock = socket.create_server((host, port), reuse_port=False)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._threads = []

    def start(self):
        thread = threading.Thread(target=self._accept, daemon=True)
        thread.start()
        self._threads.append(thread)
        return self

    def stop(self):
        self._stopping.set()
        for thread in list(self._threads):
            thread.join(timeout=5)
        self._sock.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def reset(self):
        with self._lock:
            self.requests.clear()
            self.routes.clear()

    def _accept(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            thread = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            thread.start()
            with self._lock:
                self._threads = [t for t in self._threads if t.is_alive()] + [thread]

    def _serve(self, raw):
        raw.settimeout(10)
        try:
            with self.context.wrap_socket(raw, server_side=True) as conn:
                buffered = b""
                while not self._stopping.is_set():
                    request, buffered = self._read_request(conn, buffered)
                    if request is None:
                        return
                    with self._lock:
                        self.requests.append(request)
                    reply = self._reply_for(request)
                    if self.log:
                        # The TLS version last: the Windows run checks what Schannel negotiated.
                        self.log(f"{request.method} {request.target} {status(reply.status_line)} {conn.version()}")
                    if not self._send(conn, reply):
                        return
        except (OSError, ssl.SSLError):
            return  # handshake refused by the client, or the client went away

    def _read_request(self, conn, buffered):
        while b"\r\n\r\n" not in buffered:
            try:
                data = conn.recv(65536)
            except (socket.timeout, OSError):
                return None, b""
            if not data:
                return None, b""
            buffered += data
        head, rest = buffered.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = (lines[0].split(" ", 2) + ["", ""])[:3]
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name.strip(), value.strip()))
        return Request(method, target, headers), rest

    def _reply_for(self, request):
        route = self.routes.get(request.path)
        if route is not None:
            return route(request) if callable(route) else route
        match = re.fullmatch(r"/v1/([^/]+)/", request.path)
        if self.root and match and request.method == "GET":
            path = os.path.join(self.root, match.group(1))
            if os.path.isfile(path):
                return Reply("HTTP/1.1 200 OK", [("Content-Type", "application/octet-stream")], path)
        return Reply("HTTP/1.1 404 Not Found", [("Content-Type", "text/plain")], b"not found\n")

    def _send(self, conn, reply):
        """Sends the reply; whether the connection may carry another request."""
        headers = list(reply.headers)
        size = reply.body_size()
        keep = not reply.close
        if reply.length is AUTO:
            headers.append(("Content-Length", str(size)))
        elif reply.length is None:
            keep = False
        else:
            headers.append(("Content-Length", str(reply.length)))
            keep = keep and reply.length == size
        if not keep:
            headers.append(("Connection", "close"))
        head = reply.status_line + "\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
        if reply.before and self._stopping.wait(reply.before):
            return False
        if not self._send_bytes(conn, head.encode("latin-1"), reply.drip_head):
            return False
        body = reply.body
        if not isinstance(body, str) and reply.stall_after:
            if not self._send_bytes(conn, body[:reply.stall_after], reply.drip_body):
                return False
            body = body[reply.stall_after:]
        if reply.stall and self._stopping.wait(reply.stall):
            return False
        if isinstance(body, str):
            with open(body, "rb") as f:
                while chunk := f.read(1 << 20):
                    conn.sendall(chunk)
        elif body and reply.rate:
            if not self._send_steadily(conn, body, reply.rate):
                return False
        elif body and not self._send_bytes(conn, body, reply.drip_body):
            return False
        return keep

    def _send_steadily(self, conn, data, rate):
        """Sends `data` at `rate` bytes per second, a piece at a time; False once stopping."""
        piece = 4096
        start = time.monotonic()
        for at in range(0, len(data), piece):
            wait = start + at / rate - time.monotonic()
            if wait > 0 and self._stopping.wait(wait):
                return False
            try:
                conn.sendall(data[at:at + piece])
            except OSError:
                return False
        return True

    def _send_bytes(self, conn, data, drip):
        """Sends `data`, one byte per `drip` seconds when drip is set; False once stopping."""
        if not drip:
            conn.sendall(data)
            return True
        for i in range(len(data)):
            if i and self._stopping.wait(drip):
                return False
            conn.sendall(data[i:i + 1])
        return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--root", required=True)
    args = parser.parse_args()

    def log(line):
        print(line, flush=True)

    server = UpdateServer(args.cert, args.key, args.port, args.root, args.host, log=log)
    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    server.start()
    print(f"serving {args.root} on https://{args.host}:{server.port}/v1/NAME/", flush=True)
    done.wait()
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
