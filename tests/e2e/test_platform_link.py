"""The agent against the stand-in platform: registration, credentials, windows and the broker link.

The binary runs with its production timings (random waits of up to 30 s before registering and up
to 10 s before connecting), so each test allows for them.
"""

import json
import os
import signal
import sys
import pathlib
import time

import pytest

from conftest import Sandbox, log_lines

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "standin"))
from launcher import Standin  # noqa: E402

INCOMING = [
    "svc:plt.config/config_import",
    "svc:plt.config/config_export",
    "svc:plt.config/config_template_export",
    "svc:plt.management/register_app",
    "svc:plt.management/verify_app",
    "svc:plt.update/connection_init",
    "svc:plt.update/connection_stop",
    "svc:plt.update/v1/push_update",
]
# Registration jitter (30 s) + refresh jitter (30 s) + connect jitter (10 s), and room for a
# loaded machine.
SLOW = 120.0


@pytest.fixture
def platform(tmp_path):
    with Standin(tmp_path / "platform") as p:
        p.control("POST", "/control/registration",
                  {"schedule": {"connection_ttl": 0, "next_connection": 0, "next_timeout_update": 600}})
        yield p


class Agent:
    def __init__(self, box: Sandbox, agent_bin: str, platform: Standin, log: pathlib.Path):
        self.box, self.log, self.platform = box, log, platform
        self.env = {
            "QOR_REG_HOST": platform.reg_url,
            "QOR_MQTT_HOST": platform.mqtt_host,
            "QOR_MQTT_PORT": str(platform.mqtt_port),
            "SSL_CERT_FILE": platform.ca_file,
            "QORA_LOG_FILE": str(log),
            "QORA_LOG_LEVEL": "debug",
        }
        self.bin = agent_bin
        self.proc = None

    def start(self):
        self.proc = self.box.start([self.bin], env=self.env)
        return self

    def stop(self):
        proc, self.proc = self.proc, None
        if proc and proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
            try:
                rc = proc.wait(timeout=30)
            finally:
                if proc.poll() is None:  # a hung stop leaves no agent behind
                    proc.kill()
                    proc.wait()
            assert rc == 0

    def msgs(self):
        return [e.get("msg", "") for e in log_lines(self.log)]

    def count(self, prefix):
        return sum(1 for m in self.msgs() if m.startswith(prefix))

    def wait_log(self, prefix, n=1, timeout=SLOW):
        ok = self.platform.wait_for(lambda: self.count(prefix) >= n, timeout=timeout)
        assert ok, f"{prefix!r} x{n} not in the log: {self.msgs()[-40:]}"


@pytest.fixture
def agent(tmp_path, agent_bin, platform):
    a = Agent(Sandbox(tmp_path / "box"), agent_bin, platform, tmp_path / "agent.log")
    yield a
    a.stop()


def registrations(platform):
    return platform.requests("/api/v1/registration")


def agent_client(platform):
    """The agent's entry in the broker's facts (the one logged in as an agent)."""
    for cid, facts in platform.clients().get("clients", {}).items():
        if (facts.get("username") or "").startswith("agent:"):
            return cid, facts
    return None, None


def subscribed_all(platform, auid):
    _, facts = agent_client(platform)
    if not facts:
        return False
    subs = facts.get("subscriptions", {})
    return all(f"external/agent:{auid}/{t}" in subs for t in INCOMING)


def test_fresh_device_registers_stores_credentials_and_opens_a_window(agent, platform):
    agent.start()
    agent.wait_log("Успешное подключение к облаку")
    reqs = registrations(platform)
    assert len(reqs) == 1
    body = json.loads(reqs[0]["body"])
    assert list(body) == ["auid", "secret", "version", "agent_session_id"]
    assert body["auid"].startswith("temp_") and len(body["auid"]) == len("temp_") + 8
    assert body["version"] == "0.2.2.0"
    assert len(body["secret"]) == 22 and len(body["agent_session_id"]) == 8

    # The secret and the token never reach the log in the clear.
    text = agent.log.read_text()
    assert body["secret"] not in text

    cid, facts = agent_client(platform)
    auid = facts["username"].split(":", 1)[1]
    assert platform.wait_for(lambda: subscribed_all(platform, auid), timeout=15), agent_client(platform)
    assert facts["clean_session"] is False
    # Logged once the window's work is set up, a moment after the connection.
    agent.wait_log("Работа с очередью запущена", timeout=15)
    assert agent.count("Работа с очередью запущена") == 1

    # An orderly stop disconnects cleanly: the broker publishes no connection break.
    agent.stop()
    time.sleep(1)
    assert not [m for m in platform.messages() if m["topic"].endswith("connection_break")]


def test_stored_credentials_send_no_registration(agent, platform):
    agent.start()
    agent.wait_log("Успешное подключение к облаку")
    agent.stop()
    assert len(registrations(platform)) == 1
    platform.control("DELETE", "/control/requests")
    agent.start()
    agent.wait_log("Успешное подключение к облаку", n=2)
    assert registrations(platform) == []


def test_registration_after_five_unavailable_answers(agent, platform):
    platform.control("POST", "/control/registration", {"mode": "503", "count": 5, "paths": ["/api/v1/registration"]})
    agent.start()
    agent.wait_log("Успешное подключение к облаку")
    assert len(registrations(platform)) == 6


def test_token_close_to_expiry_is_refreshed_before_use(agent, platform):
    platform.control("POST", "/control/registration", {"token_ttl": 9})
    agent.start()
    assert platform.wait_for(lambda: platform.requests("/api/v1/refreshToken"), timeout=SLOW)
    platform.control("POST", "/control/registration", {"token_ttl": 3600})
    agent.wait_log("Успешное подключение к облаку")
    refresh = json.loads(platform.requests("/api/v1/refreshToken")[0]["body"])
    assert list(refresh) == ["auid", "secret", "agent_session_id"]


def test_broker_down_at_window_start_is_retried(agent, platform):
    platform.broker("stop")
    agent.start()
    agent.wait_log("Ошибка первоначального подключения к облаку: ")
    assert agent.count("Успешное подключение к облаку") == 0
    platform.broker("start")
    agent.wait_log("Успешное подключение к облаку", timeout=40)


def test_windows_close_and_reopen_after_the_pause(agent, platform):
    platform.control("POST", "/control/registration",
                     {"schedule": {"connection_ttl": 3, "next_connection": 2, "next_timeout_update": 2}})
    agent.start()
    agent.wait_log("Успешное подключение к облаку")
    agent.wait_log("Отключение от MQTT брокера", timeout=20)
    agent.wait_log("Пауза перед очередным подключением к MQTT: 2s", timeout=10)
    agent.wait_log("Успешное подключение к облаку", n=2, timeout=30)
    # Each window arms its end right after its connection is logged.
    agent.wait_log("Завершим работу MQTT клиента через connectionTTL = 3s", n=2, timeout=10)
    # The schedule is polled every "next_timeout_update" seconds.
    assert platform.wait_for(lambda: len(platform.requests("/api/v1/getTimeout")) >= 2, timeout=10)
    poll = json.loads(platform.requests("/api/v1/getTimeout")[0]["body"])
    assert list(poll) == ["auid"] and poll["auid"] == agent_client(platform)[1]["username"].split(":", 1)[1]


def test_broker_restart_during_a_window_brings_subscriptions_back(agent, platform):
    agent.start()
    agent.wait_log("Успешное подключение к облаку")
    _, facts = agent_client(platform)
    auid = facts["username"].split(":", 1)[1]
    assert platform.wait_for(lambda: subscribed_all(platform, auid), timeout=15)
    platform.broker("restart")  # the broker loses every session
    assert platform.wait_for(lambda: (agent_client(platform)[1] or {}).get("connected"), timeout=40)
    assert platform.wait_for(lambda: subscribed_all(platform, auid), timeout=20), agent_client(platform)
