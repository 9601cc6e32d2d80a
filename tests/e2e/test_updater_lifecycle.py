"""The updater program seen from outside: settings file and environment, log lines, service commands."""

import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

import pytest
import yaml_lite
from conftest import BUILD, descendants, exe_of, log_lines, wait_for_log

LOG = "qor/updater/qor-updater.log"
CONFIG = "qor/updater/config.yml"
BANNER = "*" * 61


@pytest.fixture
def updater_bin():
    path = BUILD / "bin" / "qor-updater"
    assert path.exists(), f"{path} is not built"
    return str(path)


def msgs(sandbox):
    return [e.get("msg") for e in log_lines(sandbox.varlog(LOG))]


def config(sandbox):
    return yaml_lite.load(sandbox.etc(CONFIG).read_text())["settings"]


def test_service_command_writes_default_settings_and_the_unit(sandbox, updater_bin):
    r = sandbox.run([updater_bin, "-s", "install"])
    assert r.returncode == 0, r.stderr
    cfg = config(sandbox)
    assert cfg["logs"] == {"dir": "/var/log/qor/updater", "log_level": "debug", "log_depth_in_days": "0",
                           "log_depth_in_mb": "0"}
    assert cfg["common"] == {"autoUpdate": "true"}
    assert cfg["agent"] == {"host": "", "port": "5051"}
    assert cfg["ota"]["pollingInterval"] == "5m0s" and cfg["ota"]["url"].startswith("https://")
    assert msgs(sandbox)[:3] == [BANNER, "Запуск сервиса QOR: Обновление v.0.2.3.0", BANNER]
    assert (sandbox.root / "opt" / "qor" / "updater" / "bin").is_dir()
    exe = os.path.realpath(updater_bin)
    unit = sandbox.etc("systemd/system/qor-updater.service").read_text().splitlines()
    assert unit[:3] == ["[Unit]", "Description=QOR: Обновление", f"ConditionFileIsExecutable={exe}"]
    assert f"ExecStart={exe}" in unit and "EnvironmentFile=-/etc/sysconfig/qor-updater" in unit
    # A restart of the updater from its own install script must not take the script with it.
    assert "KillMode=process" in unit
    assert sandbox.systemctl_calls() == ["enable qor-updater.service", "daemon-reload"]


def test_control_verbs_reach_systemctl_and_failures_are_logged_as_panics(sandbox, updater_bin):
    for verb in ("start", "stop", "restart", "uninstall"):
        assert sandbox.run([updater_bin, "--service", verb]).returncode == 0
    assert sandbox.systemctl_calls() == ["start qor-updater.service", "stop qor-updater.service",
                                         "restart qor-updater.service", "disable qor-updater.service"]
    r = sandbox.run([updater_bin, "-s", "bogus"])
    assert r.returncode == 1
    panic = [e for e in log_lines(sandbox.varlog(LOG)) if e.get("level") == "panic"]
    assert panic[-1]["msg"] == "Ошибка управления сервисом: Failed to bogus QOR: Updater: Unknown action bogus"
    # The crash handler reports it with its stack.
    errors = [e for e in log_lines(sandbox.varlog(LOG)) if e.get("level") == "error"]
    assert errors[-1]["msg"].startswith("Ошибка управления сервисом: Failed to bogus QOR: Updater: Unknown action bogus:")


def test_environment_and_dotenv_reach_the_settings_file(sandbox, updater_bin):
    (sandbox.cwd / ".env").write_text("QORU_AGENT_HOST=10.1.2.3\nQORU_OTA_URL=https://from-dotenv.example\n")
    env = {"QORU_OTA_URL": "https://ota.env.example", "QORU_OTA_POLLING_INTERVAL": "1m30s",
           "QORU_LOG_LEVEL": "info", "QORU_AUTO_UPDATE": "false"}
    assert sandbox.run([updater_bin, "-s", "stop"], env=env).returncode == 0
    cfg = config(sandbox)
    assert cfg["ota"] == {"url": "https://ota.env.example", "pollingInterval": "1m30s"}
    assert cfg["agent"]["host"] == "10.1.2.3"
    assert cfg["logs"]["log_level"] == "info"
    assert "common" not in cfg, "a group with only empty values is left out"
    assert all(e.get("level") != "debug" for e in log_lines(sandbox.varlog(LOG)))


def test_one_bad_environment_value_makes_every_override_ineffective(sandbox, updater_bin):
    env = {"QORU_OTA_URL": "https://ota.env.example", "QORU_AGENT_PORT": "not-a-port"}
    assert sandbox.run([updater_bin, "-s", "stop"], env=env).returncode == 0
    cfg = config(sandbox)
    assert cfg["agent"]["port"] == "5051"
    assert cfg["ota"]["url"] != "https://ota.env.example"


def test_undecodable_settings_are_replaced_by_defaults(sandbox, updater_bin):
    path = sandbox.etc(CONFIG)
    path.parent.mkdir(parents=True)
    path.write_text("settings: [unclosed\n")
    assert sandbox.run([updater_bin, "-s", "stop"]).returncode == 0
    assert config(sandbox)["logs"]["dir"] == "/var/log/qor/updater"


def test_settings_that_cannot_be_written_end_the_process_with_coded_error_4(sandbox, updater_bin):
    sandbox.etc(CONFIG).mkdir(parents=True)  # a directory where the file should be
    r = sandbox.run([updater_bin, "-s", "stop"])
    assert r.returncode == 2
    assert "error 4: отсутствует файл конфигурации" in r.stderr
    assert not sandbox.varlog(LOG).exists(), "nothing is logged before the settings exist"


def test_service_runs_its_checks_until_sigterm(sandbox, updater_bin):
    env = {"QORU_OTA_POLLING_INTERVAL": "200ms", "QORU_LOG_DIR": "/var/log/custom",
           "QORU_OTA_URL": "https://127.0.0.1:1"}
    p = sandbox.start([updater_bin], env=env)
    log = sandbox.varlog("custom/qor-updater.log")
    try:
        wait_for_log(log, "Сервис успешно запущен")
        # Nothing listens at the OTA address: every check reports the server unreachable.
        deadline = time.time() + 30
        while not any(e.get("msg", "").startswith("Ошибка получения списка обновлений error 3: сервер недоступен: ")
                      for e in log_lines(log)):
            assert time.time() < deadline, log_lines(log)
            time.sleep(0.1)
        os.kill(p.pid, signal.SIGTERM)
        assert p.wait(timeout=30) == 0
    finally:
        if p.poll() is None:
            p.kill()
    m = [e.get("msg") for e in log_lines(log)]
    for text in ("Старт сервиса из терминала", "Сервис systemd запускается...", "Выбран формат пакетов обновления: ",
                 "Пробуем достать версию Агента QOR gRPC...", "Текущая версия QOR-updater linux "):
        assert any(x.startswith(text) for x in m), text
    assert "Останавливаем сервис..." in m


@pytest.fixture
def nobody_dir():
    state = pathlib.Path(tempfile.mkdtemp(prefix="qor-nobody-", dir="/tmp"))
    os.chown(state, 65534, 65534)
    yield state
    shutil.rmtree(state, ignore_errors=True)


def _nobody_settings(sandbox, state):
    path = sandbox.etc(CONFIG)
    path.parent.mkdir(parents=True)
    path.write_text(f"settings:\n  logs:\n    dir: {state}\n    log_level: debug\n")
    os.chown(path, 65534, 65534)
    return state / "qor-updater.log"


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def test_interactive_start_without_root_is_refused(sandbox, updater_bin, nobody_dir):
    log = _nobody_settings(sandbox, nobody_dir)
    r = sandbox.run([updater_bin], prefix=NOBODY)
    assert r.returncode == 1
    assert r.stdout == "Для запуска сервиса необходимы права администратора\n"
    fatal = [e for e in log_lines(log) if e.get("level") == "fatal"]
    assert fatal and fatal[0]["msg"] == "Для запуска сервиса необходимы права администратора"


def test_start_by_the_service_manager_skips_the_root_check_and_stops_at_once(sandbox, updater_bin, nobody_dir):
    log = _nobody_settings(sandbox, nobody_dir)
    p = sandbox.start(["unshare", "-pf", "sh", "-c", " ".join(NOBODY) + f" {updater_bin} & wait"])

    def updaters():
        return [pid for pid in descendants(p.pid) if exe_of(pid) == os.path.realpath(updater_bin)]

    try:
        wait_for_log(log, "Сервис успешно запущен")
        assert "Старт сервиса из операционной системы" in [e.get("msg") for e in log_lines(log)]
        # Stopped while its tasks still wait (the first check is minutes away): it ends at once.
        (pid,) = updaters()
        os.kill(pid, signal.SIGTERM)
        assert p.wait(timeout=15) == 0, "the updater outlived its stop"
    finally:
        for pid in updaters():
            os.kill(pid, signal.SIGKILL)
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
