"""Starts the stand-in platform (standin.py) for a pytest test and talks to its control API.

    with Standin(tmp_path / "platform", schedule=(5, 3, 10)) as platform:
        env["SSL_CERT_FILE"] = platform.ca_file
        platform.control("POST", "/control/registration", {"mode": "503", "count": 5})
        platform.wait_for(lambda: platform.messages(topic_suffix="/static"))
"""

import json
import os
import pathlib
import select
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SCRIPT = pathlib.Path(__file__).resolve().parent / "standin.py"


def interpreter():
    """Debian's python3 carries paho-mqtt; the running one may not."""
    if os.environ.get("QOR_PYTHON"):
        return os.environ["QOR_PYTHON"]
    return "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


class Standin:
    def __init__(self, workdir=None, *, broker=True, registration=True, schedule=None, show=False,
                 start_timeout=10.0):
        self._tmp = None
        if workdir is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="qor-standin-")
            workdir = self._tmp.name
        self.workdir = pathlib.Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.args = [interpreter(), str(SCRIPT), "--workdir", str(self.workdir)]
        if not broker:
            self.args.append("--no-broker")
        if not registration:
            self.args.append("--no-registration")
        if schedule is not None:
            self.args += ["--schedule", ",".join(str(int(x)) for x in schedule)]
        if show:
            self.args.append("--show")
        self.start_timeout = start_timeout
        self.proc = None

    # --- life cycle

    def start(self):
        self.proc = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = b""
        deadline = time.monotonic() + self.start_timeout
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready = select.select([self.proc.stdout], [], [], max(0.0, left))[0] if left > 0 else []
            chunk = os.read(self.proc.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                why = "exited" if ready else "gave no address line in time"
                self.stop()
                raise RuntimeError(f"stand-in platform {why}; its log ends:\n{self.log_tail()}")
            line += chunk
        info = json.loads(line)
        self.ca_file = info["ca_file"]
        self.reg_url = info["reg_url"]
        self.mqtt_host = info["mqtt_host"]
        self.mqtt_port = info["mqtt_port"]
        self.control_url = info["control_url"]
        self.token_key_file = info["token_key_file"]
        return self

    def stop(self):
        if self.proc is not None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.proc = None
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def log_tail(self, max_bytes=4000):
        try:
            return (self.workdir / "standin.log").read_text(errors="replace")[-max_bytes:]
        except OSError:
            return ""

    # --- control API

    def control(self, method, path, body=None):
        """One control call; raises RuntimeError on an answer of 400 and above."""
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.control_url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(req, timeout=60) as resp:
                return json.loads(resp.read())
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}") from None

    def requests(self, path=None):
        return [r for r in self.control("GET", "/control/requests") if path is None or r["path"] == path]

    def messages(self, topic_suffix=None):
        return [m for m in self.control("GET", "/control/messages")
                if topic_suffix is None or m["topic"].endswith(topic_suffix)]

    def publish(self, topic, payload, qos=1):
        return self.control("POST", "/control/publish", {"topic": topic, "payload": payload, "qos": qos})

    def clients(self):
        return self.control("GET", "/control/clients")

    def broker(self, action):
        return self.control("POST", "/control/broker", {"action": action})

    @staticmethod
    def wait_for(cond, timeout=30.0, step=0.1):
        """Polls cond until it gives a true value (returned) or the time is up (None)."""
        deadline = time.monotonic() + timeout
        while True:
            value = cond()
            if value or time.monotonic() >= deadline:
                return value or None
            time.sleep(step)
