"""The updater delivering new versions of both programs as this repository's packages.

Both packages of the build (version N) are installed with real dpkg in a private copy of this
system (package_root.sh); a stand-in systemctl (systemctl_standin.py) really runs the services,
each in a control group named after its unit as systemd would. The stand-in OTA server offers
both packages at N+1, built from the same tree with only the version constants changed
(rebuild_version.py). The second test checks the OTA token the updater sends, against the
stand-in platform.
"""

import base64
import json
import os
import pathlib
import platform as host
import re
import signal
import subprocess
import sys
import shutil
import time
import uuid

import pytest
from conftest import BUILD, HERE, Sandbox, free_ports, log_lines
from test_packages import NAMES, ROOT_SH, package, program_version, standin_package
from test_updater_ota import OtaStandin

sys.path.insert(0, str(HERE.parent / "standin"))
from launcher import Standin  # noqa: E402

REPO = HERE.parent.parent
PROTO = REPO / "agent" / "proto" / "updater_agent" / "updater_agent.proto"
ARCH = {"x86_64": "amd64", "armv7l": "arm", "aarch64": "arm64", "i686": "386"}[host.machine()]
DEFAULT_TOKEN = (REPO / "updater/internal/client/rest/otaclient/default_token.txt").read_text().strip()
AGENT_LOG = "qor/agent/qora.log"
UPDATER_LOG = "qor/updater/qor-updater.log"
CHECK = "Запрос обновлений из ОТА..."

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="dpkg in a private root needs root (mount namespaces)")


def next_version(v: str) -> str:
    parts = v.split(".")
    return ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])


def msgs(path):
    return [e.get("msg", "") for e in log_lines(path)]


def wait_until(cond, what, timeout=120.0, show=lambda: ""):
    deadline = time.time() + timeout
    while time.time() < deadline:
        got = cond()
        if got:
            return got
        time.sleep(0.1)
    raise AssertionError(f"{what} not seen in {timeout} s\n{show()}")


def agent_stub(out: pathlib.Path):
    """Python stubs of the updater protocol, generated into out."""
    out.mkdir()
    subprocess.run(["protoc", f"-I{PROTO.parent}", f"--python_out={out}", f"--grpc_out={out}",
                    f"--plugin=protoc-gen-grpc={shutil.which('grpc_python_plugin')}", str(PROTO)], check=True)
    sys.path.insert(0, str(out))
    import grpc
    import updater_agent_pb2_grpc as pb_grpc
    from google.protobuf import empty_pb2
    return grpc, pb_grpc, empty_pb2


def agent_info(port, stubs: pathlib.Path):
    grpc, pb_grpc, empty_pb2 = agent_stub(stubs)
    with grpc.insecure_channel(f"127.0.0.1:{port}") as ch:
        return pb_grpc.UpdateServiceStub(ch).GetAgentInfo(empty_pb2.Empty(), timeout=10)


def make_cgroups():
    """A parent control group for the stand-in's units, or None where none can be made."""
    for base in ("/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified", "/sys/fs/cgroup"):
        if not os.path.exists(os.path.join(base, "cgroup.procs")):
            continue
        parent = pathlib.Path(base) / f"qor-selfupdate-{uuid.uuid4().hex[:8]}"
        try:
            (parent / "probe").mkdir(parents=True)
            (parent / "probe").rmdir()
        except OSError:
            continue
        return parent
    return None


class Device:
    """A private root kept by one holder process; commands enter its mount namespace."""

    def __init__(self, work: pathlib.Path, cgroups: pathlib.Path, env: dict):
        self.work, self.cgroups = work, cgroups
        self.state = work / "systemd"
        self.state.mkdir(parents=True)
        fakebin = work / "fakebin"
        fakebin.mkdir()
        (fakebin / "systemctl").write_text(f'#!/bin/sh\nexec /usr/bin/python3 {HERE / "systemctl_standin.py"} "$@"\n')
        (fakebin / "sudo").write_text('#!/bin/sh\nexec "$@"\n')
        for f in fakebin.iterdir():
            f.chmod(0o755)
        path = f"{fakebin}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
        base = {"PATH": path, "FAKE_SYSTEMD_STATE": str(self.state), "FAKE_SYSTEMD_CGROUP": str(cgroups),
                "LANG": "C.UTF-8"}
        # What the services get, as from their units' environment.
        (self.state / "env").write_text("".join(f"{k}={v}\n" for k, v in {**base, **env}.items()))
        self.env = {**base, "SYSTEMD_RUNNING": "1"}
        self.holder = subprocess.Popen(["unshare", "-m", "--propagation", "private", str(ROOT_SH), str(work),
                                        "sleep", "infinity"], env=self.env)
        wait_until(lambda: self.run("test", "-d", "/run/systemd/system", check=False).returncode == 0,
                   "the private root", timeout=20)

    def run(self, *argv, check=True):
        r = subprocess.run(["nsenter", "-t", str(self.holder.pid), "-m", "--", *argv], env=self.env,
                           capture_output=True, text=True, timeout=300)
        assert not check or r.returncode == 0, r.stdout + r.stderr
        return r

    def status(self, name):
        r = self.run("dpkg-query", "-W", "-f=${db:Status-Abbrev}${Version}", name, check=False)
        return r.stdout.strip() if r.returncode == 0 else None

    def pid(self, name):
        try:
            pid = int((self.state / f"{name}.service.pid").read_text())
            os.kill(pid, 0)
            return pid
        except (OSError, ValueError):
            return None

    def calls(self):
        p = self.state / "calls"
        return p.read_text().splitlines() if p.exists() else []

    def log(self, rel):
        return self.work / "varlog" / rel

    def close(self):
        for name in reversed(NAMES):
            if self.pid(name):
                self.run("systemctl", "stop", name, check=False)
        for group in self.cgroups.glob("*.service"):
            for p in (group / "cgroup.procs").read_text().split():
                try:
                    os.kill(int(p), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.holder.kill()
        self.holder.wait()
        for group in list(self.cgroups.glob("*.service")) + [self.cgroups]:
            for _ in range(50):
                try:
                    group.rmdir()
                    break
                except FileNotFoundError:
                    break
                except OSError:
                    time.sleep(0.1)


@needs_root
def test_updater_installs_itself_then_the_agent_and_then_nothing(tmp_path):
    cgroups = make_cgroups()
    if cgroups is None:
        pytest.skip("no control group can be made here for the stand-in's services")
    now = {n: program_version(BUILD, n) for n in NAMES}
    new = {n: next_version(v) for n, v in now.items()}
    debs = {"now": package(BUILD, tmp_path / "debs-now")}
    next_build = tmp_path / "build-next"
    r = subprocess.run([sys.executable, str(HERE / "rebuild_version.py"), str(BUILD), str(next_build),
                        "--agent-version", new["qor-agent"], "--updater-version", new["qor-updater"],
                        "-j", os.environ.get("QOR_REBUILD_JOBS", "2")],
                       capture_output=True, text=True, timeout=1800)
    assert r.returncode == 0, r.stdout + r.stderr
    debs["new"] = package(next_build, tmp_path / "debs-new")

    ota = OtaStandin(tmp_path / "ota")
    (tmp_path / "tmp").mkdir()
    ports = dict(zip(("QORA_PORT", "QORU_PORT"), free_ports(2)))
    device = None
    try:
        for name in NAMES:
            deb = pathlib.Path(debs["new"][name])
            ota.publish(name=deb.name, packageName={"qor-agent": "qora agent", "qor-updater": "qoru updater"}[name],
                        versionName=new[name], architectures=[ARCH], path=str(deb))
        device = Device(tmp_path / "root", cgroups, {
            **ports, "QORU_AGENT_HOST": "127.0.0.1", "QORU_AGENT_PORT": ports["QORU_PORT"],
            "QORU_OTA_URL": ota.url, "QORU_OTA_POLLING_INTERVAL": "1s", "SSL_CERT_FILE": ota.ca,
            "QORU_LOG_LEVEL": "debug", "QORA_SENTRY_DSN": "", "QORU_SENTRY_DSN": "",
            "QOR_REG_HOST": "https://127.0.0.1:9", "TMPDIR": str(tmp_path / "tmp")})
        for n in ("sudo", "systemd"):
            if device.run("dpkg-query", "-W", n, check=False).returncode != 0:
                device.run("dpkg", "-i", standin_package(tmp_path, n))

        # Version N, installed by an operator: the packages start both services.
        device.run("dpkg", "-i", debs["now"]["qor-agent"], debs["now"]["qor-updater"])
        first = {n: wait_until(lambda n=n: device.pid(n), f"{n} running", 20) for n in NAMES}
        updater_log = device.log(UPDATER_LOG)

        def show():
            return "\n".join(msgs(updater_log)[-40:] + device.calls()[-20:] +
                             [(device.log("qor/updater/upd.log").read_text() if device.log("qor/updater/upd.log").exists() else "")])

        # The updater replaces itself, and the new updater replaces the agent.
        banner = "Запуск сервиса QOR: Обновление v.{}"
        wait_until(lambda: banner.format(new["qor-updater"]) in msgs(updater_log), "the new updater", show=show)
        agent_seen = f"Успешно достали версию Агента QOR gRPC, версия: {new['qor-agent']}"
        wait_until(lambda: agent_seen in msgs(updater_log), "the new agent answering the updater", show=show)
        assert agent_info(ports["QORU_PORT"], tmp_path / "stubs").version == new["qor-agent"]
        for n in NAMES:
            assert device.status(n) == f"ii {new[n]}-1"
            assert device.pid(n) not in (None, first[n]), f"{n} runs as a new process"
            assert os.path.realpath(f"/proc/{device.pid(n)}/exe").endswith(f"/usr/sbin/{n}")

        # The check that saw the new agent and three more install nothing (a fifth has begun, so
        # the fourth is done).
        start = msgs(updater_log).index(agent_seen)
        wait_until(lambda: msgs(updater_log)[start:].count(CHECK) >= 5, "three more checks", 30, show)
        upd = device.log("qor/updater/upd.log").read_text()
        installs = re.findall(r"^Update with (.*)$", upd, re.M)
        cache = "/opt/qor/updater/bin/installers/"
        assert installs == [cache + pathlib.Path(debs["new"][n]).name for n in ("qor-updater", "qor-agent")], upd

        log = msgs(updater_log)
        order = [banner.format(now["qor-updater"]), "Запуск обновления `QOR-Updater` файлом " + installs[0],
                 banner.format(new["qor-updater"]), "Запуск обновления `QOR-Agent` файлом " + installs[1]]
        assert [log.index(m) for m in order] == sorted(log.index(m) for m in order), "updater first, then agent"
        assert log.count(banner.format(new["qor-updater"])) == 1, "restarted once"
        # The updater's own dpkg does not restart it; its script does, after dpkg.
        calls = device.calls()
        assert "try-restart qor-updater.service" not in calls
        assert calls.count("restart qor-updater") == 1 and calls.count("restart qor-agent.service") == 1, calls
        assert "[*] Restarting service..." in upd
    finally:
        if device is not None:
            device.close()
        else:
            cgroups.rmdir()
        ota.stop()


def jwt_sub(token):
    payload = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))["sub"]


def test_ota_token_is_the_agents_current_one_at_every_check(tmp_path, agent_bin):
    auid = "selfupdate-" + uuid.uuid4().hex[:8]
    box = Sandbox(tmp_path / "box")
    ota = OtaStandin(tmp_path / "ota")
    procs = []
    try:
        with Standin(tmp_path / "platform") as platform:
            # Registration fails until the updater has checked once: its first checks come while
            # the agent has no token, the later ones after it registered.
            platform.control("POST", "/control/registration", {"mode": "503", "auid": auid})
            procs.append(box.start([agent_bin], env={
                "QOR_REG_HOST": platform.reg_url, "QOR_MQTT_HOST": platform.mqtt_host,
                "QOR_MQTT_PORT": str(platform.mqtt_port), "SSL_CERT_FILE": platform.ca_file}))
            # One at a time: each start mounts the sandbox's overlay.
            wait_until(lambda: f"gRPC-сервер сервиса обновлений запущен на порту {box.ports['QORU_PORT']}"
                       in msgs(box.varlog(AGENT_LOG)), "the agent's updater endpoint", 30)
            procs.append(box.start([str(BUILD / "bin" / "qor-updater")], env={
                "QORU_AGENT_HOST": "127.0.0.1", "QORU_AGENT_PORT": str(box.ports["QORU_PORT"]),
                "QORU_OTA_URL": ota.url, "QORU_OTA_POLLING_INTERVAL": "500ms", "SSL_CERT_FILE": ota.ca}))

            def auths():
                return [r["authorization"] for r in ota.requests("/api/")]

            def registered_checks():
                return [a for a in auths() if a != f"Bearer {DEFAULT_TOKEN}"]

            wait_until(lambda: auths(), "a check before the agent registered", 60)
            platform.control("POST", "/control/registration", {"mode": "ok"})
            wait_until(lambda: len(registered_checks()) >= 3, "three checks with the agent's token", 120,
                       lambda: str(auths()) + str(msgs(box.varlog(AGENT_LOG))[-20:]))
            seen = auths()
            first = seen.index(registered_checks()[0])
            assert first > 0 and set(seen[:first]) == {f"Bearer {DEFAULT_TOKEN}"}, "no token yet: the built-in one"
            tokens = set(seen[first:])
            assert len(tokens) == 1, "once registered, only the agent's token"
            token = tokens.pop().removeprefix("Bearer ")
            assert jwt_sub(token) == auid, "the token the platform issued to this agent"
            asked = msgs(box.varlog(AGENT_LOG)).count("Получение настроек доступа к OTA...")
            assert asked >= len(seen), "the agent is asked at every check"
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        ota.stop()
