#!/usr/bin/python3
"""Stand-in OTA server for the updater's tests and the demo.

Serves, on loopback only:
  - HTTPS: the package list ("GET /api/v1.2/applications", bearer token checked) and the package
    files ("GET /files/<name>", with Range and 206); the same API on a second HTTPS port and on a
    plain-HTTP port, as other hosts a redirect may point to;
  - plain HTTP: a JSON control API to publish packages, set the accepted tokens, switch on faults
    and read the request log.

When both listen, one JSON line with the addresses goes to stdout. The process serves until stdin
reaches EOF (or, with --ignore-stdin, until SIGTERM or SIGINT), then exits 0. See README.md.
"""

import argparse
import base64
import hashlib
import http.server
import json
import logging
import os
import signal
import ssl
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "standin"))
from standin import make_certificates, verify_jwt  # noqa: E402  (one test CA recipe, one token check)

DEFAULT_TOKEN_FILE = os.path.join(HERE, "..", "..", "updater", "internal", "client", "rest", "otaclient",
                                  "default_token.txt")
LIST_PATH = "/api/v1.2/applications"
CHUNK = 4 << 20

log = logging.getLogger("ota_standin")


def default_token():
    with open(DEFAULT_TOKEN_FILE) as f:
        return f.read().strip()


class State:
    """Everything the servers share, behind one lock."""

    def __init__(self, tokens, platform_key=None):
        self.lock = threading.Lock()
        self.tokens = set(tokens)
        self.platform_key = platform_key  # also accepted: unexpired tokens the platform signed
        self.packages = []          # listing records, in publishing order
        self.files = {}             # name -> bytes
        self.faults = {"list": None, "files": None}
        self.requests = []
        self.stopping = threading.Event()

    def take_fault(self, kind, server, name=None):
        """The active fault of this kind (for this server and file), counting one use of it."""
        with self.lock:
            f = self.faults.get(kind)
            if not f or (name is not None and f.get("name") not in (None, name)):
                return None
            if f.get("server") not in (None, server):
                return None
            count = f.get("count", -1)
            if count == 0:
                return None
            if count > 0:
                f["count"] = count - 1
            return dict(f)

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)


def publish(state, base_url, offer):
    """Adds a package from a control request and returns its listing record."""
    name = offer["name"]
    if "content_b64" in offer:
        content = base64.b64decode(offer["content_b64"])
    elif "path" in offer:
        with open(offer["path"], "rb") as f:
            content = f.read()
    else:
        size = int(offer.get("size", 4096))
        seed = hashlib.sha256(name.encode()).digest()
        block = hashlib.sha256(seed).digest() * (CHUNK // 32)
        content = (block * (size // len(block) + 1))[:size]
    platforms = [{"types": offer.get("types", ["linux"]), "versions": [],
                  "architectures": offer.get("architectures", ["arm"])}]
    media = {"name": name, "size": offer.get("listed_size", len(content)),
             "md5Hash": offer.get("md5", hashlib.md5(content).hexdigest()),
             "selfLink": f"{base_url}/files/{urllib.parse.quote(name)}",
             "mediaLink": offer.get("mediaLink", f"{base_url}/files/{urllib.parse.quote(name)}")}
    meta = {"media": media}
    if offer.get("platforms_in", "media") == "media":
        media["supportedPlatforms"] = platforms
    else:
        meta["supportedPlatforms"] = platforms
    if "type" in offer:
        meta["type"] = offer["type"]
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    with state.lock:
        record = {"id": len(state.packages) + 1, "status": "published", "packageName": offer["packageName"],
                  "versionCode": offer.get("versionCode", ""), "privUpd": False,
                  "versionName": offer["versionName"], "name": name, "meta": meta,
                  "changelog": offer.get("changelog", ""), "createdAt": offer.get("createdAt", now),
                  "updatedAt": now, "androidModels": [], "groups": [], "isPublic": True}
        record.update(offer.get("extra", {}))
        state.packages.append(record)
        state.files[name] = content
    return record


# A list answer per list fault mode: (status, body bytes).
def list_fault_answer(fault, records):
    mode = fault["mode"]
    if mode == "status":
        return fault.get("status", 503), b'{"error":"unavailable"}'
    if mode == "not_json":
        return 200, b"<html>maintenance</html>"
    if mode == "null":
        return 200, b"null"
    if mode == "wrong_types":
        return 200, json.dumps({"data": [{"id": "seven", "versionName": 3}]}).encode()
    if mode == "bad_time":
        bad = [dict(r, createdAt="21.12.2026 10:00") for r in records] or [{"createdAt": "21.12.2026 10:00"}]
        return 200, json.dumps({"data": bad}).encode()
    if mode == "raw":
        return fault.get("status", 200), fault.get("body", "").encode()
    if mode == "redirect":
        return fault.get("status", 302), b""
    raise ValueError(f"unknown list fault {mode!r}")


class OtaHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ota-standin"

    def log_message(self, fmt, *args):
        log.info("https %s", fmt % args)

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):  # noqa: N802
        state = self.server.state
        entry = {"method": "GET", "path": self.path, "range": self.headers.get("Range"),
                 "authorization": self.headers.get("Authorization"), "status": 0, "bytes": 0,
                 "server": self.server.name}
        state.record(entry)  # at once: a stalled request shows while it hangs
        try:
            if self.path == LIST_PATH:
                self.serve_list(state, entry)
            elif self.path.startswith("/files/"):
                self.serve_file(state, entry)
            else:
                entry["status"] = 404
                self.answer(404, b"not found")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def redirect(self, entry, fault):
        """A redirect to "location" (any text; default: this same path, so "count" makes a chain)."""
        entry["status"] = fault.get("status", 302)
        self.answer(entry["status"], b"", [("Location", fault.get("location", self.path))])

    def serve_list(self, state, entry):
        auth = self.headers.get("Authorization", "")
        with state.lock:
            bearer = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
            ok = bearer is not None and (bearer in state.tokens or (
                state.platform_key is not None and verify_jwt(bearer, state.platform_key) is not None))
            records = list(state.packages)
        if not ok:
            entry["status"] = 401
            self.answer(401, b'{"error":"unauthorized"}', [("Content-Type", "application/json")])
            return
        fault = state.take_fault("list", self.server.name)
        if fault and fault["mode"] == "redirect":
            self.redirect(entry, fault)
            return
        if fault:
            status, body = list_fault_answer(fault, records)
            headers = [("Content-Type", "application/json")]
            if fault.get("retry_after") is not None:
                headers.append(("Retry-After", str(fault["retry_after"])))
        else:
            status, body = 200, json.dumps({"data": records}).encode()
            headers = [("Content-Type", "application/json")]
        entry["status"] = status
        self.answer(status, body, headers)

    def serve_file(self, state, entry):
        name = urllib.parse.unquote(self.path[len("/files/"):])
        with state.lock:
            content = state.files.get(name)
        if content is None:
            entry["status"] = 404
            self.answer(404, b"no such file")
            return
        fault = state.take_fault("files", self.server.name, name) or {}
        mode = fault.get("mode")
        if mode == "redirect":
            self.redirect(entry, fault)
            return
        if mode == "status":
            entry["status"] = fault.get("status", 503)
            headers = [("Retry-After", str(fault["retry_after"]))] if fault.get("retry_after") is not None else []
            self.answer(entry["status"], b"unavailable", headers)
            return
        if mode == "corrupt":
            content = content[:-1] + bytes([content[-1] ^ 0xFF]) if content else b"x"
        if mode == "extra":
            content = content + b"\0" * int(fault.get("bytes", 1024))
        start = 0
        rng = self.headers.get("Range")
        if rng and mode != "ignore_range":
            try:
                unit, offer = rng.split("=", 1)
                first = int(offer.split("-", 1)[0])
                if unit != "bytes" or first < 0:
                    raise ValueError
            except ValueError:
                entry["status"] = 416
                self.answer(416, b"bad range")
                return
            if first >= len(content):
                entry["status"] = 416
                self.answer(416, b"", [("Content-Range", f"bytes */{len(content)}")])
                return
            start = first
            shown = max(0, first - int(fault.get("shift", 4096))) if mode == "bad_range" else first
            status = 206
            headers = [("Content-Range", f"bytes {shown}-{len(content) - 1}/{len(content)}")]
        else:
            status, headers = 200, []
        body = memoryview(content)[start:]
        entry["status"] = status
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        limit = len(body)
        if mode in ("truncate", "stall"):
            limit = min(limit, int(fault.get("bytes", 0)))
        step, pause = CHUNK, 0.0
        if mode == "slow":
            step, pause = int(fault.get("chunk", 32768)), float(fault.get("interval", 0.3))
        sent = 0
        while sent < limit:
            n = min(step, limit - sent)
            self.wfile.write(body[sent:sent + n])
            sent += n
            if pause and sent < limit:
                self.wfile.flush()
                if state.stopping.wait(pause):
                    break
        entry["bytes"] = sent
        if mode == "stall":
            self.wfile.flush()
            state.stopping.wait(float(fault.get("seconds", 30)))
        if sent < len(body):
            self.close_connection = True


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        log.info("control %s", fmt % args)

    def reply(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return json.loads(self.rfile.read(n) or b"null") if n else None

    def do_GET(self):  # noqa: N802
        state = self.server.state
        with state.lock:
            if self.path == "/control/requests":
                return self.reply(200, list(state.requests))
            if self.path == "/control/packages":
                return self.reply(200, {"data": list(state.packages)})
        self.reply(404, {"error": "no such control path"})

    def do_POST(self):  # noqa: N802
        state = self.server.state
        try:
            req = self.body()
            if self.path == "/control/publish":
                return self.reply(200, publish(state, self.server.ota_url, req))
            with state.lock:
                if self.path == "/control/clear":
                    state.packages.clear()
                    state.files.clear()
                    state.faults = {"list": None, "files": None}
                    state.requests.clear()
                    return self.reply(200, {})
                if self.path == "/control/tokens":
                    state.tokens = set(req["tokens"])
                    return self.reply(200, {"tokens": sorted(state.tokens)})
                if self.path == "/control/faults":
                    for kind in ("list", "files"):
                        if kind in req:
                            state.faults[kind] = req[kind]
                    return self.reply(200, state.faults)
                if self.path == "/control/requests/clear":
                    state.requests.clear()
                    return self.reply(200, {})
            self.reply(404, {"error": "no such control path"})
        except (KeyError, TypeError, ValueError, OSError) as e:
            self.reply(400, {"error": f"{type(e).__name__}: {e}"})


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--token", action="append", default=None,
                    help="an accepted bearer token (repeatable); default: the updater's built-in one")
    ap.add_argument("--platform-key", metavar="FILE",
                    help="also accept unexpired HS256 tokens signed with this key (the stand-in "
                         "platform's token.key), as an OTA server accepts the platform's tokens")
    ap.add_argument("--show", action="store_true", help="print requests to stderr")
    ap.add_argument("--ignore-stdin", action="store_true", help="serve until SIGTERM/SIGINT only")
    args = ap.parse_args()

    os.makedirs(args.workdir, exist_ok=True)
    handlers = [logging.FileHandler(os.path.join(args.workdir, "ota_standin.log"))]
    if args.show:
        handlers.append(logging.StreamHandler(sys.stderr))
    logging.basicConfig(level=logging.INFO, handlers=handlers, format="%(asctime)s %(message)s")

    ca, cert, key = make_certificates(args.workdir)
    platform_key = None
    if args.platform_key:
        with open(args.platform_key, "rb") as f:
            platform_key = f.read()
    state = State(args.token if args.token else [default_token()], platform_key)

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    servers = {}
    for name, tls in (("main", True), ("alt", True), ("http", False)):
        srv = Server(("127.0.0.1", 0), OtaHandler)
        if tls:
            # The handshake happens in the handler thread, so a silent client holds up no one else.
            srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
        srv.state, srv.name = state, name
        servers[name] = srv
    ota = servers["main"]
    control = Server(("127.0.0.1", 0), ControlHandler)
    control.state = state
    ota_url = f"https://127.0.0.1:{ota.server_address[1]}"
    alt_url = f"https://127.0.0.1:{servers['alt'].server_address[1]}"
    http_url = f"http://127.0.0.1:{servers['http'].server_address[1]}"
    control.ota_url = ota_url
    for srv in list(servers.values()) + [control]:
        threading.Thread(target=srv.serve_forever, daemon=True).start()

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    if not args.ignore_stdin:
        def watch_stdin():
            while sys.stdin.buffer.read(4096):
                pass
            done.set()
        threading.Thread(target=watch_stdin, daemon=True).start()

    print(json.dumps({"ca_file": ca, "url": ota_url, "control_url": f"http://127.0.0.1:{control.server_address[1]}",
                      "alt_url": alt_url, "http_url": http_url}), flush=True)
    log.info("listening: %s", ota_url)
    while not done.wait(0.5):
        pass
    state.stopping.set()
    for srv in list(servers.values()) + [control]:
        srv.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
