"""Both programs' command lines seen from outside: every spelling of the service flag and of the
help request, and the exit status of a service command that fails."""

import pytest
from conftest import BUILD, Sandbox, log_lines

PROGRAMS = {
    # program: (unit, display name, log file, level of the control error line)
    "qor-agent": ("qor-agent.service", "QOR: Agent", "qor/agent/qora.log", "error"),
    "qor-updater": ("qor-updater.service", "QOR: Updater", "qor/updater/qor-updater.log", "panic"),
}

SPELLINGS = [
    ["-service", "start"],
    ["--service", "start"],
    ["-s", "start"],
    ["--s", "start"],
    ["-service=start"],
    ["--service=start"],
    ["-s=start"],
]


def program(name):
    path = BUILD / "bin" / name
    assert path.exists(), f"{path} is not built"
    return str(path)


@pytest.mark.parametrize("name", PROGRAMS)
@pytest.mark.parametrize("args", SPELLINGS, ids=" ".join)
def test_every_spelling_of_the_service_flag_runs_the_command(tmp_path, name, args):
    box = Sandbox(tmp_path / "box")
    r = box.run([program(name), *args])
    assert r.returncode == 0, r.stdout + r.stderr
    assert box.systemctl_calls() == ["start " + PROGRAMS[name][0]]


@pytest.mark.parametrize("name", PROGRAMS)
@pytest.mark.parametrize("flag", ["-h", "-help", "--help"])
def test_every_spelling_of_help_prints_the_usage(tmp_path, name, flag):
    box = Sandbox(tmp_path / "box")
    r = box.run([program(name), flag])
    assert r.returncode == 0, r.stdout + r.stderr
    assert "--service" in r.stdout and "Выполнить сервисную команду." in r.stdout, r.stdout
    assert box.systemctl_calls() == []


def control_errors(box, name):
    _, _, log, level = PROGRAMS[name]
    return [e["msg"] for e in log_lines(box.varlog(log)) if e.get("level") == level]


@pytest.mark.parametrize("name", PROGRAMS)
def test_a_failed_service_command_exits_with_status_1(tmp_path, name):
    unit, display, _, _ = PROGRAMS[name]
    box = Sandbox(tmp_path / "box")
    exe = program(name)
    cases = [
        # (arguments, environment, exit status, the control error's text after its prefix or None)
        (["-s", "install"], {}, 0, None),
        (["-s", "install"], {}, 1, f"Failed to install {display}: Init already exists: /etc/systemd/system/{unit}"),
        (["-s", "bogus"], {}, 1, f"Failed to bogus {display}: Unknown action bogus"),
        (["-s", "stop"], {"FAKE_SYSTEMCTL_RC": "3"}, 1,
         f'Failed to stop {display}: "systemctl stop {unit}" failed: exit status 3'),
        (["-s", "stop"], {}, 0, None),
    ]
    for args, env, status, error in cases:
        before = len(control_errors(box, name))
        r = box.run([exe, *args], env=env)
        assert r.returncode == status, (args, env, r.stdout + r.stderr)
        errors = control_errors(box, name)[before:]
        assert errors == ([f"Ошибка управления сервисом: {error}"] if error else []), (args, env)
