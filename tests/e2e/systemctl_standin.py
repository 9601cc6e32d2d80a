#!/usr/bin/python3
"""A stand-in systemctl that really runs services, for tests where no service manager runs.

Services are the units in /lib/systemd/system (their ExecStart= and KillMode=). Each runs in a
control group of its own named after the unit, below FAKE_SYSTEMD_CGROUP, detached from whoever
asked, with the environment of FAKE_SYSTEMD_STATE/env (KEY=VALUE lines) only, and its output in
FAKE_SYSTEMD_STATE/<unit>.out. Every call is appended to FAKE_SYSTEMD_STATE/calls.

  start, stop, restart, try-restart UNIT   as systemd does; a stop sends SIGTERM to the main
                                           process (KillMode=process) or to the whole group
  is-active [--quiet] UNIT                 0 while the main process runs
  status UNIT [--no-pager]                 a short status text
  daemon-reload, enable, disable           recorded only

Start, stop and restart are carried out by a process of its own session, as systemd carries out
a job: a caller killed meanwhile (the updater restarting itself kills its install script) does
not cut the job short.
"""

import os
import pathlib
import signal
import sys
import time

STATE = pathlib.Path(os.environ["FAKE_SYSTEMD_STATE"])
CGROUP = pathlib.Path(os.environ["FAKE_SYSTEMD_CGROUP"])
UNITS = pathlib.Path("/lib/systemd/system")
STOP_TIMEOUT = 30.0


def unit_name(arg):
    return arg if arg.endswith(".service") else arg + ".service"


def unit_key(unit, key):
    for line in (UNITS / unit).read_text().splitlines():
        if line.startswith(key + "="):
            return line.split("=", 1)[1].strip()
    return None


def main_pid(unit):
    try:
        pid = int((STATE / f"{unit}.pid").read_text())
    except (OSError, ValueError):
        return None
    try:
        # A zombie has ended: it waits only for a parent that is gone or busy.
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
        return None if stat.rsplit(")", 1)[1].split()[0] == "Z" else pid
    except OSError:
        return None


def group_pids(unit):
    try:
        return [int(p) for p in (CGROUP / unit / "cgroup.procs").read_text().split()]
    except OSError:
        return []


def start(unit):
    if main_pid(unit):
        return
    argv = unit_key(unit, "ExecStart").split()
    env = {}
    for line in (STATE / "env").read_text().splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            env[k] = v
    (CGROUP / unit).mkdir(exist_ok=True)
    out = os.open(STATE / f"{unit}.out", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    pid = os.fork()
    if pid == 0:
        try:
            os.dup2(out, 1)
            os.dup2(out, 2)
            null = os.open("/dev/null", os.O_RDONLY)
            os.dup2(null, 0)
            (CGROUP / unit / "cgroup.procs").write_text(str(os.getpid()))
            os.setsid()
            os.chdir("/")
            os.execve(argv[0], argv, env)
        except BaseException as e:
            print(f"systemctl stand-in: cannot start {unit}: {e!r}", file=sys.stderr, flush=True)
        os._exit(127)
    os.close(out)
    (STATE / f"{unit}.pid").write_text(str(pid))


def stop(unit):
    pid = main_pid(unit)
    if pid is None:
        return
    targets = [pid] if unit_key(unit, "KillMode") == "process" else group_pids(unit) or [pid]
    for p in targets:
        try:
            os.kill(p, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + STOP_TIMEOUT
    while main_pid(unit) and time.monotonic() < deadline:
        time.sleep(0.05)
    if main_pid(unit):
        os.kill(pid, signal.SIGKILL)
    (STATE / f"{unit}.pid").unlink(missing_ok=True)


def job(verb, unit):
    """Runs a job in a session of its own and waits for it."""
    child = os.fork()
    if child == 0:
        code = 0
        try:
            os.setsid()
            # The job outlives a caller that is killed; its output would go to a closed pipe.
            null = os.open("/dev/null", os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            if verb in ("stop", "restart"):
                stop(unit)
            if verb in ("start", "restart"):
                start(unit)
        except BaseException:
            code = 1
        os._exit(code)
    _, status = os.waitpid(child, 0)
    return os.waitstatus_to_exitcode(status)


def main(args):
    with open(STATE / "calls", "a") as f:
        f.write(" ".join(args) + "\n")
    words = [a for a in args if not a.startswith("--")]
    if not words:
        return 1
    verb, units = words[0], [unit_name(u) for u in words[1:]]
    if verb in ("daemon-reload", "enable", "disable"):
        return 0
    if verb in ("start", "stop", "restart"):
        return max((job(verb, u) for u in units), default=0)
    if verb == "try-restart":
        return max((job("restart", u) for u in units if main_pid(u)), default=0)
    if verb == "is-active":
        return 0 if all(main_pid(u) for u in units) else 3
    if verb == "status":
        for u in units:
            pid = main_pid(u)
            print(f"* {u}\n     Active: {'active (running)' if pid else 'inactive (dead)'}")
            if pid:
                print(f"   Main PID: {pid}")
        return 0 if all(main_pid(u) for u in units) else 3
    print(f"systemctl stand-in: unknown command {verb}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
