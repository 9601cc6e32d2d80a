#!/usr/bin/python3
"""Idle cost of the agent over connection windows and pauses, against the stand-in platform.

Starts the stand-in (schedule: a window of TTL s, a pause of NEXT s), starts the real agent with its
settings, store and log in a temporary directory, waits until the first window is open, then samples
the agent for MEASURE seconds: threads (peak), CPU time (user+system) and wake-ups per second (the
context switches of all its threads). Prints one JSON line; it reports, it does not pass or fail.

    tests/bench/idle_cost.py [--build build] [--ttl 20] [--next 20] [--measure 60]
"""

import argparse
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "standin"))
from launcher import Standin  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def switches(pid):
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            for line in (task / "status").read_text().splitlines():
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def threads(pid):
    return len(list(pathlib.Path(f"/proc/{pid}/task").iterdir()))


def log_msgs(path):
    if not path.exists():
        return []
    out = []
    for line in path.read_text().splitlines():
        try:
            out.append(json.loads(line).get("msg", ""))
        except ValueError:
            pass
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--ttl", type=int, default=20)
    ap.add_argument("--next", type=int, default=20)
    ap.add_argument("--measure", type=int, default=60)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="qor-idle-") as tmp, \
            Standin(pathlib.Path(tmp) / "platform") as platform:
        platform.control("POST", "/control/registration", {"schedule": {
            "connection_ttl": args.ttl, "next_connection": args.next, "next_timeout_update": 3600}})
        log = pathlib.Path(tmp) / "qora.log"
        env = dict(os.environ, CONFIG_FILE=f"{tmp}/config.yml", QORA_STORAGE_FILE=f"{tmp}/storage.db",
                   QORA_LOG_FILE=str(log), QORA_LOG_LEVEL="info", QORA_SENTRY_DSN="",
                   QOR_REG_HOST=platform.reg_url, QOR_MQTT_HOST=platform.mqtt_host,
                   QOR_MQTT_PORT=str(platform.mqtt_port), SSL_CERT_FILE=platform.ca_file)
        agent = subprocess.Popen([f"{args.build}/bin/qor-agent"], env=env, cwd=tmp,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not platform.wait_for(lambda: "Работа с очередью запущена" in log_msgs(log), timeout=90):
                print(json.dumps({"error": "no window opened", "log": log_msgs(log)[-20:]}))
                return 1
            pid = agent.pid
            cpu0, sw0, t0 = cpu_seconds(pid), switches(pid), time.monotonic()
            peak = threads(pid)
            while time.monotonic() - t0 < args.measure:
                time.sleep(0.5)
                peak = max(peak, threads(pid))
            elapsed = time.monotonic() - t0
            cpu, sw = cpu_seconds(pid) - cpu0, switches(pid) - sw0
            msgs = log_msgs(log)
            print(json.dumps({
                "measured_s": round(elapsed, 1),
                "windows_opened": msgs.count("Успешное подключение к облаку"),
                "windows_closed": msgs.count("Отключение от MQTT брокера"),
                "threads_peak": peak,
                "threads_now": threads(pid),
                "cpu_s": round(cpu, 3),
                "cpu_percent_of_a_core": round(100.0 * cpu / elapsed, 3),
                "wakeups_per_s": round(sw / elapsed, 2),
            }))
            return 0
        finally:
            agent.send_signal(signal.SIGTERM)
            agent.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(main())
