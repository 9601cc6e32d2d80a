"""A burst of platform tasks against the real agent: every task is answered "done" (none is lost to a
full incoming queue), the agent's memory comes back down afterwards, and its broker link holds all
through (the keep-alive never lapses, the broker never drops it).

QOR_BURST_TASKS sets the number of tasks (5000; the sanitizer runs take fewer)."""

import json
import os
import pathlib
import re
import time

from test_platform_link import SLOW, agent, agent_client, platform  # noqa: F401
from test_platform_tasks import open_window

TASKS = int(os.environ.get("QOR_BURST_TASKS", "5000"))
# What the burst may leave behind in the agent once it is over.
RSS_SLACK_KIB = 16 * 1024


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def done_tasks(platform, topic):
    done = set()
    for m in platform.messages():
        if m["topic"] == topic:
            body = json.loads(m["payload"])
            if body.get("status") == "done":
                done.add(body["task"])
    return done


def test_a_burst_of_exports_is_answered_in_full_and_the_link_holds(agent, platform):
    # Debug lines for 5000 tasks would measure the log writer, not the link.
    agent.env["QORA_LOG_LEVEL"] = "info"
    auid = open_window(agent, platform)
    client_before, facts_before = agent_client(platform)
    pid = agent.proc.pid
    rss_before = rss_kib(pid)

    ids = [f"B-{i:05d}" for i in range(TASKS)]
    platform.control("POST", "/control/publish", {
        "topic": f"external/agent:{auid}/svc:plt.config/config_export", "qos": 0,
        "payloads": [json.dumps({"type": "config_export", "task": t, "appuid": "POS-1"}) for t in ids]})

    back = f"external/svc:plt.config/agent:{auid}/config_export"
    # A loaded machine answers the burst more slowly, not less: wait as long as answers keep
    # coming, and fail only when they stop short of the whole burst.
    answered, last_change = 0, time.monotonic()
    while answered < TASKS and time.monotonic() - last_change < SLOW:
        time.sleep(1)
        now = len(done_tasks(platform, back))
        if now != answered:
            answered, last_change = now, time.monotonic()
    assert answered >= TASKS, (answered, agent.msgs()[-20:])
    assert done_tasks(platform, back) == set(ids)

    msgs = agent.msgs()
    # Held back, never dropped; and the link never went down.
    assert not [m for m in msgs if "переполнена" in m]
    assert not [m for m in msgs if m.startswith("Связь с MQTT потеряна")], msgs[-20:]
    assert not [m for m in msgs if m.startswith("Ошибка отправки")], [m for m in msgs if "Ошибка" in m][:5]
    client_after, facts = agent_client(platform)
    assert client_after == client_before and facts["connected"]
    assert facts["connects"] == facts_before["connects"], facts
    broker_log = (pathlib.Path(platform.workdir) / "mosquitto.log").read_text(errors="replace")
    assert not re.search(r"Client agent:\S+ has exceeded timeout", broker_log)

    # Once the burst is over the memory it took is given back (within the slack); the pool's
    # idle workers retire after a while, so wait for it rather than sample once.
    assert platform.wait_for(lambda: rss_kib(pid) <= rss_before + RSS_SLACK_KIB, timeout=90, step=1), \
        (rss_before, rss_kib(pid))
