"""Self-check of the stand-in through its pytest launcher, with a client that behaves like the agent:
registration over verified HTTPS, a persistent TLS session with a last will, a command from the
platform, a monitoring document, and a broker restart that loses the session.

Run: /usr/bin/python3 -m pytest -q tests/standin
"""

import json
import ssl
import threading
import urllib.request

import paho.mqtt.client as mqtt
import pytest

from launcher import Standin


@pytest.fixture
def platform(tmp_path):
    with Standin(tmp_path / "platform", schedule=(4, 2, 6)) as p:
        yield p


def post(platform, path, record):
    ctx = ssl.create_default_context(cafile=platform.ca_file)   # peer and host name checked
    req = urllib.request.Request(platform.reg_url + path, data=json.dumps(record).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, context=ctx, timeout=10) as resp:
        return json.loads(resp.read())


class Agent:
    """A paho client with the agent's identity and a record of its CONNACKs."""

    def __init__(self, platform, auid, token):
        self.connacks = []
        self.inbox = []
        self.connected = threading.Event()
        self.client = mqtt.Client(client_id=f"agent:{auid}:s1", clean_session=False)
        self.client.username_pw_set(f"agent:{auid}", token)
        self.client.tls_set_context(ssl.create_default_context(cafile=platform.ca_file))
        self.client.will_set(f"external/svc:plt.update/agent:{auid}/connection_break", b"", qos=2)
        self.client.reconnect_delay_set(0.1, 0.5)
        self.client.on_connect = self.on_connect
        self.client.on_disconnect = lambda *a: self.connected.clear()
        self.client.on_message = lambda c, u, m: self.inbox.append((m.topic, m.payload))
        self.client.connect_async("127.0.0.1", platform.mqtt_port, keepalive=30)

    def on_connect(self, client, userdata, flags, rc):
        self.connacks.append((rc, flags.get("session present")))
        if rc == 0:
            self.connected.set()


def test_agent_like_client_round_trip(platform):
    creds = post(platform, "/api/v1/registration",
                 {"auid": "temp_x1y2z3w4", "secret": "s", "version": "0.2.2.0", "agent_session_id": "s1"})
    assert (creds["connection_ttl"], creds["next_connection"], creds["next_timeout_update"]) == (4, 2, 6)
    assert creds["mqtt_url"] == f"mqtts://127.0.0.1:{platform.mqtt_port}"
    assert platform.requests("/api/v1/registration")[0]["body"].startswith('{"auid": "temp_x1y2z3w4"')

    auid = creds["auid"]
    agent = Agent(platform, auid, creds["token"])
    agent.client.loop_start()
    try:
        assert agent.connected.wait(10)
        command = f"external/agent:{auid}/svc:plt.config/config_export"
        agent.client.subscribe(command, qos=0)
        assert platform.wait_for(lambda: command in platform.clients()["clients"]
                                 .get(f"agent:{auid}:s1", {}).get("subscriptions", {}), 10)
        platform.publish(command, '{"id": 7}')
        assert platform.wait_for(lambda: agent.inbox, 10) == [(command, b'{"id": 7}')]

        stats = f"external/svc:qor.stats/agent:{auid}/static"
        agent.client.publish(stats, b'{"k": 1}', qos=0).wait_for_publish(5)
        got = platform.wait_for(lambda: platform.messages("/static"), 10)
        assert [(m["topic"], m["payload"], m["qos"]) for m in got] == [(stats, '{"k": 1}', 0)]

        # The restarted broker has no session: the client's CONNACK says so.
        platform.broker("restart")
        assert platform.wait_for(lambda: len(agent.connacks) >= 2 and agent.connected.is_set(), 10)
        assert agent.connacks == [(0, 0), (0, 0)]
        facts = platform.clients()["clients"][f"agent:{auid}:s1"]
        assert facts["will"]["topic"].endswith("/connection_break")
        assert facts["connects"] == 2 and facts["subscriptions"] == {}
    finally:
        agent.client.disconnect()
        agent.client.loop_stop()
    # An orderly disconnect publishes no last will.
    assert platform.wait_for(lambda: platform.clients()["clients"][f"agent:{auid}:s1"]["last_end"]
                             == "disconnect", 5)
    assert not platform.messages("/connection_break")


def test_refused_and_start_failures(tmp_path):
    with Standin(tmp_path / "p", registration=False) as platform:
        assert platform.reg_url is None
        token = platform.control("POST", "/control/token", {"auid": "a1", "exp_in": -1})["token"]
        agent = Agent(platform, "a1", token)
        agent.client.loop_start()
        try:
            assert platform.wait_for(lambda: agent.connacks, 10)[0] == (5, 0)
        finally:
            agent.client.disconnect()
            agent.client.loop_stop()
        with pytest.raises(RuntimeError, match="400"):
            platform.control("POST", "/control/registration", {"mode": "500"})


def test_application_messages_are_answered_as_the_platform_would(platform):
    creds = post(platform, "/api/v1/registration",
                 {"auid": "temp_a1b2c3d4", "secret": "s", "version": "0.2.2.0", "agent_session_id": "s1"})
    auid = creds["auid"]
    agent = Agent(platform, auid, creds["token"])
    agent.client.loop_start()
    try:
        assert agent.connected.wait(10)
        agent.client.subscribe(f"external/agent:{auid}/#", qos=0)
        assert platform.wait_for(lambda: platform.clients()["clients"].get(f"agent:{auid}:s1", {})
                                 .get("subscriptions"), 10)

        def ask(op, svc, body, timeout=10):
            agent.inbox.clear()
            agent.client.publish(f"external/svc:{svc}/agent:{auid}/{op}", json.dumps(body), qos=2)
            return platform.wait_for(lambda: agent.inbox, timeout)

        reg = {"params": {"applications": [{"temporary_id": "temp_1", "name": "DI Rover", "vendor": "ВЕСК",
                                            "version": "1"}]}}
        (topic, payload), = ask("register_app", "plt.management", reg)
        assert topic == f"external/agent:{auid}/svc:plt.management/register_app"
        pid = json.loads(payload)["result"][0]["id"]
        assert json.loads(payload) == {"result": [{"temporary_id": "temp_1", "id": pid}]}
        # Asked again, the same temporary id keeps its permanent one.
        assert json.loads(ask("register_app", "plt.management", reg)[0][1])["result"][0]["id"] == pid

        verify = {"params": {"applications": [{"id": pid, "secret": auid}]}}
        assert json.loads(ask("verify_app", "plt.management", verify)[0][1]) == {"result": [{"application": pid}]}
        platform.control("POST", "/control/answers", {"verify_app": "error", "error": "нет"})
        assert json.loads(ask("verify_app", "plt.management", verify)[0][1]) == \
            {"result": [{"application": pid, "error": "нет"}]}

        init = {"params": {"applications": [{"appuid": pid}, {"appuid": "u2"}], "agent": {"version": "1"},
                           "device": {"timezone": "+03:00"}}, "external_id": "e-1"}
        assert json.loads(ask("connection_stop", "plt.update", init)[0][1]) == \
            {"result": [{"appuid": pid}, {"appuid": "u2"}], "external_id": "e-1"}
        state = platform.control("POST", "/control/answers", {"connection": "silent"})
        assert state["app_ids"] == {"temp_1": pid} and state["verified"] == {auid: pid}
        assert ask("connection_init", "plt.update", init, timeout=2) is None
        # Every agent message is still recorded.
        assert len(platform.messages("/verify_app")) == 2
        with pytest.raises(RuntimeError, match="400"):
            platform.control("POST", "/control/answers", {"connection": "error"})
    finally:
        agent.client.disconnect()
        agent.client.loop_stop()
