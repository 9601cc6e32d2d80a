"""Platform tasks against the real agent: the stand-in publishes a task on the agent's topic and reads
back what the agent sends: "accepted", "executing" and "done" in order, byte for byte, or nothing at
all for a task it cannot read.

The agent keeps its production timings, so each test first waits for the window (up to SLOW)."""

import json

from test_platform_link import SLOW, agent, agent_client, platform, subscribed_all  # noqa: F401

ACCEPTED, EXECUTING = "accepted", "executing"


def status(task, state):
    return '{"type":"status_update","task":"%s","status":"%s"}' % (task, state)


def open_window(agent, platform):
    agent.start()
    agent.wait_log("Успешное подключение к облаку")
    auid = agent_client(platform)[1]["username"].split(":", 1)[1]
    # A fresh device verifies itself and then reconnects with its last will; a task published during
    # that reconnect never reaches it. The start report goes out once the reconnect is done.
    report = f"external/svc:plt.config/agent:{auid}/report"
    assert platform.wait_for(lambda: sent(platform, report), timeout=SLOW), agent.msgs()[-30:]
    assert platform.wait_for(lambda: subscribed_all(platform, auid), timeout=15), agent_client(platform)
    return auid


def sent(platform, topic):
    return [m["payload"] for m in platform.messages() if m["topic"] == topic]


def wait_sent(platform, topic, n, timeout=15):
    assert platform.wait_for(lambda: len(sent(platform, topic)) >= n, timeout=timeout), sent(platform, topic)
    return sent(platform, topic)


def test_tasks_answer_accepted_executing_done(agent, platform):
    auid = open_window(agent, platform)
    into = lambda op: f"external/agent:{auid}/svc:{op}"  # noqa: E731
    back = lambda svc, op: f"external/svc:{svc}/agent:{auid}/{op}"  # noqa: E731

    # Exports: the agent's settings document and its template, compact, as the last status's result.
    for op, task, top_key in (("config_export", "E-1", "settings"), ("config_template_export", "T-1", None)):
        platform.publish(into("plt.config/" + op), json.dumps({"type": op, "task": task, "appuid": "POS-1"}))
        got = wait_sent(platform, back("plt.config", op), 3)
        assert got[:2] == [status(task, ACCEPTED), status(task, EXECUTING)]
        prefix = '{"type":"status_update","task":"%s","status":"done","result":' % task
        assert got[2].startswith(prefix), got[2]
        result = json.loads(got[2])["result"]
        assert isinstance(result, dict) and result
        if top_key:
            assert top_key in result
        assert len(got) == 3

    # An update: acknowledged on "push_update" (not "v1/push_update") under its operation identifier.
    update = ('{"params": {"appuid":"POS-1","name":"pos","version":"1.0","update_package":'
              '{"version":"1.1","description":"fix","is_full":false,"meta":{"size":10}},"operation_id":"OP-1"},'
              '"external_id":"ext-1"}')
    platform.publish(into("plt.update/v1/push_update"), update)
    got = wait_sent(platform, back("plt.update", "push_update"), 3)
    assert got == [status("OP-1", ACCEPTED), status("OP-1", EXECUTING), status("OP-1", "done")]

    # An import for a business application is accepted and handed over; the agent's own settings stay.
    params = '{ "configuration" : {"a":1.50} }'
    platform.publish(into("plt.config/config_import"),
                     '{"type":"config_import","task":"I-1","appuid":"POS-1","params":%s}' % params)
    got = wait_sent(platform, back("plt.config", "config_import"), 1)
    assert got[0] == status("I-1", ACCEPTED)
    # Logged by size, never as text.
    assert '"a":1.50' not in agent.log.read_text()
    assert not [m for m in platform.messages() if m["topic"].startswith("external/svc:plt.update/")
                and m["topic"].endswith("/v1/push_update")]


def test_bad_tasks_get_no_answer(agent, platform):
    auid = open_window(agent, platform)
    into = lambda op: f"external/agent:{auid}/svc:{op}"  # noqa: E731
    bad = [
        ("plt.config/config_export", "not json"),
        ("plt.config/config_export", '{"type":"config_export"}'),
        ("plt.config/config_import", '{"type":"config_import","task":12}'),
        ("plt.config/config_template_export", '{"task":"X-1"}'),
        ("plt.update/v1/push_update", '{"external_id":"e"}'),
        ("plt.config/config_delete", '{"type":"config_delete","task":"X-2"}'),
    ]
    for op, payload in bad:
        platform.publish(into(op), payload)
    # Messages are handled in order: once this one is answered, all of the above were seen.
    platform.publish(into("plt.config/config_export"), '{"type":"config_export","task":"OK-1"}')
    wait_sent(platform, f"external/svc:plt.config/agent:{auid}/config_export", 3)

    # The handlers of the bad ones may still be running: each logs its error.
    agent.wait_log("Ошибка десериализации: в задании нет поля \"task\"", timeout=15)
    agent.wait_log("Ошибка десериализации: json: cannot unmarshal number into Go struct field TaskRequest.task",
                   timeout=15)
    agent.wait_log("Ошибка десериализации для ****/config_template_export: в задании нет поля \"type\"", timeout=15)
    agent.wait_log("Неверные данные обновления от сервера", timeout=15)
    # Text that is not JSON reaches its handler, which names it in its own line.
    agent.wait_log("Ошибка десериализации: invalid JSON in TaskRequest", timeout=15)
    assert not [m for m in agent.msgs() if "не является JSON" in m]
    # Task answers only: the agent's own registration, start report and presence go out meanwhile.
    ops = ("/config_export", "/config_import", "/config_template_export", "/config_delete", "/push_update")
    answers = [m for m in platform.messages() if m["topic"].endswith(ops)]
    assert answers and all('"task":"OK-1"' in m["payload"] for m in answers), answers


def test_import_without_the_way_back_to_the_platform_is_refused_and_saves_nothing(agent, platform):
    auid = open_window(agent, platform)
    own = json.loads(sent(platform, f"external/svc:plt.config/agent:{auid}/report")[0])["application"]["appuid"]
    into = f"external/agent:{auid}/svc:plt.config/config_import"
    back = f"external/svc:plt.config/agent:{auid}/config_import"
    platform.publish(f"external/agent:{auid}/svc:plt.config/config_export",
                     json.dumps({"type": "config_export", "task": "E-1", "appuid": own}))
    current = json.loads(wait_sent(platform, f"external/svc:plt.config/agent:{auid}/config_export", 3)[2])["result"]
    settings_file = agent.box.etc("qor/agent/config.yml")
    before = settings_file.read_bytes()

    refused = json.loads(json.dumps(current))
    del refused["settings"]["qor_mqtt_host"]
    refused["settings"]["qor_reg_host"] = {"value": None}
    refused["settings"]["log_depth_in_days"] = {"value": 7}
    platform.publish(into, json.dumps({"type": "config_import", "task": "I-1", "appuid": own, "params": refused}))
    got = [json.loads(m) for m in wait_sent(platform, back, 3)]
    assert got == [
        {"type": "status_update", "task": "I-1", "status": ACCEPTED},
        {"type": "status_update", "task": "I-1", "status": EXECUTING},
        {"type": "status_update", "task": "I-1", "status": "error",
         "error": "Не удалось обновить конфигурацию: не заданы параметры связи с платформой: "
                  "qor_mqtt_host, qor_reg_host"},
    ]
    assert settings_file.read_bytes() == before

    # The same document with the addresses in place is applied and saved.
    accepted = json.loads(json.dumps(current))
    accepted["settings"]["log_depth_in_days"] = {"value": 7}
    platform.publish(into, json.dumps({"type": "config_import", "task": "I-2", "appuid": own, "params": accepted}))
    got = wait_sent(platform, back, 6)[3:]
    assert got == [status("I-2", ACCEPTED), status("I-2", EXECUTING), status("I-2", "done")]
    assert "log_depth_in_days: 7" in settings_file.read_text()
