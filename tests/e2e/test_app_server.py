"""Business applications talking to the running agent over gRPC (Python grpcio clients)."""

import importlib
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest
from conftest import Sandbox, log_lines, wait_for_log

HERE = pathlib.Path(__file__).resolve().parent
PROTO_DIR = HERE.parent.parent / "agent" / "proto" / "software_agent"
LOG = "qor/agent/qora.log"


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    """Stubs generated from the schema at test time."""
    out = tmp_path_factory.mktemp("stubs")
    subprocess.run(["protoc", f"--proto_path={PROTO_DIR}", f"--python_out={out}", f"--grpc_out={out}",
                    "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin", str(PROTO_DIR / "software_agent.proto")],
                   check=True)
    sys.path.insert(0, str(out))
    try:
        msgs = importlib.import_module("software_agent_pb2")
        svcs = importlib.import_module("software_agent_pb2_grpc")
    finally:
        sys.path.remove(str(out))
    return msgs, svcs


@pytest.fixture
def agent(sandbox, agent_bin):
    proc = sandbox.start([agent_bin])
    log = sandbox.varlog(LOG)
    try:
        wait_for_log(log, f"Сервер приложений запущен :{sandbox.app_port}")
        yield sandbox, proc, log
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=40)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()


def channel(port):
    import grpc
    ch = grpc.insecure_channel(f"127.0.0.1:{port}")
    grpc.channel_ready_future(ch).result(timeout=10)
    return ch


def test_session_ping_and_failures(agent, pb):
    import grpc
    msgs, svcs = pb
    sandbox, _, log = agent
    ch = channel(sandbox.app_port)
    session = svcs.SessionServiceStub(ch)
    auth = svcs.AuthorizationServiceStub(ch)
    tasks = svcs.TaskServiceStub(ch)

    token = session.Connect(msgs.SoftwareInfo(software_uid="kassa", software_version="1.0"), timeout=10).id
    assert len(token) == 44

    # Ping answers each message with one message and ends cleanly.
    from google.protobuf import empty_pb2
    answers = list(session.Ping(iter([empty_pb2.Empty()] * 3), timeout=10))
    assert len(answers) == 3

    with pytest.raises(grpc.RpcError) as e:
        auth.Register(msgs.RegistrationRequest(), timeout=10)
    assert e.value.code() == grpc.StatusCode.UNAUTHENTICATED
    assert e.value.details() == "отсутствуют метаданные запроса"

    with pytest.raises(grpc.RpcError) as e:
        auth.Register(msgs.RegistrationRequest(), metadata=[("x-trace", "1")], timeout=10)
    assert e.value.details() == "session-id не указан"

    with pytest.raises(grpc.RpcError) as e:
        auth.Authenticate(msgs.AuthenticationRequest(software_instance_id="x"), timeout=10)
    assert e.value.code() == grpc.StatusCode.INTERNAL
    assert e.value.details() == "error: rpc error: code = Unauthenticated desc = отсутствуют метаданные запроса"

    md = [("session-id", token)]
    with pytest.raises(grpc.RpcError) as e:
        auth.Authenticate(msgs.AuthenticationRequest(software_instance_id="nosuchid"), metadata=md, timeout=10)
    assert e.value.code() == grpc.StatusCode.INTERNAL
    assert e.value.details() == "не удалось обновить данные о приложении в хранилище"

    with pytest.raises(grpc.RpcError) as e:
        tasks.PendingTaskRequest(empty_pb2.Empty(), metadata=md, timeout=10)
    assert e.value.code() == grpc.StatusCode.NOT_FOUND
    assert e.value.details() == "отложенные задания отсутствуют"

    svcs.MonitoringServiceStub(ch).SendError(msgs.Error(code=3, message="нет бумаги", module="printer"), timeout=10)
    wait_for_log(log, "SendError: [printer] нет бумаги (code=3)")

    session.Disconnect(empty_pb2.Empty(), metadata=md, timeout=10)
    # The session is deleted behind the answer: the token stops working a moment later (a busy
    # machine may take a few seconds).
    deadline = time.monotonic() + 15
    while True:
        try:
            auth.Register(msgs.RegistrationRequest(), metadata=md, timeout=10)
        except grpc.RpcError as e:
            if e.details() == "сессия в хранилище не найдена":
                assert e.code() == grpc.StatusCode.UNAUTHENTICATED
                break
        assert time.monotonic() < deadline, "the session outlived Disconnect"
        time.sleep(0.1)


def test_open_task_stream_does_not_hold_the_stop(agent, pb):
    msgs, svcs = pb
    sandbox, proc, log = agent
    ch = channel(sandbox.app_port)
    token = svcs.SessionServiceStub(ch).Connect(msgs.SoftwareInfo(software_uid="kassa"), timeout=10).id

    def never():
        while True:
            time.sleep(3600)
            yield msgs.TaskResponse()

    stream = svcs.TaskServiceStub(ch).TaskRequests(never(), metadata=[("session-id", token)])
    wait_for_log(log, "TaskRequests: клиент ****** подключился")
    started = time.monotonic()
    os.kill(proc.pid, signal.SIGTERM)
    assert proc.wait(timeout=30) == 0
    assert time.monotonic() - started < 20
    assert "gRPC-сервер приложений остановлен" in [e.get("msg") for e in log_lines(log)]
    stream.cancel()


def test_busy_port_is_retried_with_a_warning(tmp_path, agent, agent_bin):
    sandbox, _, _ = agent
    second = Sandbox(tmp_path / "second")
    second.app_port = sandbox.app_port
    log = tmp_path / "second.log"
    proc = second.start([agent_bin], env={"QORA_LOG_FILE": str(log),
                                          "QORA_STORAGE_FILE": str(tmp_path / "second.db")})
    try:
        entry = wait_for_log(log, f"Порт :{sandbox.app_port} занят. Попытка 1 через 18.639596365s...")
        assert entry["level"] == "warn"
    finally:
        os.kill(proc.pid, signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
