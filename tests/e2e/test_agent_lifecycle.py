"""The agent program seen from outside: settings file, log lines, exit statuses, unit file."""

import os
import pathlib
import shutil
import tempfile
import signal
import subprocess

import pytest
import yaml_lite
from conftest import descendants, exe_of, log_lines, wait_for_log

LOG = "qor/agent/qora.log"
BANNER = "*" * 61


def msgs(sandbox):
    return [e.get("msg") for e in log_lines(sandbox.varlog(LOG))]


def test_service_command_without_settings_file_writes_defaults_and_opens_no_store(sandbox, agent_bin):
    r = sandbox.run([agent_bin, "-s", "install"])
    assert r.returncode == 0, r.stderr
    cfg = yaml_lite.load(sandbox.etc("qor/agent/config.yml").read_text())
    assert cfg["qora_port"] == "5050" and cfg["qoru_port"] == "5051"
    assert cfg["logconfig"]["log_level"] == "debug"
    assert cfg["logconfig"]["log_depth_in_days"] == "30" and cfg["logconfig"]["log_depth_in_mb"] == "50"
    assert cfg["monitoringconfig"]["static_data_timeout_in_sec"] == "86400"
    assert cfg["monitoringconfig"]["dynamic_data_timeout_in_sec"] == "1200"
    assert "modified" in cfg["info"]
    lines = log_lines(sandbox.varlog(LOG))
    assert {"level": "debug", "msg": "Выполнение сервисной операции: install"}.items() <= lines[0].items()
    assert BANNER not in msgs(sandbox), "no banner in service-command mode"
    assert not sandbox.etc("qor/agent/storage.db").exists(), "no store in service-command mode"


def test_install_writes_unit_and_enables_it_once(sandbox, agent_bin):
    assert sandbox.run([agent_bin, "--service", "install"]).returncode == 0
    unit = sandbox.etc("systemd/system/qor-agent.service").read_text()
    exe = os.path.realpath(agent_bin)
    assert unit.splitlines() == [
        "[Unit]", "Description=QOR: Агент", f"ConditionFileIsExecutable={exe}", "",
        "[Service]", "StartLimitInterval=5", "StartLimitBurst=10", f"ExecStart={exe}", "Restart=always",
        "RestartSec=120", "EnvironmentFile=-/etc/sysconfig/qor-agent", "",
        "[Install]", "WantedBy=multi-user.target",
    ]
    assert sandbox.systemctl_calls() == ["enable qor-agent.service", "daemon-reload"]
    r = sandbox.run([agent_bin, "-s", "install"])
    assert r.returncode == 1
    assert ("Ошибка управления сервисом: Failed to install QOR: Agent: Init already exists: "
            "/etc/systemd/system/qor-agent.service") in msgs(sandbox)


def test_control_verbs_reach_systemctl_and_failures_are_logged(sandbox, agent_bin):
    for verb in ("start", "stop", "restart"):
        assert sandbox.run([agent_bin, "-s", verb]).returncode == 0
    assert sandbox.systemctl_calls() == ["start qor-agent.service", "stop qor-agent.service",
                                         "restart qor-agent.service"]
    r = sandbox.run([agent_bin, "-s", "start"], env={"FAKE_SYSTEMCTL_RC": "3"})
    assert r.returncode == 1
    assert any(m.startswith("Ошибка управления сервисом: Failed to start QOR: Agent: ") for m in msgs(sandbox))
    r = sandbox.run([agent_bin, "-s", "bogus"])
    assert r.returncode == 1
    errors = [e for e in log_lines(sandbox.varlog(LOG)) if e.get("level") == "error"]
    assert errors[-1]["msg"] == "Ошибка управления сервисом: Failed to bogus QOR: Agent: Unknown action bogus"


def test_uninstall_disables_and_removes_unit(sandbox, agent_bin):
    assert sandbox.run([agent_bin, "-s", "install"]).returncode == 0
    assert sandbox.run([agent_bin, "-s", "uninstall"]).returncode == 0
    assert sandbox.systemctl_calls()[-1] == "disable qor-agent.service"
    # The overlay records the removal as a whiteout, never as a file.
    unit = sandbox.etc("systemd/system/qor-agent.service")
    assert not unit.exists() or unit.is_char_device()


def test_config_file_from_environment_is_used_as_given(sandbox, agent_bin):
    cfg = sandbox.root / "custom" / "agent.yml"
    r = sandbox.run([agent_bin, "-s", "stop"], env={"CONFIG_FILE": str(cfg)})
    assert r.returncode == 0
    assert cfg.exists()
    assert not sandbox.etc("qor/agent/config.yml").exists()
    r = sandbox.run([agent_bin, "-s", "stop"], env={"CONFIG_FILE": ""})
    assert sandbox.etc("qor/agent/config.yml").exists(), "an empty CONFIG_FILE means the default path"


def test_unknown_option_prints_usage_and_fails(sandbox, agent_bin):
    r = sandbox.run([agent_bin, "--bogus"])
    assert r.returncode == 2
    assert "--service" in r.stderr and "--bogus" in r.stderr


def test_service_runs_until_sigterm_and_logs_the_stop(sandbox, agent_bin):
    p = sandbox.start([agent_bin])
    try:
        log = sandbox.varlog(LOG)
        wait_for_log(log, "Сервис успешно запущен")
        m = msgs(sandbox)
        assert m[:3] == [BANNER, "Запуск сервиса QOR: Агент 0.2.2.0", BANNER]
        assert "Хранилище успешно инициализировано" in m
        assert "Старт сервиса из терминала" in m
        # sandbox.sh execs into the agent, so the signal reaches it directly.
        os.kill(p.pid, signal.SIGTERM)
        assert p.wait(timeout=30) == 0
    finally:
        if p.poll() is None:
            p.kill()
    m = msgs(sandbox)
    assert m[-3:] == [BANNER, "Сервис QOR: Агент v.0.2.2.0 остановлен", BANNER]
    for text in ("Останавливаем сервис...", "Получен сигнал остановки сервиса", "Дожидаемся завершения горутин",
                 "Все потоки завершились"):
        assert text in m
    assert sandbox.etc("qor/agent/storage.db").exists()


@pytest.fixture
def nobody_dir():
    # Outside pytest's private tmp dir, which an unprivileged user cannot enter.
    state = pathlib.Path(tempfile.mkdtemp(prefix="qor-nobody-", dir="/tmp"))
    os.chown(state, 65534, 65534)
    yield state
    shutil.rmtree(state, ignore_errors=True)


def _nobody_env(state):
    return {"QORA_STORAGE_FILE": str(state / "storage.db"), "QORA_LOG_FILE": str(state / "qora.log")}, state


def test_interactive_start_without_root_is_refused(sandbox, agent_bin, nobody_dir):
    env, state = _nobody_env(nobody_dir)
    r = sandbox.run([agent_bin], env=env, prefix=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"])
    assert r.returncode == 1
    assert r.stdout == "Для запуска сервиса необходимы права администратора\n"
    fatal = [e for e in log_lines(state / "qora.log") if e.get("level") == "fatal"]
    assert fatal and fatal[0]["msg"] == "Для запуска сервиса необходимы права администратора"


def test_start_by_the_service_manager_skips_the_root_check(sandbox, agent_bin, nobody_dir):
    env, state = _nobody_env(nobody_dir)
    # In a new PID namespace the agent's parent is process 1, as under the service manager.
    p = sandbox.start(["unshare", "-pf", "sh", "-c",
                       f"setpriv --reuid=65534 --regid=65534 --clear-groups {agent_bin} & wait"], env=env)
    try:
        wait_for_log(state / "qora.log", "Сервис успешно запущен")
        assert "Старт сервиса из операционной системы" in [e.get("msg") for e in log_lines(state / "qora.log")]
    finally:
        for pid in descendants(p.pid):
            if exe_of(pid) == os.path.realpath(agent_bin):
                os.kill(pid, signal.SIGTERM)
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()


def test_log_level_setting_is_matched_exactly(sandbox, agent_bin):
    # "error" keeps only error lines; a wrong-case level means debug.
    sandbox.run([agent_bin, "-s", "bogus"], env={"QORA_LOG_LEVEL": "error"})
    levels = {e.get("level") for e in log_lines(sandbox.varlog(LOG))}
    assert levels == {"error"}
    sandbox.varlog(LOG).unlink()
    sandbox.run([agent_bin, "-s", "bogus"], env={"QORA_LOG_LEVEL": "ERROR"})
    assert log_lines(sandbox.varlog(LOG))[0]["level"] == "debug"


def test_undecodable_settings_file_is_kept_as_broken_copy_and_named_in_one_warn_line(sandbox, agent_bin):
    cfg = sandbox.etc("qor/agent/config.yml")
    cfg.parent.mkdir(parents=True, exist_ok=True)
    cfg.write_text("qora_port: [6000\n")
    r = sandbox.run([agent_bin, "-s", "stop"])
    assert r.returncode == 0, r.stderr
    broken = sandbox.etc("qor/agent/config.yml.broken")
    assert broken.read_text() == "qora_port: [6000\n"
    assert broken.stat().st_mode & 0o777 == 0o600
    assert yaml_lite.load(cfg.read_text())["qora_port"] == "5050", "the defaults replace the file"
    warns = [e["msg"] for e in log_lines(sandbox.varlog(LOG)) if e.get("level") == "warn"]
    assert warns == ["Файл настроек /etc/qor/agent/config.yml не удалось прочитать, "
                     "сохранена копия /etc/qor/agent/config.yml.broken"]
