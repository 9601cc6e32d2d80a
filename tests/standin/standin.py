#!/usr/bin/python3
"""Stand-in management platform for the agent's tests.

One process serves, on loopback only:
  - the HTTPS registration server ("/api/v1/registration", "/api/v1/refreshToken", "/api/v1/getTimeout");
  - a mosquitto broker with one TLS listener that checks user name and password (the issued tokens);
  - a platform driver, an MQTT client that records everything the agent publishes and publishes
    commands on request;
  - a plain-HTTP control server through which a test steers all of the above.

When everything listens, one JSON line with the addresses goes to stdout. The process serves until
stdin reaches EOF or SIGTERM arrives, then stops mosquitto and exits 0. See README.md beside this file.
"""

import argparse
import base64
import ctypes
import glob
import hashlib
import hmac
import http.server
import json
import logging
import os
import pwd
import queue
import re
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import uuid

import paho.mqtt.client as mqtt

from loopback_ports import unclaimed_ports

log = logging.getLogger("standin")

API_PATHS = ("/api/v1/registration", "/api/v1/refreshToken", "/api/v1/getTimeout")
DRIVER_USER = "platform"
PROBE_USER = "standin-probe"
PROBE_ADDRESS = "127.0.0.2"     # probes come from here, so the broker's log tells them apart


# ---------------------------------------------------------------------------------------------
# Certificates


def make_certificates(workdir):
    """A test CA and a server certificate for localhost / 127.0.0.1, signed by it."""
    paths = {name: os.path.join(workdir, name)
             for name in ("ca.pem", "ca.key", "server.pem", "server.key", "server.csr", "server.ext")}
    with open(paths["server.ext"], "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:localhost,IP:127.0.0.1\n")

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", paths["ca.key"], "-out", paths["ca.pem"], "-days", "2", "-subj", "/CN=Standin Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", paths["server.key"], "-out", paths["server.csr"], "-subj", "/CN=localhost")
    run("x509", "-req", "-in", paths["server.csr"], "-CA", paths["ca.pem"], "-CAkey", paths["ca.key"],
        "-CAcreateserial", "-out", paths["server.pem"], "-days", "2", "-extfile", paths["server.ext"])
    return paths["ca.pem"], paths["server.pem"], paths["server.key"]


# ---------------------------------------------------------------------------------------------
# Tokens


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def jwt_claims(token):
    """The claims of a JWT without checking its signature; None when it is not one."""
    try:
        part = token.split(".")[1]
        claims = json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))
        return claims if isinstance(claims, dict) else None
    except (IndexError, ValueError):
        return None


class TokenIssuer:
    """HS256 JWTs with "sub" (the AUID), "iat" and "exp", signed with a key made per run."""

    def __init__(self):
        self.key = secrets.token_bytes(32)

    def issue(self, auid, iat, exp, extra=None):
        claims = {"sub": auid, "iat": int(iat), "exp": int(exp), "jti": uuid.uuid4().hex}
        for k, v in (extra or {}).items():
            if v is None:
                claims.pop(k, None)     # lets a test make a token without "exp" or "iat"
            else:
                claims[k] = v
        head = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
        body = b64url(json.dumps(claims, separators=(",", ":")).encode())
        sig = hmac.new(self.key, f"{head}.{body}".encode(), hashlib.sha256).digest()
        return f"{head}.{body}.{b64url(sig)}"


def verify_jwt(token, key, now=None):
    """The claims of an HS256 JWT signed with `key` whose "exp" (if any) is still ahead; else None.
    How a service beside the platform (the stand-in OTA server) accepts the platform's tokens."""
    try:
        head, body, sig = token.split(".")
        header = json.loads(base64.urlsafe_b64decode(head + "=" * (-len(head) % 4)))
        given = base64.urlsafe_b64decode(sig + "=" * (-len(sig) % 4))
    except ValueError:
        return None
    if not isinstance(header, dict) or header.get("alg") != "HS256":
        return None
    want = hmac.new(key, f"{head}.{body}".encode(), hashlib.sha256).digest()
    if not hmac.compare_digest(want, given):
        return None
    claims = jwt_claims(token)
    if claims is None:
        return None
    exp = claims.get("exp")
    if exp is not None and (not isinstance(exp, (int, float)) or exp <= (time.time() if now is None else now)):
        return None
    return claims


# ---------------------------------------------------------------------------------------------
# Broker


def mqtt_probe(port, ca_file, user, password, timeout=2.0):
    """One raw MQTT 3.1.1 CONNECT over TLS; the CONNACK return code (0 accepted), None on failure."""

    def field(s):
        b = s.encode()
        return len(b).to_bytes(2, "big") + b

    body = field("MQTT") + bytes([4, 0xC2, 0, 10]) + field(PROBE_USER + "-" + uuid.uuid4().hex[:8])
    body += field(user) + field(password)
    assert len(body) < 128
    ctx = ssl.create_default_context(cafile=ca_file)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                      source_address=(PROBE_ADDRESS, 0)) as raw:
            with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                s.sendall(bytes([0x10, len(body)]) + body)
                ack = b""
                while len(ack) < 4:
                    chunk = s.recv(4 - len(ack))
                    if not chunk:
                        return None
                    ack += chunk
                if ack[0] != 0x20:
                    return None
                if ack[3] == 0:
                    s.sendall(b"\xe0\x00")
                return ack[3]
    except (OSError, ssl.SSLError):
        return None


def die_with_parent():
    # Runs in the child between fork and exec: the broker goes when this process goes, even when it
    # is killed. The signal follows the forking thread, so only the main thread starts brokers.
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def dynsec_plugin():
    found = sorted(glob.glob("/usr/lib/*/mosquitto_dynamic_security.so") +
                   glob.glob("/usr/lib/mosquitto_dynamic_security.so"))
    if not found:
        raise RuntimeError("mosquitto's dynamic-security plugin is not installed")
    return found[0]


DYNSEC_TOPIC = "$CONTROL/dynamic-security/v1"


def dynsec_client(user, password, roles=()):
    """A client entry of the dynamic-security file (PBKDF2-SHA512, as the plugin stores it)."""
    salt = secrets.token_bytes(12)
    digest = hashlib.pbkdf2_hmac("sha512", password.encode(), salt, 101, 64)
    return {"username": user, "password": base64.b64encode(digest).decode(),
            "salt": base64.b64encode(salt).decode(), "iterations": 101,
            "roles": [{"rolename": r} for r in roles]}


class Broker:
    """mosquitto as a child process with a generated configuration.

    User names are the agent's "agent:<AUID>", which a mosquitto password file cannot hold (":" is
    its separator), so logins are checked by the dynamic-security plugin. While the broker runs,
    changes go to it as commands over MQTT (the driver sends them, the broker has applied them when
    the answer comes); while it is stopped they are written into its file."""

    def __init__(self, workdir, ca_file, cert_file, key_file):
        self.workdir = workdir
        self.ca_file = ca_file
        self.cert_file = cert_file
        self.key_file = key_file
        self.conf = os.path.join(workdir, "mosquitto.conf")
        self.dynsec = os.path.join(workdir, "dynamic-security.json")
        self.log_file = os.path.join(workdir, "mosquitto.log")
        self.port = None
        self.proc = None
        self.driver = None                # set once the driver exists; sends the commands
        self.lock = threading.Lock()      # users and the process handle
        self.users = {}                   # user name -> (password, exp or None)
        self.admins = set()               # users allowed to send dynamic-security commands
        self.probe_password = secrets.token_urlsafe(16)
        open(self.log_file, "w").close()    # a reused workdir: only this run's log is read

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def _write_conf(self):
        with open(self.conf, "w") as f:
            f.write(f"""per_listener_settings false
listener {self.port} 127.0.0.1
cafile {self.ca_file}
certfile {self.cert_file}
keyfile {self.key_file}
require_certificate false
allow_anonymous false
plugin {dynsec_plugin()}
plugin_opt_config_file {self.dynsec}
persistence false
log_dest file {self.log_file}
log_type all
log_timestamp true
connection_messages true
user {pwd.getpwuid(os.getuid()).pw_name}
""")

    def _write_dynsec(self):
        control_acls = [{"acltype": t, "topic": DYNSEC_TOPIC + "/#", "allow": True}
                        for t in ("publishClientSend", "publishClientReceive", "subscribePattern",
                                  "unsubscribePattern")]
        clients = [dynsec_client(PROBE_USER, self.probe_password)]
        now = time.time()
        clients += [dynsec_client(u, p, ["admin"] if u in self.admins else [])
                    for u, (p, exp) in self.users.items() if exp is None or exp > now]
        doc = {"defaultACLAccess": {"publishClientSend": True, "publishClientReceive": True,
                                    "subscribe": True, "unsubscribe": True},
               "clients": clients, "groups": [], "roles": [{"rolename": "admin", "acls": control_acls}]}
        with open(self.dynsec, "w") as f:
            json.dump(doc, f)

    def _probe_ok(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.running():
                return False
            if mqtt_probe(self.port, self.ca_file, PROBE_USER, self.probe_password) == 0:
                return True
            time.sleep(0.05)
        return False

    def set_users(self, changes, remove=(), admin=False):
        """Adds or replaces users ({user: (password, exp)}) and removes others. When this returns,
        the broker checks logins against the new passwords; mosquitto closes live connections of
        changed or removed users. Returns an error text or None."""
        now = time.time()
        expired = [u for u, (_, exp) in changes.items() if exp is not None and exp <= now]
        changes = {u: e for u, e in changes.items() if u not in expired}
        remove = [*remove, *expired]      # an expired token is never accepted
        with self.lock:
            commands = []
            for user, entry in changes.items():
                if user in self.users:
                    commands.append({"command": "setClientPassword", "username": user, "password": entry[0]})
                else:
                    commands.append({"command": "createClient", "username": user, "password": entry[0]})
                self.users[user] = entry
                if admin:
                    self.admins.add(user)
            for user in remove:
                if self.users.pop(user, None) is not None:
                    commands.append({"command": "deleteClient", "username": user})
            if not commands:
                return None
            if not self.running():
                self._write_dynsec()      # read at the next start
                return None
            err = self.driver.dynsec(commands) if self.driver else "no driver"
            if err:
                log.error("broker did not take the new logins: %s", err)
            return err

    def expire(self, now):
        """Drops users whose token has expired."""
        with self.lock:
            stale = [u for u, (_, exp) in self.users.items() if exp is not None and exp <= now]
        if stale:
            log.info("tokens expired for %s", stale)
            self.set_users({}, remove=stale)

    # start/stop run on the main thread only (see die_with_parent).
    def start(self, keep_port=False):
        with self.lock:
            if self.running():
                return True
            for _ in range(5):
                if not keep_port or self.port is None:
                    self.port = unclaimed_ports(1, upper=True)[0]   # kept through restarts
                self._write_conf()
                self._write_dynsec()
                out = open(os.path.join(self.workdir, "mosquitto.out"), "a")
                self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdin=subprocess.DEVNULL,
                                             stdout=out, stderr=out, preexec_fn=die_with_parent)
                out.close()
                if self._probe_ok(10.0):
                    log.info("broker listens on %d (pid %d)", self.port, self.proc.pid)
                    return True
                self._kill()
                log.warning("broker did not come up on port %d", self.port)
                if keep_port:
                    time.sleep(0.2)    # the port may still be held by the old broker's sockets
            return False

    def _kill(self, sig=signal.SIGKILL):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def stop(self, sig=signal.SIGKILL):
        with self.lock:
            self._kill(sig)


# ---------------------------------------------------------------------------------------------
# Broker log: what the driver can learn about other clients


class ClientFacts:
    """Reads mosquitto's log incrementally into per-client facts."""

    CONNECTED = re.compile(r"New client connected from (\S+) as (.+) \(p\d, c(\d), k(\d+)(?:, u'(.*)')?\)\.$")
    WILL = re.compile(r"Will message specified \((\d+) bytes\) \(r(\d), q(\d)\)\.$")
    CONNACK = re.compile(r"Sending CONNACK to (.+) \((\d), (\d+)\)$")
    SUBSCRIBE = re.compile(r"Received SUBSCRIBE from (.+)$")
    UNSUBSCRIBE = re.compile(r"Received UNSUBSCRIBE from (.+)$")
    SUB_LINE = re.compile(r"\t(.+) \(QoS (\d)\)$")
    UNSUB_LINE = re.compile(r"\t(.+)$")
    ENDS = [
        (re.compile(r"Client (.+) closed its connection\.$"), "closed"),
        (re.compile(r"Client (.+) has exceeded timeout, disconnecting\.$"), "timeout"),
        (re.compile(r"Socket error on client (.+), disconnecting\.$"), "socket error"),
        (re.compile(r"Client (.+) already connected, closing old connection\.$"), "taken over"),
        (re.compile(r"Client (.+) been disconnected by administrative action\.$"), "kicked"),
        (re.compile(r"Client (.+) disconnected, not authorised\.$"), None),
        (re.compile(r"Client (.+) disconnected\.$"), "disconnect"),
        (re.compile(r"Client (.+) disconnected due to .+\.$"), "error"),
        (re.compile(r"Client (.+) disconnected: .+\.$"), "error"),     # e.g. ": Protocol error."
    ]

    def __init__(self, log_file):
        self.log_file = log_file
        self.offset = 0
        self.partial = b""
        self.lock = threading.Lock()
        self.clients = {}
        self.refused = []
        self.pending = None       # (kind, client id) whose "\t..." lines follow

    def _client(self, cid):
        return self.clients.setdefault(cid, {
            "connected": False, "username": None, "clean_session": None, "keepalive": None,
            "connects": 0, "session_present": None, "will": None, "subscriptions": {},
            "subscribed": [], "unsubscribed": [], "last_end": None})

    @staticmethod
    def ignored(cid):
        return cid.startswith(PROBE_USER) or cid.startswith("standin-driver")

    def broker_stopped(self):
        with self.lock:
            self._read()
            for c in self.clients.values():
                if c["connected"]:
                    c["connected"] = False
                    c["last_end"] = "broker stopped"
                c["subscriptions"] = {}   # no persistence: a restarted broker knows no sessions
            self.pending = None

    def _line(self, line):
        stamp, _, msg = line.partition(": ")
        try:
            t = float(stamp)
        except ValueError:
            t = time.time()
        if self.pending and msg.startswith("\t"):
            kind, cid = self.pending
            if kind == "ignored":
                return
            c = self._client(cid)
            if kind == "will":
                c["will"]["topic"] = msg[1:]
            elif kind == "sub" and (m := self.SUB_LINE.match(msg)):
                c["subscriptions"][m[1]] = int(m[2])
                c["subscribed"].append(m[1])
            elif kind == "unsub" and (m := self.UNSUB_LINE.match(msg)):
                c["subscriptions"].pop(m[1], None)
                c["unsubscribed"].append(m[1])
            return
        if self.pending and self.pending[0] in ("sub", "unsub") and msg.startswith(self.pending[1] + " "):
            return    # the broker's echo of one filter ("<client> <qos> <filter>"); more may follow
        previous, self.pending = self.pending, None
        if m := self.CONNECTED.search(msg):
            cid = m[2]
            if self.ignored(cid):
                self.pending = ("ignored", cid)
                return
            c = self._client(cid)
            c.update(connected=True, username=m[5], clean_session=m[3] == "1", keepalive=int(m[4]),
                     will=None, last_end=None)
            c["connects"] += 1
            self.pending = ("connected", cid)
            show(f"broker: {cid} connected (user {m[5]}, clean session {m[3] == '1'})")
        elif m := self.WILL.search(msg):
            if previous and previous[0] == "connected":
                cid = previous[1]
                self._client(cid)["will"] = {"topic": None, "bytes": int(m[1]), "retain": m[2] == "1",
                                             "qos": int(m[3])}
                self.pending = ("will", cid)
        elif m := self.CONNACK.search(msg):
            cid, present, rc = m[1], m[2] == "1", int(m[3])
            if rc != 0 and cid != PROBE_ADDRESS:
                self.refused.append({"address": cid, "code": rc, "time": t})
                show(f"broker: refused a connection from {cid} (code {rc})")
            elif cid in self.clients:
                c = self.clients[cid]
                c["session_present"] = present
                if not present:
                    c["subscriptions"] = {}
        elif m := self.SUBSCRIBE.search(msg):
            self.pending = ("sub", m[1]) if m[1] in self.clients else ("ignored", m[1])
        elif m := self.UNSUBSCRIBE.search(msg):
            self.pending = ("unsub", m[1]) if m[1] in self.clients else ("ignored", m[1])
        elif "terminating" in msg and msg.startswith("mosquitto version"):
            for c in self.clients.values():
                if c["connected"]:
                    c.update(connected=False, last_end="broker stopped")
        else:
            for pattern, end in self.ENDS:
                if m := pattern.search(msg):
                    cid = m[1]
                    if cid in self.clients and end is not None:
                        c = self.clients[cid]
                        if c["connected"]:
                            c.update(connected=False, last_end=end)
                            show(f"broker: {cid} gone ({end})")
                    break

    def _read(self):
        try:
            with open(self.log_file, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return
        self.offset += len(data)
        data = self.partial + data
        lines = data.split(b"\n")
        self.partial = lines.pop()
        for raw in lines:
            self._line(raw.decode("utf-8", "replace"))

    def snapshot(self):
        with self.lock:
            self._read()
            return {"clients": json.loads(json.dumps(self.clients)), "refused": list(self.refused)}


# ---------------------------------------------------------------------------------------------
# Platform driver


class Driver:
    """The platform's own MQTT client: records what others publish, publishes commands."""

    def __init__(self, port, ca_file, password):
        self.messages = []
        self.lock = threading.Lock()
        self.own = []            # (topic, payload) published by us and not yet seen coming back
        self.answers = {}        # correlation id -> [event, responses] of dynamic-security commands
        self.subscribed = threading.Event()
        self.answerer = None     # set once the platform's answers are wired in
        self.client = mqtt.Client(client_id="standin-driver-" + uuid.uuid4().hex[:8], clean_session=True)
        self.client.username_pw_set(DRIVER_USER, password)
        self.client.tls_set_context(ssl.create_default_context(cafile=ca_file))
        self.client.reconnect_delay_set(0.1, 0.5)   # back quickly after a broker restart
        self.client.on_connect = self._on_connect
        self.client.on_disconnect = self._on_disconnect
        self.client.on_subscribe = lambda *a: self.subscribed.set()
        self.client.on_message = self._on_message
        self.port = port

    def start(self):
        self.client.connect_async("127.0.0.1", self.port, keepalive=30)
        self.client.loop_start()
        return self.subscribed.wait(10)

    def stop(self):
        self.client.disconnect()
        self.client.loop_stop()

    def _on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            client.subscribe([("#", 2), (DYNSEC_TOPIC + "/response", 1)])
        else:
            log.error("driver refused by broker: %s", rc)

    def _on_disconnect(self, client, userdata, rc):
        self.subscribed.clear()

    def _on_message(self, client, userdata, msg):
        if msg.topic == DYNSEC_TOPIC + "/response":
            self._on_dynsec_answer(msg.payload)
            return
        key = (msg.topic, bytes(msg.payload))
        with self.lock:
            if key in self.own:
                self.own.remove(key)
                return
            self.messages.append({"topic": msg.topic, "payload": msg.payload.decode("utf-8", "replace"),
                                  "qos": msg.qos, "retain": bool(msg.retain), "time": time.time()})
        log.info("message %s qos %d (%d bytes)", msg.topic, msg.qos, len(msg.payload))
        show(f"<- {msg.topic} ({len(msg.payload)} bytes)")
        if SHOW_PAYLOADS.search(msg.topic):
            show("   " + msg.payload.decode("utf-8", "replace"))
        if self.answerer is not None:
            self.answerer.offer(msg.topic, msg.payload.decode("utf-8", "replace"))

    def _on_dynsec_answer(self, payload):
        try:
            responses = json.loads(payload)["responses"]
        except (ValueError, KeyError, TypeError):
            log.warning("undecodable dynamic-security answer %r", payload)
            return
        with self.lock:
            for r in responses:
                waiter = self.answers.get(r.get("correlationData"))
                if waiter:
                    waiter[1].append(r)
                    if len(waiter[1]) >= waiter[2]:
                        waiter[0].set()

    def dynsec(self, commands):
        """Sends dynamic-security commands and waits for the broker's answers; an error text or None."""
        if not self.subscribed.wait(5):
            return "driver not connected"
        cid = uuid.uuid4().hex
        commands = [dict(c, correlationData=cid) for c in commands]
        done = threading.Event()
        with self.lock:
            self.answers[cid] = [done, [], len(commands)]
        try:
            info = self.client.publish(DYNSEC_TOPIC, json.dumps({"commands": commands}), qos=1)
            if info.rc != mqtt.MQTT_ERR_SUCCESS:
                return f"publish failed: {mqtt.error_string(info.rc)}"
            if not done.wait(5):
                return "no answer from the broker"
            with self.lock:
                errors = [f"{r.get('command')}: {r['error']}" for r in self.answers[cid][1] if r.get("error")]
            return "; ".join(errors) or None
        finally:
            with self.lock:
                del self.answers[cid]

    def publish(self, topic, payload, qos, retain):
        data = payload.encode()
        with self.lock:
            self.own.append((topic, data))
        info = self.client.publish(topic, data, qos=qos, retain=retain)
        if info.rc != mqtt.MQTT_ERR_SUCCESS:
            with self.lock:
                self.own.remove((topic, data))
            return f"publish failed: {mqtt.error_string(info.rc)}"
        if qos > 0:
            info.wait_for_publish(5)
            if not info.is_published():
                return "publish not acknowledged within 5 s"
        show(f"-> {topic} ({len(data)} bytes)")
        if SHOW_PAYLOADS.search(topic):
            show("   " + payload)
        return None

    def publish_many(self, topic, payloads, qos):
        """Every payload on one topic, handed to the client at once (a burst as fast as the broker
        takes it); with QoS above 0 then waits for all acknowledgements."""
        datas = [p.encode() for p in payloads]
        with self.lock:
            self.own.extend((topic, d) for d in datas)
        infos = [self.client.publish(topic, d, qos=qos) for d in datas]
        failed = [i.rc for i in infos if i.rc != mqtt.MQTT_ERR_SUCCESS]
        if failed:
            return f"publish failed: {mqtt.error_string(failed[0])}"
        deadline = time.monotonic() + 60
        for info in infos if qos > 0 else []:
            info.wait_for_publish(max(0.0, deadline - time.monotonic()))
            if not info.is_published():
                return "burst not acknowledged within 60 s"
        show(f"-> {topic} ({len(datas)} messages)")
        return None



# ---------------------------------------------------------------------------------------------
# The platform's answers to application registration, verification and presence notices

AGENT_OUT = re.compile(r"^external/svc:([^/]+)/agent:([^/]+)/(.+)$")


class Answerer:
    """Answers what the agent publishes on the application topics, as the platform would:
    register_app gets a permanent id for each temporary one (the same id when asked again),
    verify_app "ok" or an error for each application, connection_init and connection_stop a
    result per application with the notice's external_id. A mode "silent" sends nothing.

    Answers go out from a thread of their own: paho must not wait for a publish inside its
    message callback."""

    def __init__(self, platform, driver, demo=False):
        self.platform = platform
        self.driver = driver
        self.demo = demo
        self.work = queue.Queue()
        threading.Thread(target=self._run, name="answerer", daemon=True).start()

    def offer(self, topic, payload):
        m = AGENT_OUT.match(topic)
        if m and m.group(3) in ("register_app", "verify_app", "connection_init", "connection_stop"):
            self.work.put((m.group(1), m.group(2), m.group(3), payload))

    def _run(self):
        while True:
            service, auid, op, payload = self.work.get()
            try:
                self._answer(service, auid, op, payload)
            except Exception:          # a malformed message gets no answer, the thread goes on
                log.exception("no answer to %s", op)

    def _answer(self, service, auid, op, payload):
        p = self.platform
        try:
            body = json.loads(payload)
            apps = body["params"]["applications"] or []
        except (ValueError, KeyError, TypeError):
            log.warning("undecodable %s message, not answered", op)
            return
        with p.lock:
            mode = p.answers["connection" if op.startswith("connection_") else op]
            error = p.answers["error"]
        if mode == "silent":
            log.info("%s left unanswered (silent)", op)
            return
        if op == "register_app":
            result = []
            for a in apps:
                tid = a.get("temporary_id", "")
                if mode == "error":
                    result.append({"temporary_id": tid, "error": error})
                    continue
                with p.lock:
                    pid = p.app_ids.setdefault(tid, "app_" + uuid.uuid4().hex[:16])
                result.append({"temporary_id": tid, "id": pid})
            answer = {"result": result}
        elif op == "verify_app":
            result = []
            for a in apps:
                if mode == "error":
                    result.append({"application": a.get("id", ""), "error": error})
                else:
                    result.append({"application": a.get("id", "")})
            answer = {"result": result}
        else:
            answer = {"result": [{"appuid": a.get("appuid", "")} for a in apps],
                      "external_id": body.get("external_id", "")}
        err = self.driver.publish(f"external/agent:{auid}/svc:{service}/{op}", json.dumps(answer), 1, False)
        if err:
            log.warning("answer to %s not sent: %s", op, err)
            return
        log.info("answered %s for %s", op, auid)
        if op == "verify_app" and mode == "ok" and apps:
            with p.lock:
                p.verified[auid] = apps[0].get("id", "")
            if self.demo:
                threading.Thread(target=self._demo_task, args=(auid, apps[0].get("id", "")), daemon=True).start()

    def _demo_task(self, auid, appuid):
        # The agent rebuilds its connection after the verification answer and subscribes again.
        time.sleep(5)
        task = {"type": "config_export", "task": "demo-" + uuid.uuid4().hex[:8], "appuid": appuid}
        topic = f"external/agent:{auid}/svc:plt.config/config_export"
        err = self.driver.publish(topic, json.dumps(task), 1, False)
        show(f"demo: config_export task {task['task']} sent" + (f" ({err})" if err else ""))


# ---------------------------------------------------------------------------------------------
# Shared state of the stand-in


SHOW = False
# Messages whose text --show prints too: task statuses and the application exchanges.
SHOW_PAYLOADS = re.compile(r"/(config_export|config_import|config_template_export|register_app|verify_app|"
                           r"connection_init|connection_stop|connection_break)$")


def show(text):
    if SHOW:
        print(time.strftime("%H:%M:%S ") + text, file=sys.stderr, flush=True)


class Platform:
    def __init__(self, schedule, broker):
        self.lock = threading.Lock()
        self.requests = []
        self.script = []
        self.mode = "ok"
        self.mode_count = None            # None: until changed
        self.mode_paths = set(API_PATHS)
        self.error_code = 422
        self.error_description = "регистрация отклонена"
        self.retry_after = None
        self.schedule = schedule
        self.token_ttl = 3600
        self.next_auid = None
        self.secrets = {}                 # AUID -> secret of its registration
        self.issuer = TokenIssuer()
        self.broker = broker              # None with --no-broker
        self.mqtt_url = ""
        # How the platform answers the agent's application messages (see Answerer).
        self.answers = {"register_app": "ok", "verify_app": "ok", "connection": "ok",
                        "error": "отклонено платформой"}
        self.app_ids = {}                 # temporary id -> permanent id handed out for it
        self.verified = {}                # AUID -> application id verified for it

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)

    def next_script(self):
        with self.lock:
            return self.script.pop(0) if self.script else None

    def take_mode(self, path):
        """The mode this request gets; counted modes fall back to "ok" when used up."""
        with self.lock:
            if self.mode == "ok" or path not in self.mode_paths:
                return "ok"
            mode = self.mode
            if self.mode_count is not None:
                self.mode_count -= 1
                if self.mode_count <= 0:
                    self.mode, self.mode_count = "ok", None
            return mode

    def issue_token(self, auid, exp_in=None, iat_ago=0, claims=None, accept=True):
        """A token for the AUID; accepted by the broker for user "agent:<AUID>" unless told not to."""
        now = int(time.time())
        with self.lock:
            exp_in = self.token_ttl if exp_in is None else exp_in
        token = self.issuer.issue(auid, now - int(iat_ago), now + int(exp_in), claims)
        if accept and self.broker is not None:
            exp = jwt_claims(token).get("exp")
            self.broker.set_users({"agent:" + auid: (token, exp if isinstance(exp, (int, float)) else None)})
        return token

    def timeout_record(self):
        with self.lock:
            s = dict(self.schedule)
        return {"connection_ttl": s["connection_ttl"], "mqtt_url": self.mqtt_url,
                "next_connection": s["next_connection"], "next_timeout_update": s["next_timeout_update"]}

    # Answers of the registration API: (status, record, extra headers).
    def api(self, path, body):
        mode = self.take_mode(path)
        if mode == "503":
            headers = {"Retry-After": str(self.retry_after)} if self.retry_after is not None else {}
            return 503, {"error": "service unavailable"}, headers
        if mode == "422":
            return 422, self.error_record(), {}
        try:
            req = json.loads(body or "null")
        except ValueError:
            req = None
        if not isinstance(req, dict) or not isinstance(req.get("auid"), str) or not req["auid"]:
            return 422, {"error_code": 400, "error_description": "неверный запрос"}, {}
        auid = req["auid"]
        if path == "/api/v1/registration":
            with self.lock:
                new_auid = self.next_auid or str(uuid.uuid4())
                self.secrets[new_auid] = req.get("secret")
            token = self.issue_token(new_auid)
            return 200, {"auid": new_auid, "token": token, **self.timeout_record()}, {}
        if path == "/api/v1/refreshToken":
            with self.lock:
                known = self.secrets.setdefault(auid, req.get("secret"))
            if known != req.get("secret"):
                return 422, {"error_code": 401, "error_description": "неверный секрет"}, {}
            return 200, {"token": self.issue_token(auid), **self.timeout_record()}, {}
        return 200, self.timeout_record(), {}

    def error_record(self):
        with self.lock:
            return {"error_code": self.error_code, "error_description": self.error_description}


# ---------------------------------------------------------------------------------------------
# HTTP servers


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        log.warning("request from %s failed", client_address, exc_info=True)


class TLSServer(QuietServer):
    """The TLS handshake runs in the request's own thread, so a stuck client blocks no one."""

    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    def finish_request(self, request, client_address):
        request.settimeout(30)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError) as e:
            log.info("TLS handshake with %s failed: %s", client_address, e)
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


class BaseHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        log.info("%s %s", self.address_string(), fmt % args)

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def answer(self, status, body, headers=None):
        data = body if isinstance(body, bytes) else (
            body.encode() if isinstance(body, str) else json.dumps(body, ensure_ascii=False).encode())
        headers = dict(headers or {})
        self.send_response(status)
        if not any(k.lower() == "content-type" for k in headers):
            headers["Content-Type"] = "application/json"
        for k, v in headers.items():
            self.send_header(k, str(v))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class RegistrationHandler(BaseHandler):
    platform = None   # set on the subclass made per server

    def handle_any(self):
        body = self.read_body().decode("utf-8", "replace")
        self.platform.record({"path": self.path, "method": self.command, "headers": dict(self.headers.items()),
                              "body": body, "time": time.time()})
        show(f"HTTPS {self.command} {self.path}")
        canned = self.platform.next_script()
        if canned is not None:
            time.sleep(max(0, canned.get("delay_ms", 0)) / 1000)
            if canned.get("close"):
                self.close_connection = True
                return
            payload = "x" * int(canned["body_size"]) if "body_size" in canned else canned.get("body", "")
            self.answer(int(canned.get("status", 200)),
                        payload if isinstance(payload, str) else json.dumps(payload, ensure_ascii=False),
                        canned.get("headers"))
            return
        if self.command != "POST" or self.path not in API_PATHS:
            self.answer(404, {"error": "not found"})
            return
        status, record, headers = self.platform.api(self.path, body)
        log.info("%s -> %d %s", self.path, status, record)
        show(f"   answered {status}")
        self.answer(status, record, headers)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


class ControlHandler(BaseHandler):
    standin = None

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def dispatch(self, method):
        raw = self.read_body()
        try:
            body = json.loads(raw) if raw.strip() else None
        except ValueError:
            self.answer(400, {"error": "body is not JSON"})
            return
        route = self.standin.routes.get((method, self.path.split("?")[0]))
        if route is None:
            self.answer(404, {"error": f"no {method} {self.path}"})
            return
        try:
            status, result = route(body)
        except (KeyError, TypeError, ValueError, AttributeError) as e:
            status, result = 400, {"error": f"bad request: {e!r}"}
        except Exception as e:          # the caller always gets an answer
            log.exception("control %s %s failed", method, self.path)
            status, result = 500, {"error": repr(e)}
        self.answer(status, result)


# ---------------------------------------------------------------------------------------------
# The stand-in


class Standin:
    def __init__(self, args):
        self.args = args
        self.workdir = os.path.abspath(args.workdir)
        self.commands = queue.Queue()      # work that must run on the main thread
        self.stop = threading.Event()
        ttl, nxt, upd = args.schedule
        self.ca_file, cert, key = make_certificates(self.workdir)
        self.broker = None if args.no_broker else Broker(self.workdir, self.ca_file, cert, key)
        self.platform = Platform({"connection_ttl": ttl, "next_connection": nxt, "next_timeout_update": upd},
                                 self.broker)
        self.facts = None
        self.driver = None
        self.reg_server = None
        self.routes = {
            ("POST", "/control/registration"): self.c_registration,
            ("POST", "/control/script"): self.c_script,
            ("GET", "/control/requests"): lambda _: (200, self._copy(self.platform.requests)),
            ("DELETE", "/control/requests"): lambda _: (200, self._clear(self.platform.requests)),
            ("POST", "/control/publish"): self.c_publish,
            ("GET", "/control/messages"): self.c_messages,
            ("DELETE", "/control/messages"): self.c_clear_messages,
            ("GET", "/control/clients"): self.c_clients,
            ("POST", "/control/broker"): self.c_broker,
            ("POST", "/control/tokens"): self.c_tokens,
            ("POST", "/control/token"): self.c_token,
            ("GET", "/control/answers"): self.c_answers,
            ("POST", "/control/answers"): self.c_answers,
        }
        self.server_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.server_context.load_cert_chain(cert, key)

    def _copy(self, items):
        with self.platform.lock:
            return list(items)

    def _clear(self, items):
        with self.platform.lock:
            items.clear()
        return {"ok": True}

    def on_main(self, fn, timeout=60):
        """Runs fn on the main thread and returns its result."""
        done = queue.Queue()
        self.commands.put((fn, done))
        return done.get(timeout=timeout)

    # --- control routes: each returns (status, JSON value)

    def c_registration(self, body):
        p = self.platform
        with p.lock:
            if "mode" in body:
                if body["mode"] not in ("ok", "422", "503"):
                    return 400, {"error": "mode must be ok, 422 or 503"}
                p.mode = body["mode"]
                p.mode_count = body.get("count")
                p.mode_paths = set(body.get("paths", API_PATHS))
            if "schedule" in body:
                for k, v in body["schedule"].items():
                    if k not in p.schedule:
                        return 400, {"error": f"unknown schedule key {k}"}
                    p.schedule[k] = int(v)
            p.token_ttl = int(body.get("token_ttl", p.token_ttl))
            p.next_auid = body.get("auid", p.next_auid)
            p.error_code = int(body.get("error_code", p.error_code))
            p.error_description = str(body.get("error_description", p.error_description))
            p.retry_after = body.get("retry_after", p.retry_after)
            return 200, {"mode": p.mode, "count": p.mode_count, "schedule": p.schedule,
                         "token_ttl": p.token_ttl, "auid": p.next_auid}

    def c_script(self, body):
        if not isinstance(body, list) or not all(isinstance(x, dict) for x in body):
            return 400, {"error": "a list of answers"}
        with self.platform.lock:
            self.platform.script.extend(body)
            return 200, {"queued": len(self.platform.script)}

    def c_publish(self, body):
        if self.driver is None or not self.broker.running():
            return 409, {"error": "broker not running"}
        qos = int(body.get("qos", 0))
        if qos not in (0, 1, 2):
            return 400, {"error": "qos must be 0, 1 or 2"}
        if "payloads" in body:
            err = self.driver.publish_many(str(body["topic"]), [str(p) for p in body["payloads"]], qos)
        else:
            err = self.driver.publish(str(body["topic"]), str(body.get("payload", "")), qos,
                                      bool(body.get("retain", False)))
        return (500, {"error": err}) if err else (200, {"ok": True})

    def c_messages(self, _):
        if self.driver is None:
            return 409, {"error": "no broker"}
        with self.driver.lock:
            return 200, list(self.driver.messages)

    def c_clear_messages(self, _):
        if self.driver is None:
            return 409, {"error": "no broker"}
        with self.driver.lock:
            self.driver.messages.clear()
        return 200, {"ok": True}

    def c_clients(self, _):
        if self.facts is None:
            return 409, {"error": "no broker"}
        return 200, self.facts.snapshot()

    def c_broker(self, body):
        if self.broker is None:
            return 409, {"error": "no broker"}
        action = body["action"]
        if action not in ("stop", "start", "restart"):
            return 400, {"error": "action must be stop, start or restart"}
        sig = signal.SIGTERM if body.get("signal") == "term" else signal.SIGKILL

        def run():
            if action in ("stop", "restart"):
                self.broker.stop(sig)
                self.driver.subscribed.clear()
                self.facts.broker_stopped()
                show("broker stopped")
            if action in ("start", "restart"):
                if not self.broker.start(keep_port=True):
                    return 500, {"error": "broker did not start"}
                if not self.driver.subscribed.wait(10):
                    return 500, {"error": "driver did not reconnect"}
                show("broker started")
            return 200, {"running": self.broker.running(), "port": self.broker.port}

        return self.on_main(run)

    def c_tokens(self, body):
        if self.broker is None:
            return 409, {"error": "no broker"}
        changes = {}
        for entry in body.get("accept", []):
            if isinstance(entry, str):
                sub = (jwt_claims(entry) or {}).get("sub")
                if not isinstance(sub, str):
                    return 400, {"error": "a bare password must be a JWT with a \"sub\" claim"}
                entry = {"user": "agent:" + sub, "password": entry}
            user, password = str(entry["user"]), str(entry["password"])
            if any(c in user + password for c in ":\n\r") or not user or not password:
                return 400, {"error": "user and password must be non-empty, without ':' or line breaks"}
            exp = (jwt_claims(password) or {}).get("exp")
            changes[user] = (password, exp if isinstance(exp, (int, float)) else None)
        revoke = [str(u) for u in body.get("revoke", [])]
        err = self.broker.set_users(changes, remove=revoke)
        if err:
            return 500, {"error": err}
        return 200, {"accepted": sorted(changes), "revoked": revoke}

    def c_token(self, body):
        auid = str(body["auid"])
        exp_in = body.get("exp_in")
        token = self.platform.issue_token(auid, None if exp_in is None else int(exp_in),
                                          int(body.get("iat_ago", 0)), body.get("claims"),
                                          bool(body.get("accept", True)))
        if "secret" in body:
            with self.platform.lock:
                self.platform.secrets[auid] = body["secret"]
        return 200, {"token": token, "claims": jwt_claims(token)}

    def c_answers(self, body):
        p = self.platform
        allowed = {"register_app": ("ok", "error", "silent"), "verify_app": ("ok", "error", "silent"),
                   "connection": ("ok", "silent")}
        with p.lock:
            for k, v in (body or {}).items():
                if k == "error":
                    p.answers[k] = str(v)
                elif k in allowed and v in allowed[k]:
                    p.answers[k] = v
                else:
                    return 400, {"error": f"{k}: one of {allowed.get(k, list(allowed) + ['error'])}"}
            return 200, dict(p.answers, app_ids=dict(p.app_ids), verified=dict(p.verified))

    # --- life cycle

    def serve(self, server):
        t = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
        t.start()

    def run(self):
        # The key of the tokens it issues, for a stand-in OTA server that accepts them.
        key_file = os.path.join(self.args.workdir, "token.key")
        fd = os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(self.platform.issuer.key)
        line = {"ca_file": self.ca_file, "reg_url": None, "mqtt_host": None, "mqtt_port": None,
                "control_url": None, "token_key_file": key_file}
        if self.broker is not None:
            driver_password = secrets.token_urlsafe(24)
            self.broker.set_users({DRIVER_USER: (driver_password, None)}, admin=True)
            if not self.broker.start():
                log.error("broker did not start")
                return 1
            self.facts = ClientFacts(self.broker.log_file)
            self.driver = Driver(self.broker.port, self.ca_file, driver_password)
            self.broker.driver = self.driver
            self.driver.answerer = Answerer(self.platform, self.driver, demo=self.args.demo)
            if not self.driver.start():
                log.error("driver did not subscribe")
                return 1
            self.platform.mqtt_url = f"mqtts://127.0.0.1:{self.broker.port}"
            line["mqtt_host"] = "mqtts://127.0.0.1"
            line["mqtt_port"] = self.broker.port
        if not self.args.no_registration:
            handler = type("Reg", (RegistrationHandler,), {"platform": self.platform})
            self.reg_server = TLSServer(("127.0.0.1", 0), handler, self.server_context)
            self.serve(self.reg_server)
            line["reg_url"] = f"https://127.0.0.1:{self.reg_server.server_address[1]}"
        control = QuietServer(("127.0.0.1", 0), type("Ctl", (ControlHandler,), {"standin": self}))
        self.serve(control)
        line["control_url"] = f"http://127.0.0.1:{control.server_address[1]}"

        if not self.args.ignore_stdin:
            threading.Thread(target=self._watch_stdin, daemon=True).start()
        for sig in (signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, lambda *_: self.stop.set())
        log.info("ready: %s", line)
        print(json.dumps(line), flush=True)
        show(f"stand-in ready: {json.dumps(line)}")

        while not self.stop.is_set():
            try:
                fn, done = self.commands.get(timeout=0.2)
            except queue.Empty:
                fn = None
            if fn is not None:
                try:
                    done.put(fn())
                except Exception as e:     # the caller gets an answer whatever happens
                    log.exception("main-thread command failed")
                    done.put((500, {"error": repr(e)}))
            if self.broker is not None and self.broker.running():
                self.broker.expire(time.time())
                if SHOW:
                    self.facts.snapshot()

        log.info("stopping")
        control.shutdown()
        if self.reg_server is not None:
            self.reg_server.shutdown()
        if self.driver is not None:
            self.driver.stop()
        if self.broker is not None:
            self.broker.stop(signal.SIGTERM)
        return 0

    def _watch_stdin(self):
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except OSError:
            pass
        self.stop.set()


def parse_schedule(text):
    parts = [int(x) for x in text.split(",")]
    if len(parts) != 3:
        raise argparse.ArgumentTypeError("TTL,NEXT,UPDATE")
    return parts


def main():
    ap = argparse.ArgumentParser(description="Stand-in management platform for tests")
    ap.add_argument("--workdir", required=True, help="directory for certificates, configuration and logs")
    ap.add_argument("--no-broker", action="store_true", help="no mosquitto and no driver")
    ap.add_argument("--no-registration", action="store_true", help="no HTTPS registration server")
    ap.add_argument("--schedule", type=parse_schedule, default=[30, 15, 20],
                    help="connection_ttl,next_connection,next_timeout_update in seconds (default 30,15,20)")
    ap.add_argument("--show", action="store_true", help="print what happens to stderr, as it happens")
    ap.add_argument("--demo", action="store_true",
                    help="once the agent is verified, send it a config_export task")
    ap.add_argument("--ignore-stdin", action="store_true",
                    help="serve until SIGTERM or SIGINT only (for a run in the background)")
    args = ap.parse_args()
    global SHOW
    SHOW = args.show
    os.makedirs(args.workdir, exist_ok=True)
    logging.basicConfig(filename=os.path.join(args.workdir, "standin.log"), level=logging.INFO,
                        format="%(asctime)s %(threadName)s %(levelname)s %(message)s")
    try:
        return Standin(args).run()
    except Exception:
        log.exception("stand-in failed")
        return 1


if __name__ == "__main__":
    sys.exit(main())
