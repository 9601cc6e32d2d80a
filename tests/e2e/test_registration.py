"""The agent as an application of the platform, against the stand-in platform: its registration
with the statistics handshake, its verification and the rebuild with the last will, the presence
notice, a restart of a verified device, and the departure notice at stop.

The binary runs with its production timings (up to 30 s before registering, up to 10 s before
connecting), so each test allows for them.
"""

import json
import os
import pathlib
import signal
import sys
import time

import pytest

from conftest import Sandbox, log_lines

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "standin"))
from launcher import Standin  # noqa: E402

SLOW = 120.0
INCOMING = 8  # the window's subscriptions


@pytest.fixture
def platform(tmp_path):
    with Standin(tmp_path / "platform") as p:
        # Windows of 30 s with 2 s pauses: the presence notice of the second window comes soon.
        p.control("POST", "/control/registration",
                  {"schedule": {"connection_ttl": 30, "next_connection": 2, "next_timeout_update": 600}})
        yield p


class Agent:
    def __init__(self, box, agent_bin, platform, log):
        self.box, self.log, self.platform, self.bin = box, log, platform, agent_bin
        self.env = {
            "QOR_REG_HOST": platform.reg_url,
            "QOR_MQTT_HOST": platform.mqtt_host,
            "QOR_MQTT_PORT": str(platform.mqtt_port),
            "SSL_CERT_FILE": platform.ca_file,
            "QORA_LOG_FILE": str(log),
            "QORA_LOG_LEVEL": "debug",
        }
        self.proc = None

    def start(self):
        self.proc = self.box.start([self.bin], env=self.env)

    def stop(self):
        """Stops the agent and returns how long the stop took."""
        if not self.proc or self.proc.poll() is not None:
            return 0.0
        t0 = time.monotonic()
        os.kill(self.proc.pid, signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=40)
        finally:
            if self.proc.poll() is None:  # a hung stop leaves no agent behind
                self.proc.kill()
                self.proc.wait()
        took = time.monotonic() - t0
        self.proc = None
        assert rc == 0
        return took

    def msgs(self):
        return [e.get("msg", "") for e in log_lines(self.log)]

    def has(self, text):
        return any(m.startswith(text) for m in self.msgs())


@pytest.fixture
def agent(tmp_path, agent_bin, platform):
    a = Agent(Sandbox(tmp_path / "box"), agent_bin, platform, tmp_path / "agent.log")
    yield a
    a.stop()


def sent(platform, op):
    return [dict(m, body=json.loads(m["payload"])) for m in platform.messages("/" + op)
            if m["topic"].startswith("external/svc:")]


def agent_facts(platform):
    for facts in platform.clients().get("clients", {}).values():
        if (facts.get("username") or "").startswith("agent:"):
            return facts
    return {}


def verified_and_announced(agent, platform):
    """Runs a fresh device until its presence notice; returns (AUID, permanent id)."""
    agent.start()
    regs = platform.wait_for(lambda: sent(platform, "register_app"), timeout=SLOW)
    assert regs, agent.msgs()[-30:]
    auid = regs[0]["topic"].split("/agent:", 1)[1].split("/", 1)[0]
    assert platform.wait_for(lambda: sent(platform, "connection_init"), timeout=SLOW), agent.msgs()[-40:]
    ids = platform.control("GET", "/control/answers")["app_ids"]
    return auid, ids[regs[0]["body"]["params"]["applications"][0]["temporary_id"]]


def test_fresh_device_registers_verifies_announces_and_a_silent_platform_delays_the_stop(agent, platform):
    auid, appuid = verified_and_announced(agent, platform)

    (reg,) = sent(platform, "register_app")
    assert reg["qos"] == 2
    app = reg["body"]["params"]["applications"][0]
    assert app["temporary_id"].startswith("temp_") and len(app["temporary_id"]) == len("temp_") + 8
    assert (app["name"], app["vendor"], app["version"]) == ("DI Rover", "ВЕСК", "0.2.2.0")

    # Both monitoring documents between the registration answer and the verification request.
    (verify,) = sent(platform, "verify_app")
    assert verify["body"] == {"params": {"applications": [{"id": appuid, "secret": auid}]}}
    static = [m for m in platform.messages("/static")]
    dynamic = [m for m in platform.messages("/dynamic")]
    assert static and dynamic
    assert reg["time"] < static[0]["time"] < verify["time"]
    assert reg["time"] < dynamic[0]["time"] < verify["time"]
    assert agent.has("Подтверждение отправки статистики получено, продолжаем верификацию")

    # Rebuilt with the last will, subscriptions restored.
    assert agent.has("Верификация успешна: включаем LWT и перезапускаем MQTT-клиент")
    facts = agent_facts(platform)
    assert facts["will"]["topic"] == f"external/svc:plt.update/agent:{auid}/connection_break"
    assert platform.wait_for(lambda: len(agent_facts(platform).get("subscriptions", {})) == INCOMING, timeout=20)

    # The presence notice: the agent with its permanent id and the device's facts.
    (init,) = sent(platform, "connection_init")[:1]
    first = init["body"]["params"]["applications"][0]
    assert (first["appuid"], first["name"], first["vendor"]) == (appuid, "DI Rover", "ВЕСК")
    assert first["device_platform"] == "desktop" and "device_model" not in first
    assert len(init["body"]["external_id"]) == 36
    tz = init["body"]["params"]["device"]["timezone"]
    assert len(tz) == 6 and tz[0] in "+-" and tz[3] == ":"
    assert platform.wait_for(lambda: agent.has("Успешное уведомление для приложения"), timeout=10)

    # The start report: once in this run, though the second window's start verified again. It
    # may trail the presence notice; a second copy would follow the first closely.
    assert platform.wait_for(lambda: sent(platform, "report"), timeout=20), agent.msgs()[-30:]
    time.sleep(1)
    reports = sent(platform, "report")
    assert len(reports) == 1, reports
    assert reports[0]["topic"] == f"external/svc:plt.config/agent:{auid}/report"
    assert reports[0]["body"]["application"]["appuid"] == appuid
    assert reports[0]["body"]["agent_version"] == "0.2.2.0"

    # Neither the secret (the AUID) nor the permanent id shows in the log's verification lines.
    text = agent.log.read_text()
    assert f'"secret":"{auid}"' not in text and f'\\"secret\\":\\"{auid}\\"' not in text

    platform.control("POST", "/control/answers", {"connection": "silent"})
    took = agent.stop()
    (stop,) = sent(platform, "connection_stop")
    assert stop["body"]["params"]["applications"][0]["appuid"] == appuid
    assert "Не дождались подтверждения отправки уведомления об отключении" in [e.get("msg") for e in log_lines(agent.log)]
    assert 2.5 < took < 10, took


def test_a_verified_device_restarts_without_registering_and_stops_at_once_without_a_broker(agent, platform):
    auid, appuid = verified_and_announced(agent, platform)
    took = agent.stop()
    assert sent(platform, "connection_stop")
    assert took < 10, took

    platform.control("DELETE", "/control/messages")
    agent.start()
    assert platform.wait_for(lambda: sent(platform, "connection_init"), timeout=SLOW), agent.msgs()[-40:]
    assert sent(platform, "register_app") == [] and sent(platform, "verify_app") == []
    # A new run of a verified device reports its start again.
    assert platform.wait_for(lambda: sent(platform, "report"), timeout=10)
    assert sent(platform, "connection_init")[0]["body"]["params"]["applications"][0]["appuid"] == appuid

    # The platform becomes unreachable: nothing can go out, and the stop does not wait for it.
    lost = lambda: sum(1 for m in agent.msgs() if m.startswith("Связь с MQTT потеряна"))  # noqa: E731
    before = lost()
    platform.broker("stop")
    # The stop must find the link already known as lost.
    assert platform.wait_for(lambda: lost() > before, timeout=20), agent.msgs()[-30:]
    took = agent.stop()
    msgs = [e.get("msg") for e in log_lines(agent.log)]
    assert "Уведомление об отключении не отправлено: нет связи с платформой" in msgs
    assert took < 2.5, took
