#!/usr/bin/env python3
"""An HTTP proxy that asks for a Basic login, for suites whose proxy password holds characters
tinyproxy's configuration cannot (blanks, quotes, '#', '%'). Tunnels CONNECT and forwards plain
requests; logs "ok|refused METHOD target" per request.

usage: auth_proxy.py USER PASSWORD PORT LOGFILE
"""
import base64
import http.client
import select
import socket
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

USER, PASSWORD, PORT, LOG = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
WANT = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()


def relay(a, b):
    sockets = [a, b]
    while True:
        readable, _, broken = select.select(sockets, [], sockets, 300)
        if broken or not readable:
            return
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


class Proxy(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def authorized(self):
        ok = self.headers.get("Proxy-Authorization") == WANT
        with open(LOG, "a") as f:
            f.write(f"{'ok' if ok else 'refused'} {self.command} {self.path}\n")
        if not ok:
            self.send_response(407)
            self.send_header("Proxy-Authenticate", 'Basic realm="kiv"')
            self.send_header("Content-Length", "0")
            self.end_headers()
        return ok

    def do_CONNECT(self):
        if not self.authorized():
            return
        host, port = self.path.rsplit(":", 1)
        try:
            upstream = socket.create_connection((host, int(port)), timeout=30)
        except OSError:
            self.send_response(502)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.end_headers()
        self.close_connection = True
        with upstream:
            relay(self.connection, upstream)

    def forward(self):
        if not self.authorized():
            return
        url = urllib.parse.urlsplit(self.path)
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        headers = {k: v for k, v in self.headers.items() if not k.lower().startswith("proxy-")}
        conn = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=60)
        conn.request(self.command, url.path + (("?" + url.query) if url.query else ""), body, headers)
        resp = conn.getresponse()
        data = resp.read()
        self.send_response(resp.status, resp.reason)
        for k, v in resp.getheaders():
            if k.lower() not in ("transfer-encoding", "content-length", "connection"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = forward


ThreadingHTTPServer(("127.0.0.1", PORT), Proxy).serve_forever()
