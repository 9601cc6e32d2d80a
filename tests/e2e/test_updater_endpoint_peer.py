"""Who the running agent's updater endpoint serves: root only, whatever the call.

The callers are Python gRPC clients in processes of their own; the one that must be refused runs as
`nobody` (setpriv), the way any local process without privileges could try to take the device's
platform credentials.
"""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile

import pytest
from conftest import log_lines, wait_for_log

HERE = pathlib.Path(__file__).resolve().parent
PROTO_DIR = HERE.parent.parent / "agent" / "proto" / "updater_agent"
AGENT_LOG = "qor/agent/qora.log"
PYTHON = "/usr/bin/python3"

# One call of each kind; a JSON line per call: the method, the status code's name, its message.
CLIENT = r'''
import json, sys
import grpc
from google.protobuf import empty_pb2
import updater_agent_pb2 as pb
import updater_agent_pb2_grpc as svc

def status(method, fn):
    try:
        extra = fn()
        out = {"method": method, "code": "OK", "extra": extra}
    except grpc.RpcError as e:
        out = {"method": method, "code": e.code().name, "details": e.details()}
    print(json.dumps(out, ensure_ascii=False), flush=True)

with grpc.insecure_channel(f"127.0.0.1:{sys.argv[1]}") as ch:
    stub = svc.UpdateServiceStub(ch)
    status("GetAgentInfo", lambda: stub.GetAgentInfo(empty_pb2.Empty(), timeout=10).name)
    status("GetOTAConnectionSettings", lambda: stub.GetOTAConnectionSettings(empty_pb2.Empty(), timeout=10).port)
    status("Ping", lambda: [m.id for m in stub.Ping(iter([pb.PingMessage(id=41, ping_direction=1)]), timeout=10)])
    status("SendError", lambda: str(stub.SendError(pb.Error(code=1, message="x"), timeout=10)))
'''


@pytest.fixture(scope="module")
def client_dir():
    """The stubs and the client in a folder any user may read (pytest's own are root's alone)."""
    out = pathlib.Path(tempfile.mkdtemp(prefix="qor-updater-peer-"))
    try:
        subprocess.run(["protoc", f"--proto_path={PROTO_DIR}", f"--python_out={out}", f"--grpc_out={out}",
                        "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin", str(PROTO_DIR / "updater_agent.proto")],
                       check=True)
        (out / "client.py").write_text(CLIENT)
        out.chmod(0o755)
        for f in out.iterdir():
            f.chmod(0o644)
        yield out
    finally:
        shutil.rmtree(out, ignore_errors=True)


def calls(client_dir, port, as_nobody):
    prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if as_nobody else []
    run = subprocess.run([*prefix, PYTHON, str(client_dir / "client.py"), str(port)], cwd=client_dir,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return [json.loads(line) for line in run.stdout.splitlines()]


def test_nobody_is_refused_every_call_and_root_is_served(sandbox, agent_bin, client_dir):
    port = sandbox.ports["QORU_PORT"]
    agent = sandbox.start([agent_bin])
    log = sandbox.varlog(AGENT_LOG)
    try:
        wait_for_log(log, f"gRPC-сервер сервиса обновлений запущен на порту {port}")
        refused = calls(client_dir, port, as_nobody=True)
        assert [(c["method"], c["code"], c.get("details")) for c in refused] == [
            (m, "PERMISSION_DENIED", "доступ к сервису обновлений разрешён только root")
            for m in ("GetAgentInfo", "GetOTAConnectionSettings", "Ping", "SendError")]

        served = calls(client_dir, port, as_nobody=False)
        assert [(c["method"], c["code"]) for c in served] == [
            ("GetAgentInfo", "OK"), ("GetOTAConnectionSettings", "OK"), ("Ping", "OK"), ("SendError", "UNIMPLEMENTED")]
        assert served[0]["extra"] == "qor-agent"
        assert served[2]["extra"] == [41]
        assert served[3]["details"] == "method SendError not implemented"
    finally:
        if agent.poll() is None:
            os.kill(agent.pid, signal.SIGTERM)
            agent.wait(timeout=40)
    assert agent.returncode == 0

    entries = log_lines(log)
    warns = [e["msg"] for e in entries if e.get("level") == "warn" and "сервиса обновлений отклонён" in e["msg"]]
    assert len(warns) == 4, warns
    for method, line in zip(("GetAgentInfo", "GetOTAConnectionSettings", "Ping", "SendError"), warns):
        assert line.startswith(f"Вызов {method} сервиса обновлений отклонён: соединение ipv4:127.0.0.1:"), line
        assert line.endswith(" принадлежит uid 65534"), line
    msgs = [e.get("msg", "") for e in entries]
    # Only root's calls went on to their work.
    assert msgs.count("Запрос информации об Агенте QOR...") == 1
    assert msgs.count("Получение настроек доступа к OTA...") == 1
    assert msgs.count("Ping stream started") == 1
