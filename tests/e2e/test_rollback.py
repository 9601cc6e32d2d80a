"""The updater rolling a failed agent update back, with real dpkg in a private root.

Version N of both packages is installed as in the self-update test (package_root.sh, the
stand-in systemctl that really runs the services). The OTA stand-in lists the agent at N and at
N+1, where N+1 is the same package with a program that exits at once: the updater keeps the N
package from the listing, installs N+1, sees no agent answering within its probation span and
installs N again. It then skips N+1 at every check, across a restart of its own, and installs a
good N+2 (rebuilt with only its version changed) once that is offered.
"""

import datetime
import json
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import time

import pytest
from conftest import BUILD, HERE, free_ports, log_lines
from test_packages import NAMES, package, program_version, standin_package
from test_self_update import (ARCH, CHECK, PROTO, UPDATER_LOG, Device, make_cgroups, msgs, next_version,
                              wait_until)
from test_updater_ota import OtaStandin

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="dpkg in a private root needs root (mount namespaces)")

PROBATION = "40s"
STATE = "qor/updater/bin/rollback.json"


def log_time(entry) -> float:
    """The instant of a log entry (local time, as the logger writes it)."""
    text = entry["time"] if "." in entry["time"].split(" ")[1] else entry["time"] + ".0"  # whole seconds: no fraction
    return datetime.datetime.strptime(text, "%Y.%m.%d %H:%M:%S.%f").timestamp()


def broken_agent(deb: str, version: str, out: pathlib.Path) -> str:
    """The agent package `deb` at `version`, its program replaced by one that exits at once."""
    stage = out / "stage"
    subprocess.run(["dpkg-deb", "-R", deb, str(stage)], check=True)
    control = stage / "DEBIAN" / "control"
    control.write_text(re.sub(r"^Version: .*$", f"Version: {version}-1", control.read_text(), flags=re.M))
    program = stage / "usr" / "sbin" / "qor-agent"
    program.write_text("#!/bin/sh\nexit 1\n")
    program.chmod(0o755)
    bad = out / f"qor-agent_{version}-1_{ARCH}.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(stage), str(bad)], check=True, capture_output=True)
    return str(bad)


class AgentProbe:
    """Asks the agent's updater service for its version, as the updater does."""

    def __init__(self, port, stubs: pathlib.Path):
        stubs.mkdir()
        subprocess.run(["protoc", f"-I{PROTO.parent}", f"--python_out={stubs}", f"--grpc_out={stubs}",
                        f"--plugin=protoc-gen-grpc={shutil.which('grpc_python_plugin')}", str(PROTO)], check=True)
        sys.path.insert(0, str(stubs))
        import grpc
        import updater_agent_pb2_grpc as pb_grpc
        from google.protobuf import empty_pb2
        self.grpc, self.empty = grpc, empty_pb2.Empty()
        self.channel = grpc.insecure_channel(f"127.0.0.1:{port}")
        self.stub = pb_grpc.UpdateServiceStub(self.channel)

    def version(self):
        try:
            return self.stub.GetAgentInfo(self.empty, timeout=2).version
        except self.grpc.RpcError:
            return None

    def close(self):
        self.channel.close()


@needs_root
def test_a_failed_agent_update_is_rolled_back_and_not_retried_until_a_newer_one(tmp_path):
    cgroups = make_cgroups()
    if cgroups is None:
        pytest.skip("no control group can be made here for the stand-in's services")
    now = {n: program_version(BUILD, n) for n in NAMES}
    bad = next_version(now["qor-agent"])
    good = next_version(bad)
    debs = package(BUILD, tmp_path / "debs-now")
    (tmp_path / "bad").mkdir()
    bad_deb = broken_agent(debs["qor-agent"], bad, tmp_path / "bad")
    next_build = tmp_path / "build-next"
    r = subprocess.run([sys.executable, str(HERE / "rebuild_version.py"), str(BUILD), str(next_build),
                        "--agent-version", good, "--updater-version", now["qor-updater"],
                        "-j", os.environ.get("QOR_REBUILD_JOBS", "2")],
                       capture_output=True, text=True, timeout=1800)
    assert r.returncode == 0, r.stdout + r.stderr
    good_deb = package(next_build, tmp_path / "debs-good")["qor-agent"]

    ota = OtaStandin(tmp_path / "ota")
    (tmp_path / "tmp").mkdir()
    ports = dict(zip(("QORA_PORT", "QORU_PORT"), free_ports(2)))
    device = probe = None
    try:
        for version, deb in ((now["qor-agent"], debs["qor-agent"]), (bad, bad_deb)):
            ota.publish(name=pathlib.Path(deb).name, packageName="qora agent", versionName=version,
                        architectures=[ARCH], path=deb)
        device = Device(tmp_path / "root", cgroups, {
            **ports, "QORU_AGENT_HOST": "127.0.0.1", "QORU_AGENT_PORT": ports["QORU_PORT"],
            "QORU_OTA_URL": ota.url, "QORU_OTA_POLLING_INTERVAL": "1s", "SSL_CERT_FILE": ota.ca,
            "QORU_ROLLBACK_PROBATION": PROBATION, "QORU_LOG_LEVEL": "debug", "QORA_SENTRY_DSN": "",
            "QORU_SENTRY_DSN": "", "QOR_REG_HOST": "https://127.0.0.1:9", "TMPDIR": str(tmp_path / "tmp")})
        for n in ("sudo", "systemd"):
            if device.run("dpkg-query", "-W", n, check=False).returncode != 0:
                device.run("dpkg", "-i", standin_package(tmp_path, n))
        probe = AgentProbe(ports["QORU_PORT"], tmp_path / "stubs")
        device.run("dpkg", "-i", debs["qor-agent"], debs["qor-updater"])
        for n in NAMES:
            wait_until(lambda n=n: device.pid(n), f"{n} running", 20)
        updater_log = device.log(UPDATER_LOG)
        upd_log = device.log("qor/updater/upd.log")
        cache = "/opt/qor/updater/bin/installers/"
        state = tmp_path / "root" / "opt" / STATE

        def show():
            return "\n".join(msgs(updater_log)[-50:] + device.calls()[-20:] +
                             [upd_log.read_text() if upd_log.exists() else ""])

        def installs():
            return re.findall(r"^Update with (.*)$", upd_log.read_text(), re.M) if upd_log.exists() else []

        # N+1 goes in (a package tool running elsewhere may refuse a few attempts first); the
        # package of N was kept from the listing before.
        started = "Запуск обновления `QOR-Agent` файлом " + cache + pathlib.Path(bad_deb).name
        on_probation = f"Испытательный срок Агента QOR версии {bad}: {PROBATION}"
        wait_until(lambda: on_probation in msgs(updater_log), "the installation of the broken agent", 300, show)
        entries = log_lines(updater_log)
        upto = [e.get("msg") for e in entries].index(on_probation)
        # The start of the attempt that installed it, by the updater's own clock.
        t_install = log_time([e for e in entries[:upto] if e.get("msg") == started][-1])
        kept_name = pathlib.Path(debs["qor-agent"]).name
        assert f"Пакет Агента QOR версии {now['qor-agent']} сохранён для отката из списка OTA: {kept_name}" \
            in msgs(updater_log), show()

        # No agent answers within the span: N is installed again and answers.
        rolled = (f"Обновление Агента QOR до версии {bad} отменено (Агент не ответил за {PROBATION}): "
                  f"возвращаем версию {now['qor-agent']}")
        wait_until(lambda: rolled in msgs(updater_log), "the rollback", 180, show)
        # A package tool running elsewhere on the machine (other tests) defers the rollback's dpkg.
        wait_until(lambda: probe.version() == now["qor-agent"], "the kept agent answering", 300, show)
        t_back = time.time()
        print(f"\nrollback: install of {bad} to {now['qor-agent']} answering again: {t_back - t_install:.1f} s "
              f"(probation {PROBATION})")
        assert t_back - t_install >= 40, "not before the span ended"
        assert device.status("qor-agent") == f"ii {now['qor-agent']}-1"
        assert [e["level"] for e in log_lines(updater_log) if e.get("msg") == rolled] == ["error"]
        assert json.loads(state.read_text()) == {"failed_version": bad}
        assert stat.S_IMODE(state.stat().st_mode) == 0o600

        # The next checks, also those of a restarted updater, skip N+1.
        skipped = f"Обновление Агента QOR до версии {bad} пропущено: обновление до версии {bad} было отменено откатом"
        after = len(msgs(updater_log))
        wait_until(lambda: msgs(updater_log)[after:].count(skipped) >= 3, "three checks skipping the failed version",
                   60, show)
        device.run("systemctl", "restart", "qor-updater")
        banner = "Запуск сервиса QOR: Обновление v.{}".format(now["qor-updater"])
        wait_until(lambda: msgs(updater_log).count(banner) == 2, "the updater restarted", 30, show)
        restarted = len(msgs(updater_log)) - msgs(updater_log)[::-1].index(banner)
        wait_until(lambda: msgs(updater_log)[restarted:].count(skipped) >= 2, "checks after the restart", 60, show)
        assert installs() == [cache + pathlib.Path(bad_deb).name, "/opt/qor/updater/bin/kept/" + kept_name], show()
        assert probe.version() == now["qor-agent"]

        # A newer good version is installed and proves itself.
        ota.publish(name=pathlib.Path(good_deb).name, packageName="qora agent", versionName=good,
                    architectures=[ARCH], path=good_deb)
        passed = f"Агент QOR версии {good} прошёл испытательный срок"
        wait_until(lambda: passed in msgs(updater_log), "the good agent passing its probation", 300, show)
        assert probe.version() == good
        assert device.status("qor-agent") == f"ii {good}-1"
        assert installs()[-1] == cache + pathlib.Path(good_deb).name and len(installs()) == 3
        assert json.loads(state.read_text()) == {}
        log = msgs(updater_log)
        wait_until(lambda: msgs(updater_log)[log.index(passed):].count(CHECK) >= 2, "checks after the probation",
                   30, show)
        assert len(installs()) == 3, "nothing more is installed"
    finally:
        if probe is not None:
            probe.close()
        if device is not None:
            device.close()
        else:
            cgroups.rmdir()
        ota.stop()
