#!/usr/bin/env python3
"""Stand-ins for the KIV control plane: the station API, the synthetics token entrance with its
identity service and the synthetics certificate entrance, all HTTPS on loopback, plus a plain-HTTP
control port through which tests set faults, tokens and locations and read the requests seen.

Arguments: a JSON settings file (ports, certificate paths, the CA used for signing)."""

import copy
import datetime
import json
import socket
import os
import secrets
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()


def default_state():
    return {
        "latest": {"version": "26.12.0", "installer": "https://127.0.0.1/kiv-installer"},
        # token -> what get-install and start-install answer for it
        "stations": {
            "kivsandbox-station-0001-token": {
                "secret": "sandbox-secret",
                "token": "kivsandbox-station-0001-token",
                "tunnelId": "sandbox-tunnel",
                "installerMetadata": json.dumps({"autoUpdate": True, "proxySource": "sandbox"}),
                "engine": "",
                "agents": {"ccagent": 1, "fpm": 1, "jmeter2": 0, "jmeter4": 0, "jmeter5": 1,
                           "webdriver": 1, "tls": 2, "websocket": 0},
            },
        },
        "modes": {},
        # entrance ("station", "token", "cert") -> fault: status, delay (seconds), malformed, redirect,
        # reset (the connection dropped without an answer)
        "faults": {},
        # one-time token -> options: siId, expired, days; each token works once
        "oneTimeTokens": {"sandbox-ott": {"siId": "sandbox-location"}},
        "locations": {
            "sandbox-location": {
                "version": 7,
                "name": "Sandbox location",
                "metadata": {"owner": {"team": "sandbox"},
                             "installation": {"engine": "docker", "agents": {"webdriver": 1, "tls": 3}}},
            },
        },
        "requests": [],
    }


STATE = default_state()
SETTINGS = {}


def record(entrance, handler, body):
    with LOCK:
        STATE["requests"].append({
            "entrance": entrance,
            "method": handler.command,
            "path": handler.path,
            "headers": {k: v for k, v in handler.headers.items()},
            "body": body.decode("utf-8", "replace") if body is not None else None,
        })
        del STATE["requests"][:-200]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    entrance = ""

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.entrance, fmt % args))

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def send(self, status, obj=None, raw=None, headers=None):
        data = raw if raw is not None else (b"" if obj is None else json.dumps(obj).encode())
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def handle_any(self):
        body = self.read_body()
        record(self.entrance, self, body)
        with LOCK:
            fault = copy.deepcopy(STATE["faults"].get(self.entrance))
        if fault:
            if fault.get("delay"):
                time.sleep(float(fault["delay"]))
            if fault.get("reset"):
                # Takes the connection and drops it: the client gets no answer at all.
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return None
            if fault.get("redirect"):
                return self.send(302, raw=b"", headers={"Location": "https://127.0.0.1:1/elsewhere"})
            if fault.get("status"):
                return self.send(int(fault["status"]), {"error": "sandbox fault"})
            if fault.get("malformed"):
                return self.send(200, raw=b"{\"token\": ")
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        return self.route(url.path, query, body)

    do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = handle_any


class StationApi(Handler):
    entrance = "station"

    def route(self, path, query, body):
        if not path.startswith("/v3/"):
            return self.send(404, {"error": "not found"})
        path = path[3:]
        if path == "/stations/latest" and self.command == "GET":
            with LOCK:
                return self.send(200, STATE["latest"])
        methods = {"/stations/get-install": "GET", "/stations/start-install": "POST",
                   "/stations/end-install": "POST", "/stations/uninstall": "POST"}
        if methods.get(path) != self.command:
            return self.send(404, {"error": "not found"})
        tokens = query.get("token")
        if not tokens:
            return self.send(404, {"error": "no token"})
        with LOCK:
            station = copy.deepcopy(STATE["stations"].get(tokens[0]))
        if station is None:
            return self.send(403, {"error": "invalid token"})
        if path == "/stations/end-install":
            try:
                result = json.loads(body or b"null")
                ok = isinstance(result, dict)
            except ValueError:
                ok = False
            if not ok:
                return self.send(400, {"error": "bad body"})
            mode = "active" if result.get("activate") else "maintenance"
        else:
            mode = {"/stations/get-install": None, "/stations/start-install": "installation-in-progress",
                    "/stations/uninstall": "planned"}[path]
        if mode:
            with LOCK:
                STATE["modes"][tokens[0]] = mode
        if path == "/stations/uninstall":
            return self.send(204)
        return self.send(200, station)


def sign_csr(csr_pem, days, expired):
    """Signs the request with the sandbox CA using the openssl command; returns (cert PEM, not-after)."""
    ca = SETTINGS["ca"]
    with tempfile.TemporaryDirectory() as tmp:
        csr = os.path.join(tmp, "req.pem")
        out = os.path.join(tmp, "cert.pem")
        with open(csr, "w") as f:
            f.write(csr_pem)
        subprocess.run(["openssl", "req", "-in", csr, "-noout", "-verify"], check=True,
                       capture_output=True)
        cmd = ["openssl", "ca", "-batch", "-config", ca["config"], "-in", csr, "-out", out, "-notext",
               "-extensions", "svid"]
        if expired:
            cmd += ["-startdate", "20200101000000Z", "-enddate", "20200102000000Z"]
        else:
            cmd += ["-days", str(days)]
        subprocess.run(cmd, check=True, capture_output=True)
        with open(out) as f:
            cert = f.read()
        end = subprocess.run(["openssl", "x509", "-in", out, "-noout", "-enddate"], check=True,
                             capture_output=True, text=True).stdout.strip().split("=", 1)[1]
        not_after = datetime.datetime.strptime(end, "%b %d %H:%M:%S %Y GMT").strftime("%Y-%m-%dT%H:%M:%SZ")
    return cert, not_after


class TokenEntrance(Handler):
    entrance = "token"

    def route(self, path, query, body):
        if path != "/synthetics/identity/api/v1/bootstrap/svid" or self.command != "POST":
            return self.send(404, {"error": "not found"})
        try:
            req = json.loads(body)
            token, csr, ttl = req["token"], req["csr_pem"], int(req["requested_ttl_seconds"])
        except (ValueError, KeyError, TypeError):
            return self.send(400, {"error": "bad request"})
        with LOCK:
            options = STATE["oneTimeTokens"].pop(token, None)
        if options is None:
            return self.send(403, {"error": "invalid one-time token"})
        days = options.get("days") or max(1, ttl // 86400)
        try:
            cert, not_after = sign_csr(csr, days, options.get("expired", False))
        except subprocess.CalledProcessError as e:
            sys.stderr.write("signing failed: %s\n" % e.stderr)
            return self.send(400, {"error": "cannot sign the request"})
        with open(SETTINGS["ca"]["cert"]) as f:
            ca_pem = f.read()
        return self.send(201, {
            "si_id": options.get("siId", ""),
            "svid_cert_pem": cert,
            "svid_chain_pem": cert + ca_pem,
            "gateway_trust_bundle_pem": ca_pem,
            "svid_not_after": not_after,
        })


class CertEntrance(Handler):
    entrance = "cert"

    def route(self, path, query, body):
        prefix = "/station/api/v1/location/"
        if not path.startswith(prefix):
            return self.send(404, {"error": "not found"})
        location_id = urllib.parse.unquote(path[len(prefix):])
        with LOCK:
            location = STATE["locations"].get(location_id)
            if location is None:
                return self.send(404, {"error": "no such location"})
            if self.command == "GET":
                return self.send(200, location)
            if self.command != "PATCH":
                return self.send(405, {"error": "method not allowed"})
            version = query.get("version", [""])[0]
            if version != str(location["version"]):
                return self.send(409, {"error": "version conflict"})
            try:
                patch = json.loads(body)
                metadata = patch["metadata"]
            except (ValueError, KeyError, TypeError):
                return self.send(400, {"error": "bad request"})
            location["metadata"] = metadata
            location["version"] += 1
            return self.send(200, location)


class Control(BaseHTTPRequestHandler):
    """Plain-HTTP control port: GET /state, POST /reset, POST /state (merge of top-level keys)."""
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, obj):
        data = json.dumps(obj).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        with LOCK:
            self.reply(STATE)

    def do_POST(self):
        global STATE
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b"{}"
        with LOCK:
            if self.path == "/reset":
                STATE = default_state()
            elif self.path == "/state":
                for k, v in json.loads(body).items():
                    STATE[k] = v
            self.reply({"ok": True})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a stalled client blocks no one.
        if self.tls is not None:
            request = self.tls.wrap_socket(request, server_side=True)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        sys.stderr.write("connection from %s ended: %s\n" % (client_address, sys.exc_info()[1]))


def serve(handler, port, tls):
    server = Server(("127.0.0.1", port), handler)
    server.tls = tls
    threading.Thread(target=server.serve_forever, daemon=True).start()


CA_CONFIG = """[ ca ]
default_ca = sandbox
[ sandbox ]
database = {dir}/index.txt
new_certs_dir = {dir}/newcerts
serial = {dir}/serial
certificate = {dir}/ca.pem
private_key = {dir}/ca.key
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
default_days = 365
[ any ]
commonName = supplied
[ svid ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
extendedKeyUsage = clientAuth
"""


def private_ca(cert, key):
    """Copies the CA into a directory of this process's own, with the openssl ca database, so that
    nothing another script removes can break signing while the stand-ins run."""
    d = tempfile.mkdtemp(prefix="kiv-sandbox-ca-")
    os.makedirs(os.path.join(d, "newcerts"))
    for src, name, mode in ((cert, "ca.pem", 0o644), (key, "ca.key", 0o600)):
        with open(src, "rb") as f:
            data = f.read()
        fd = os.open(os.path.join(d, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
    open(os.path.join(d, "index.txt"), "w").close()
    with open(os.path.join(d, "serial"), "w") as f:
        f.write(secrets.token_hex(16) + "\n")
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write(CA_CONFIG.format(dir=d))
    return {"dir": d, "cert": os.path.join(d, "ca.pem"), "config": os.path.join(d, "ca.cnf")}


def main():
    global SETTINGS
    with open(sys.argv[1]) as f:
        SETTINGS = json.load(f)
    SETTINGS["ca"] = private_ca(SETTINGS["caCert"], SETTINGS["caKey"])
    signal.signal(signal.SIGTERM, lambda *_: (shutil.rmtree(SETTINGS["ca"]["dir"], ignore_errors=True), os._exit(0)))
    server_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_tls.load_cert_chain(SETTINGS["serverCert"], SETTINGS["serverKey"])
    client_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    client_tls.load_cert_chain(SETTINGS["serverCert"], SETTINGS["serverKey"])
    client_tls.verify_mode = ssl.CERT_REQUIRED
    client_tls.load_verify_locations(SETTINGS["ca"]["cert"])
    for port in SETTINGS["stationPorts"]:
        serve(StationApi, port, server_tls)
    for port in SETTINGS["tokenPorts"]:
        serve(TokenEntrance, port, server_tls)
    for port in SETTINGS["certPorts"]:
        serve(CertEntrance, port, client_tls)
    serve(Control, SETTINGS["controlPort"], None)
    sys.stderr.write("control plane stand-ins ready\n")
    threading.Event().wait()


if __name__ == "__main__":
    main()
