"""A business application (Python grpcio) through the real agent and the stand-in platform: its
registration and verification at the platform, the presence notices that list it, configuration
imports from the platform reaching its task streams and its verdict going back to the platform's
task, re-delivery of a postponed task and its verdict across a restart of the agent, and the departure
notice at the agent's stop.

The agent keeps its production timings (up to 30 s before registering, up to 10 s before
connecting); the platform's windows last 30 s with 2 s pauses, so the second window comes soon.
"""

import json
import queue
import threading
import time

import grpc
import pytest
from google.protobuf.empty_pb2 import Empty

from test_app_server import pb  # noqa: F401
from test_registration import SLOW, agent, agent_facts, platform, sent, verified_and_announced  # noqa: F401

INCOMING = 8  # the window's subscriptions
WINDOW = 30  # seconds, as the platform fixture schedules them
APP_SECRET = "kassa-secret-1"


def status(task, state, **extra):
    return dict({"type": "status_update", "task": task, "status": state}, **extra)


def statuses(platform, auid, op="config_import"):
    topic = f"external/svc:plt.config/agent:{auid}/{op}"
    return [json.loads(m["payload"]) for m in platform.messages() if m["topic"] == topic]


def wait_statuses(platform, auid, n, timeout=15):
    assert platform.wait_for(lambda: len(statuses(platform, auid)) >= n, timeout=timeout), statuses(platform, auid)
    return statuses(platform, auid)


def wait_log(agent, platform, pred, n=1, timeout=15):
    ok = platform.wait_for(lambda: sum(1 for m in agent.msgs() if pred(m)) >= n, timeout=timeout)
    assert ok, agent.msgs()[-40:]


def window(agent, platform, agent_id, need=10.0):
    """Returns once the current window has at least `need` seconds left (waiting for the next one
    otherwise): what goes to or comes from the platform in a pause is lost. A window starts with
    the agent's own presence notice, which lists the agent first."""
    def starts():
        return [m["time"] for m in sent(platform, "connection_init")
                if m["body"]["params"]["applications"][0]["appuid"] == agent_id]
    seen = len(starts())
    if seen and time.time() - starts()[-1] < WINDOW - need:
        return
    assert platform.wait_for(lambda: len(starts()) > seen, timeout=SLOW), agent.msgs()[-40:]
    assert platform.wait_for(lambda: len(agent_facts(platform).get("subscriptions", {})) == INCOMING, timeout=10)


class TaskStream:
    """One open TaskRequests call: what the agent writes lands in a queue, answers go out in order."""

    def __init__(self, pb, ch, token):
        self.msgs, svcs = pb
        self.out, self.got = queue.Queue(), queue.Queue()
        self.call = svcs.TaskServiceStub(ch).TaskRequests(iter(self.out.get, None),
                                                            metadata=[("session-id", token)])
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for req in self.call:
                self.got.put(req)
        except grpc.RpcError:
            pass

    def next(self, timeout=15):
        return self.got.get(timeout=timeout)

    def answer(self, task_id, state, error=None):
        st = self.msgs.TaskStatus(status=state)
        if error is not None:
            st.error.CopyFrom(self.msgs.Error(code=7, message=error, module="printer"))
        self.out.put(self.msgs.TaskResponse(task_id=task_id, task_status=st))

    def close(self):
        self.out.put(None)
        self.call.cancel()


class App:
    """A business application: one channel per session, as separate processes would have."""

    def __init__(self, pb, port, name="kassa", version="2.1"):
        self.pb, self.port, self.name, self.version = pb, port, name, version
        self.channels = []

    def session(self, version=None):
        msgs, svcs = self.pb
        ch = grpc.insecure_channel(f"127.0.0.1:{self.port}")
        grpc.channel_ready_future(ch).result(timeout=10)
        self.channels.append(ch)
        info = msgs.SoftwareInfo(software_uid=self.name, software_version=version or self.version, software_vendor="ООО Касса")
        token = svcs.SessionServiceStub(ch).Connect(info, timeout=10).id
        return ch, token

    def auth(self, ch):
        return self.pb[1].AuthorizationServiceStub(ch)

    def close(self):
        for ch in self.channels:
            ch.close()


@pytest.fixture
def app(agent, pb):  # noqa: F811
    a = App(pb, agent.box.app_port)
    yield a
    a.close()


def opened_streams(agent):
    return sum(1 for m in agent.msgs() if m.startswith("TaskRequests: клиент ") and m.endswith(" подключился"))


def register_and_verify(agent, platform, app):  # noqa: F811
    """Brings the agent to its first window, then the application through Connect, Register, Verify
    and Authenticate. Returns (AUID, the agent's id, the application's platform id, instance id,
    the first session's channel and token)."""
    msgs, _ = app.pb
    auid, agent_id = verified_and_announced(agent, platform)
    ch, token = app.session()
    md = [("session-id", token)]

    instance = app.auth(ch).Register(msgs.RegistrationRequest(), metadata=md, timeout=15).software_instance_id
    assert instance and not instance.startswith("temp_")
    (reg,) = [m for m in sent(platform, "register_app")
              if m["body"]["params"]["applications"][0]["temporary_id"] == "temp_" + instance]
    assert reg["body"] == {"params": {"applications": [
        {"temporary_id": "temp_" + instance, "name": "kassa", "vendor": "ВЕСК", "version": "2.1"}]}}
    app_id = platform.control("GET", "/control/answers")["app_ids"]["temp_" + instance]
    assert app_id.startswith("app_") and app_id != agent_id

    v = app.auth(ch).Verify(msgs.VerificationRequest(token=APP_SECRET), metadata=md, timeout=15)
    assert v.verified and not v.HasField("error")
    assert [m["body"] for m in sent(platform, "verify_app") if m["body"]["params"]["applications"][0]["id"] == app_id] \
        == [{"params": {"applications": [{"id": app_id, "secret": APP_SECRET}]}}]
    assert platform.control("GET", "/control/answers")["verified"][auid] == app_id
    assert APP_SECRET not in agent.log.read_text()

    a = app.auth(ch).Authenticate(msgs.AuthenticationRequest(software_instance_id=instance), metadata=md, timeout=15)
    assert a.verified and a.software_instance_id == instance
    return auid, agent_id, app_id, instance, ch, token


def announced(platform, op):
    return [[a["appuid"] for a in m["body"]["params"]["applications"]] for m in sent(platform, op)]


def test_registered_app_is_announced_takes_an_import_on_two_streams_and_leaves_with_the_agent(agent, platform, app):
    msgs, _ = app.pb
    auid, agent_id, app_id, instance, ch, token = register_and_verify(agent, platform, app)

    # Verify and Authenticate each announce the application alone at once; the next window's
    # notice lists the agent first, then the verified application with an open session.
    assert platform.wait_for(lambda: announced(platform, "connection_init").count([app_id]) >= 2, timeout=10), \
        announced(platform, "connection_init")
    assert platform.wait_for(lambda: [agent_id, app_id] in announced(platform, "connection_init"), timeout=SLOW), \
        announced(platform, "connection_init")
    (both,) = [m["body"] for m in sent(platform, "connection_init")
               if [a["appuid"] for a in m["body"]["params"]["applications"]] == [agent_id, app_id]][:1]
    entry = both["params"]["applications"][1]
    assert (entry["name"], entry["vendor"], entry["version"]) == ("kassa", "ВЕСК", "2.1")
    window(agent, platform, agent_id, need=15)

    # Two open streams of the application (two sessions, as two processes would hold); the second
    # comes from an updated build, whose version the stored application and the notice take on.
    ch2, token2 = app.session(version="2.2")
    a2 = app.auth(ch2).Authenticate(msgs.AuthenticationRequest(software_instance_id=instance),
                                    metadata=[("session-id", token2)], timeout=15)
    assert a2.verified
    notices = lambda: [m["body"]["params"]["applications"] for m in sent(platform, "connection_init")]  # noqa: E731
    assert platform.wait_for(lambda: [a["version"] for a in notices()[-1]] == ["2.2"], timeout=10), notices()
    first, second = TaskStream(app.pb, ch, token), TaskStream(app.pb, ch2, token2)
    wait_log(agent, platform, lambda m: m.startswith("TaskRequests: клиент ") and m.endswith(" подключился"), 2)

    into = f"external/agent:{auid}/svc:plt.config/config_import"
    platform.publish(into, json.dumps({"type": "config_import", "task": "I-1", "appuid": app_id,
                                       "params": {"configuration": {"printer": "on", "limit": 1.5}}}))
    got = [first.next(), second.next()]
    assert got[0].task_id == got[1].task_id and len(got[0].task_id) == 36
    for req in got:
        assert req.task_type == msgs.CONFIGURATION_IMPORT
        assert json.loads(req.configuration.configuration) == {"configuration": {"printer": "on", "limit": 1.5}}
    task = got[0].task_id

    # The platform's own task id is accepted and relayed; queued for the streams is not done yet.
    assert wait_statuses(platform, auid, 2) == [status("I-1", "accepted"), status("I-1", "executing")]
    # The application's answers reach the platform under its task id; the ERROR is the verdict,
    # with the application's own text.
    first.answer(task, msgs.PROCESSING)
    first.answer(task, msgs.ERROR, "Принтер не отвечает")
    assert wait_statuses(platform, auid, 4)[2:] == [status("I-1", "executing"),
                                                    status("I-1", "error", error="Принтер не отвечает")]
    # Nothing more for it: a later answer on the other stream, then on the first, is logged and
    # dropped; the first's DONE still removes the stored task.
    dropped = f'Ответ DONE на задание {task} не передан в облако: итоговый статус "error" уже отправлен'
    second.answer(task, msgs.DONE)
    wait_log(agent, platform, lambda m: m == dropped)
    first.answer(task, msgs.DONE)
    wait_log(agent, platform, lambda m: m == dropped, 2)
    wait_log(agent, platform, lambda m: m == "Задание успешно удалено")
    second.answer(task, msgs.DONE)
    wait_log(agent, platform, lambda m: m == f"Задание {task} не найдено")
    # A status those answers sent would be on its way to the platform still: a later task's verdict
    # travels the same way after it, so once that one is in, nothing more of I-1 can come.
    window(agent, platform, agent_id)
    platform.publish(into, json.dumps({"type": "config_import", "task": "I-4", "appuid": app_id,
                                       "params": {"configuration": {"printer": "off"}}}))
    follow = [first.next(), second.next()]
    assert follow[0].task_id == follow[1].task_id != task
    first.answer(follow[0].task_id, msgs.DONE)
    got = wait_statuses(platform, auid, 7)
    assert got[4:] == [status("I-4", "accepted"), status("I-4", "executing"), status("I-4", "done")], got

    # An import nobody can take: the application without streams, an application nobody knows. The
    # one stream left open belongs to a session bound to no application: it matches neither.
    first.close()
    second.close()
    wait_log(agent, platform, lambda m: m.startswith("TaskRequests: клиент ") and m.endswith(" отключился"), 2)
    stray = TaskStream(app.pb, *app.session())
    wait_log(agent, platform, lambda m: m.startswith("TaskRequests: клиент ") and m.endswith(" подключился"), 3)
    window(agent, platform, agent_id)
    for task_id, appuid, missing in (("I-2", app_id, instance), ("I-3", "app_00000000deadbeef", "app_00000000deadbeef")):
        before = len(statuses(platform, auid))
        platform.publish(into, json.dumps({"type": "config_import", "task": task_id, "appuid": appuid,
                                           "params": {"configuration": {"x": 1}}}))
        tail = wait_statuses(platform, auid, before + 3)[before:]
        assert tail == [status(task_id, "accepted"), status(task_id, "executing"),
                        status(task_id, "error", error=f"клиент {missing} не найден")], tail
    assert stray.got.empty()
    stray.close()

    # The stop announces the agent and the application (its sessions are still open).
    window(agent, platform, agent_id, need=5)
    agent.stop()
    (stop,) = [m["body"]["params"]["applications"] for m in sent(platform, "connection_stop")]
    assert [(a["appuid"], a["version"]) for a in stop] == [(agent_id, "0.2.2.0"), (app_id, "2.2")], stop


def test_postponed_task_is_fetched_again_by_its_own_session_only_and_done_after_a_restart(agent, platform, app):
    msgs, svcs = app.pb
    auid, agent_id, app_id, instance, ch, token = register_and_verify(agent, platform, app)
    md = [("session-id", token)]
    tasks = svcs.TaskServiceStub(ch)
    window(agent, platform, agent_id, need=15)

    stream = TaskStream(app.pb, ch, token)
    wait_log(agent, platform, lambda m: m.startswith("TaskRequests: клиент ") and m.endswith(" подключился"))
    platform.publish(f"external/agent:{auid}/svc:plt.config/config_import",
                     json.dumps({"type": "config_import", "task": "P-1", "appuid": app_id,
                                 "params": {"configuration": {"drawer": 2}}}))
    task = stream.next().task_id
    assert wait_statuses(platform, auid, 2) == [status("P-1", "accepted"), status("P-1", "executing")]
    # Postponed: stored as pending, nothing for the platform.
    stream.answer(task, msgs.PENDING)
    wait_log(agent, platform, lambda m: m.startswith("Получен TaskResponse от ") and "PENDING" in m)
    stream.close()
    wait_log(agent, platform, lambda m: m.startswith("TaskRequests: клиент ") and m.endswith(" отключился"))

    # Its own session without a stream: nothing to deliver to, so the task stays pending (asked
    # until the pending record is written).
    def kept():
        try:
            tasks.PendingTaskRequest(Empty(), metadata=md, timeout=10)
            return True
        except grpc.RpcError as e:
            assert e.code() == grpc.StatusCode.NOT_FOUND, e
            return False
    assert platform.wait_for(kept, timeout=10)
    wait_log(agent, platform, lambda m: m.startswith("сессия ") and m.endswith(" не активна"))
    # Another session (bound to no application) is not handed the task.
    ch_other, token_other = app.session()
    with pytest.raises(grpc.RpcError) as e:
        svcs.TaskServiceStub(ch_other).PendingTaskRequest(Empty(), metadata=[("session-id", token_other)], timeout=10)
    assert (e.value.code(), e.value.details()) == (grpc.StatusCode.NOT_FOUND, "отложенные задания отсутствуют")

    # The agent restarts: the stored task, its place in the queue and the session outlive it.
    def starts():
        return [m for m in sent(platform, "connection_init")
                if m["body"]["params"]["applications"][0]["appuid"] == agent_id]
    before = len(starts())
    agent.stop()
    agent.start()
    assert platform.wait_for(lambda: len(starts()) > before, timeout=SLOW), agent.msgs()[-40:]
    ch = grpc.insecure_channel(f"127.0.0.1:{app.port}")
    grpc.channel_ready_future(ch).result(timeout=10)
    app.channels.append(ch)
    tasks = svcs.TaskServiceStub(ch)

    # A new stream of the same session fetches it, configuration text included.
    opened = opened_streams(agent)
    again = TaskStream(app.pb, ch, token)
    wait_log(agent, platform, lambda m: m.startswith("TaskRequests: клиент ") and m.endswith(" подключился"),
             opened + 1)
    tasks.PendingTaskRequest(Empty(), metadata=md, timeout=10)
    req = again.next()
    assert req.task_id == task and req.task_type == msgs.CONFIGURATION_IMPORT
    assert json.loads(req.configuration.configuration) == {"configuration": {"drawer": 2}}
    # Used up by the delivery.
    with pytest.raises(grpc.RpcError) as e:
        tasks.PendingTaskRequest(Empty(), metadata=md, timeout=10)
    assert e.value.code() == grpc.StatusCode.NOT_FOUND

    window(agent, platform, agent_id, need=5)
    # Its DONE is the platform's "done" for its own task, routed from what the task kept.
    again.answer(task, msgs.DONE)
    assert platform.wait_for(lambda: status("P-1", "done") in statuses(platform, auid), timeout=10), \
        statuses(platform, auid)
    assert statuses(platform, auid) == [status("P-1", "accepted"), status("P-1", "executing"),
                                        status("P-1", "done")]
    again.close()

    # Disconnect of the verified application announces its departure alone.
    window(agent, platform, agent_id, need=5)
    svcs.SessionServiceStub(ch).Disconnect(Empty(), metadata=md, timeout=10)
    assert platform.wait_for(lambda: [app_id] in announced(platform, "connection_stop"), timeout=10), \
        announced(platform, "connection_stop")


def test_a_broken_verification_answer_ends_the_applications_wait_at_once(agent, platform, app):
    msgs, _ = app.pb
    auid, _ = verified_and_announced(agent, platform)
    ch, token = app.session()
    md = [("session-id", token)]
    app.auth(ch).Register(msgs.RegistrationRequest(), metadata=md, timeout=15)
    # The platform's own answer never comes; what comes instead is a page of its gateway.
    platform.control("POST", "/control/answers", {"verify_app": "silent"})
    before = len(sent(platform, "verify_app"))
    call = app.auth(ch).Verify.future(msgs.VerificationRequest(token=APP_SECRET), metadata=md, timeout=60)
    assert platform.wait_for(lambda: len(sent(platform, "verify_app")) > before, timeout=15)
    started = time.monotonic()
    platform.publish(f"external/agent:{auid}/svc:plt.management/verify_app", "<html>502 Bad Gateway</html>")
    v = call.result(timeout=30)
    assert time.monotonic() - started < 5
    assert not v.verified
    assert platform.wait_for(
        lambda: [m for m in agent.msgs() if m.startswith("Ошибка десериализации для ****/verify_app")], timeout=5)
    assert not [m for m in agent.msgs() if "не является JSON" in m]
