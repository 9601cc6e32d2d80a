"""Shared fixtures: the built programs, a private sandbox for their real paths, fake systemctl."""

import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "standin"))
from loopback_ports import unclaimed_ports  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
BUILD = pathlib.Path(os.environ.get("QOR_BUILD_DIR", HERE.parent.parent / "build"))

FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >> "$FAKE_SYSTEMCTL_LOG"
exit "${FAKE_SYSTEMCTL_RC:-0}"
"""


def free_ports(n: int):
    """n distinct loopback TCP ports for programs a test starts later (see tests/standin/loopback_ports.py)."""
    return unclaimed_ports(n)


class Sandbox:
    """A work dir whose etc-upper, varlog and opt stand for /etc, /var/log and /opt."""

    def __init__(self, root: pathlib.Path):
        self.root = root
        self.bin = root / "fakebin"
        self.bin.mkdir(parents=True)
        (self.bin / "systemctl").write_text(FAKE_SYSTEMCTL)
        (self.bin / "systemctl").chmod(0o755)
        self.systemctl_log = root / "systemctl.log"
        self.cwd = root / "cwd"
        self.cwd.mkdir()
        # The agent's two gRPC servers get ports of this sandbox's own: tests run side by side.
        app_port, updater_port = free_ports(2)
        self.ports = {"QORA_PORT": app_port, "QORU_PORT": updater_port}

    @property
    def app_port(self) -> int:
        return self.ports["QORA_PORT"]

    @app_port.setter
    def app_port(self, port: int):
        self.ports["QORA_PORT"] = port

    def etc(self, rel: str) -> pathlib.Path:
        return self.root / "etc-upper" / rel

    def varlog(self, rel: str) -> pathlib.Path:
        return self.root / "varlog" / rel

    def env(self, extra=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QORA_", "QOR_", "QORU_"))}
        env.pop("CONFIG_FILE", None)
        env["PATH"] = f"{self.bin}:{env.get('PATH', '/usr/bin:/bin')}"
        env["FAKE_SYSTEMCTL_LOG"] = str(self.systemctl_log)
        env["QORA_SENTRY_DSN"] = ""
        env.update({k: str(v) for k, v in self.ports.items()})
        env.update(extra or {})
        return env

    def command(self, argv, prefix=()):
        return ["unshare", "-m", "--propagation", "private", str(HERE / "sandbox.sh"), str(self.root),
                *prefix, *argv]

    def run(self, argv, env=None, timeout=60, prefix=()):
        return subprocess.run(self.command(argv, prefix), env=self.env(env), cwd=self.cwd,
                              capture_output=True, text=True, timeout=timeout)

    def start(self, argv, env=None, prefix=()):
        return subprocess.Popen(self.command(argv, prefix), env=self.env(env), cwd=self.cwd,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def systemctl_calls(self):
        if not self.systemctl_log.exists():
            return []
        return self.systemctl_log.read_text().splitlines()


def descendants(pid: int):
    """Pids of every process below pid (through /proc), nearest first."""
    children = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(entry.name))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(0), []):
            out.append(child)
            todo.append(child)
    return out


def exe_of(pid: int) -> str:
    try:
        return os.path.realpath(f"/proc/{pid}/exe")
    except OSError:
        return ""


def log_lines(path: pathlib.Path):
    """The log's entries. The agent may be writing one right now: a line without its line feed
    yet is left for the next read."""
    if not path.exists():
        return []
    text = path.read_text()
    complete = text[:text.rfind("\n") + 1]
    return [json.loads(line) for line in complete.splitlines() if line.strip()]


def wait_for_log(path: pathlib.Path, msg: str, timeout=20.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        for entry in log_lines(path):
            if entry.get("msg") == msg:
                return entry
        time.sleep(0.05)
    raise AssertionError(f"log line {msg!r} not seen in {path}: {log_lines(path)}")


@pytest.fixture
def sandbox(tmp_path):
    return Sandbox(tmp_path)


@pytest.fixture
def agent_bin():
    path = BUILD / "bin" / "qor-agent"
    assert path.exists(), f"{path} is not built"
    return str(path)
