"""What one caller of the business-application port can make the agent store or log."""

import pytest
from conftest import log_lines, wait_for_log
from test_app_server import LOG, agent, channel, pb  # noqa: F401 (fixtures)

STORE = "qor/agent/storage.db"
MiB = 1 << 20


def rpc_error(call):
    import grpc
    with pytest.raises(grpc.RpcError) as e:
        call()
    return e.value


def test_oversized_connects_do_not_grow_the_store(agent, pb):  # noqa: F811
    import grpc
    msgs, svcs = pb
    sandbox, _, _ = agent
    session = svcs.SessionServiceStub(channel(sandbox.app_port))
    assert len(session.Connect(msgs.SoftwareInfo(software_uid="kassa", software_version="1.0"), timeout=10).id) == 44
    store = sandbox.etc(STORE)
    before = store.stat().st_size

    # The probe: about 4 MB of software_uid, no session needed.
    for _ in range(50):
        e = rpc_error(lambda: session.Connect(msgs.SoftwareInfo(software_uid="u" * 4_000_000), timeout=30))
        assert e.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
    # Under the message limit, over the bound of a stored text.
    for field in ("software_uid", "software_version", "software_vendor"):
        e = rpc_error(lambda: session.Connect(msgs.SoftwareInfo(**{field: "v" * (MiB // 2)}), timeout=30))
        assert e.code() == grpc.StatusCode.INVALID_ARGUMENT
        assert e.details() == f"{field} длиннее 256 байт"

    assert store.stat().st_size - before < MiB
    # Still serving.
    assert len(session.Connect(msgs.SoftwareInfo(software_uid="kassa"), timeout=10).id) == 44


def test_big_send_errors_leave_earlier_log_lines_in_place(agent, pb):  # noqa: F811
    import grpc
    msgs, svcs = pb
    sandbox, _, log = agent
    monitoring = svcs.MonitoringServiceStub(channel(sandbox.app_port))
    earlier = log.read_text()
    assert earlier.count("\n") > 3

    for _ in range(40):
        e = rpc_error(lambda: monitoring.SendError(msgs.Error(code=1, message="m" * (3 * MiB), module="x"), timeout=30))
        assert e.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
    # Just under the message limit: answered, logged cut.
    for _ in range(40):
        monitoring.SendError(msgs.Error(code=2, message="ж" * (MiB // 2 - 64), module="fiscal"), timeout=30)
        monitoring.ConfigurationManualChangedNotification(msgs.Configuration(configuration="{" * (MiB - 64)),
                                                          timeout=30)

    now = log.read_text()
    assert now.startswith(earlier), "earlier lines were rotated away"
    assert len(now) - len(earlier) < MiB
    logged = [e["msg"] for e in log_lines(log) if e.get("msg", "").startswith(("SendError: [fiscal]", "Manual config"))]
    assert logged, "no cut line was written"
    for msg in logged:
        assert len(msg.encode()) < 2200
        assert "…[обрезано," in msg


def test_forged_session_id_stays_out_of_the_log(agent, pb):  # noqa: F811
    import grpc
    msgs, svcs = pb
    sandbox, _, log = agent
    ch = channel(sandbox.app_port)
    forged = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
    # A real session first: the store then has its sessions and looks the forged key up.
    svcs.SessionServiceStub(ch).Connect(msgs.SoftwareInfo(software_uid="kassa"), timeout=10)
    from google.protobuf import empty_pb2
    md = [("session-id", forged)]
    for call in (lambda: svcs.AuthorizationServiceStub(ch).Register(msgs.RegistrationRequest(), metadata=md, timeout=10),
                 lambda: svcs.SessionServiceStub(ch).Disconnect(empty_pb2.Empty(), metadata=md, timeout=10)):
        e = rpc_error(call)
        assert e.code() == grpc.StatusCode.UNAUTHENTICATED
        assert e.details() == "сессия в хранилище не найдена"
    wait_for_log(log, "Сессия в хранилище не найдена")
    text = log.read_text()
    assert "Не удалось получить сессию" in text
    assert "AAAAAAAAAAAA" not in text
