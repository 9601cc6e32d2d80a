#!/usr/bin/python3
"""Idle cost of the agent on a terminal-sized machine, beside grpc-baseline in the same run.

States (--states, comma-separated, default all four):
  window    registered and connected, inside a long connection window (sampled after the window's
            statistics send is over);
  pause     registered, in the pause after a short window (the broker is disconnected);
  none      no platform at all: registration and broker addresses where nothing answers;
  cycle     windows of --ttl s and pauses of --next s, sampled across both (windows counted).
The baseline is the build's grpc-baseline with OpenSSL initialised (the two gRPC endpoints alone,
linked as the agent is). Every program runs pinned to --cpus and with sysconf reporting --cores
processors (gRPC sizes its pools by that count; pinning leaves it alone), as on a 2-core terminal.

Per state: threads (peak while sampled, and by name), wake-ups per second (the voluntary and
involuntary context switches of all threads over the sample), CPU, and the largest Pss and
Private_Dirty of /proc/PID/smaps_rollup. Prints one JSON line per state and a table at the end;
it reports, it does not pass or fail. Other work on the machine shows in the wake-ups only
through the kernel's scheduling, not in the counts of the agent's own sleeps.

    tests/bench/idle_cost.py [--build build] [--states window,pause,none] [--cpus 2,3] [--cores 2]
                             [--settle 20] [--measure 30] [--ttl 20] [--next 20]
"""

import argparse
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "standin"))
sys.path.insert(0, str(ROOT / "tests" / "bench"))
from launcher import Standin  # noqa: E402
from idle_memory import answers, cores_shim, free_port, rollup, strip_copy, thread_names  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def switches(pid):
    """Context switches of the threads alive now, by thread id."""
    out = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            n = 0
            for line in (task / "status").read_text().splitlines():
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    n += int(line.split()[1])
            out[task.name] = n
        except OSError:
            pass  # a thread that ended meanwhile
    return out


def switches_by_name(pid, before):
    """Per thread name: switches since `before` (threads born since count from zero)."""
    names = {}
    for tid, n in switches(pid).items():
        try:
            name = pathlib.Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip()
        except OSError:
            continue
        names[name] = names.get(name, 0) + n - before.get(tid, 0)
    return names


def threads(pid):
    return len(list(pathlib.Path(f"/proc/{pid}/task").iterdir()))


def log_msgs(path):
    if not path.exists():
        return []
    out = []
    for line in path.read_text().splitlines():
        try:
            out.append(json.loads(line).get("msg", ""))
        except ValueError:
            pass
    return out


def wait_until(cond, timeout, proc):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        if cond():
            return True
        time.sleep(0.2)
    return False


def sample(pid, seconds):
    """Threads, wake-ups, CPU and memory of a running program over `seconds`."""
    sw0, cpu0, t0 = switches(pid), cpu_seconds(pid), time.monotonic()
    peak_threads, pss, dirty = 0, 0, 0
    while True:
        r = rollup(pid)
        pss, dirty = max(pss, r["pss"]), max(dirty, r["private_dirty"])
        peak_threads = max(peak_threads, threads(pid))
        if time.monotonic() - t0 >= seconds:
            break
        time.sleep(0.5)
    elapsed = time.monotonic() - t0
    by_name = switches_by_name(pid, sw0)
    return {
        "measured_s": round(elapsed, 1),
        "threads": peak_threads,
        "thread_names": thread_names(pid),
        "wakeups_per_s": round(sum(by_name.values()) / elapsed, 2),
        "wakeups_per_s_by_name": {k: round(v / elapsed, 2) for k, v in sorted(by_name.items()) if v},
        "cpu_percent_of_a_core": round(100.0 * (cpu_seconds(pid) - cpu0) / elapsed, 3),
        "pss_mib": round(pss / 1024, 2),
        "private_dirty_mib": round(dirty / 1024, 2),
    }


def start(argv, env, cpus, cwd):
    return subprocess.Popen([str(a) for a in argv], env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL,
                            preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=40)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def measure_agent(args, tmp, program, state, cpus, shim):
    work = tmp / state
    work.mkdir()
    log = work / "qora.log"
    env = dict(os.environ, CONFIG_FILE=f"{work}/config.yml", QORA_STORAGE_FILE=f"{work}/storage.db",
               QORA_LOG_FILE=str(log), QORA_LOG_LEVEL="info", QORA_SENTRY_DSN="",
               QORA_PORT=str(free_port()), QORU_PORT=str(free_port()), **shim)
    schedule = {"window": (3600, 60, 3600), "pause": (8, 3600, 3600),
                "cycle": (args.ttl, args.next, 3600)}.get(state)

    def run(platform):
        if platform:
            env.update(QOR_REG_HOST=platform.reg_url, QOR_MQTT_HOST=platform.mqtt_host,
                       QOR_MQTT_PORT=str(platform.mqtt_port), SSL_CERT_FILE=platform.ca_file)
        else:
            env.update(QOR_REG_HOST=f"https://127.0.0.1:{free_port()}", QOR_MQTT_HOST="mqtts://127.0.0.1",
                       QOR_MQTT_PORT=str(free_port()))
        proc = start([program], env, cpus, work)
        try:
            if not wait_until(lambda: answers(int(env["QORU_PORT"])), 30, proc):
                return {"error": "the agent did not come up"}
            # The agent registers after a random delay of up to 30 s.
            reached = {
                "window": lambda: "Работа с очередью запущена" in log_msgs(log),
                "cycle": lambda: "Работа с очередью запущена" in log_msgs(log),
                "pause": lambda: any(m.startswith("Пауза перед очередным подключением") for m in log_msgs(log)),
                "none": lambda: True,
            }[state]
            if not wait_until(reached, 120, proc):
                return {"error": f"state {state} not reached", "log": log_msgs(log)[-10:]}
            time.sleep(args.settle)
            out = sample(proc.pid, args.measure)
            if state == "cycle":
                msgs = log_msgs(log)
                out["windows_opened"] = msgs.count("Успешное подключение к облаку")
                out["windows_closed"] = msgs.count("Отключение от MQTT брокера")
            out["alive"] = proc.poll() is None
            return out
        finally:
            stop(proc)

    if state == "none":
        return run(None)
    with Standin(work / "platform", schedule=schedule) as platform:
        return run(platform)


def measure_baseline(args, tmp, cpus, shim):
    source = pathlib.Path(args.build) / "bin" / "grpc-baseline"
    if not source.exists():
        return {"error": f"{source} not built (configure with -DQOR_BUILD_BENCHMARKS=ON)"}
    program = strip_copy(source, tmp / "grpc-baseline")
    loopback = free_port()
    proc = start([program, "--openssl", free_port(), loopback], dict(os.environ, **shim), cpus, tmp)
    try:
        if not wait_until(lambda: answers(loopback), 30, proc):
            return {"error": "grpc-baseline did not come up"}
        time.sleep(args.settle)
        return sample(proc.pid, args.measure)
    finally:
        stop(proc)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--states", default="window,pause,none")
    ap.add_argument("--cpus", default="2,3", help="CPUs every program may run on ('' for all)")
    ap.add_argument("--cores", type=int, default=2, help="processors sysconf reports (0: the machine's)")
    ap.add_argument("--settle", type=float, default=20)
    ap.add_argument("--measure", type=float, default=30)
    ap.add_argument("--ttl", type=int, default=20)
    ap.add_argument("--next", type=int, default=20)
    args = ap.parse_args()
    cpus = {int(c) for c in args.cpus.split(",")} if args.cpus else None

    rows = {}
    with tempfile.TemporaryDirectory(prefix="qor-idle-") as name:
        tmp = pathlib.Path(name)
        shim = cores_shim(tmp, args.cores) if args.cores else {}
        program = strip_copy(f"{args.build}/bin/qor-agent", tmp / "qor-agent")
        rows["grpc-baseline"] = measure_baseline(args, tmp, cpus, shim)
        print(json.dumps({"state": "grpc-baseline", **rows["grpc-baseline"]}, ensure_ascii=False), flush=True)
        for state in args.states.split(","):
            rows[state] = measure_agent(args, tmp, program, state, cpus, shim)
            print(json.dumps({"state": state, **rows[state]}, ensure_ascii=False), flush=True)

    print(f"\n| state | threads | wake-ups/s | PSS MiB | private dirty MiB |   (cpus {args.cpus or 'all'}, "
          f"sysconf {args.cores or os.cpu_count()} processors)")
    print("|---|---|---|---|---|")
    for state, r in rows.items():
        if "error" in r:
            print(f"| {state} | {r['error']} | | | |")
            continue
        print(f"| {state} | {r['threads']} | {r['wakeups_per_s']} | {r['pss_mib']} | {r['private_dirty_mib']} |")
    return 1 if any("error" in r for r in rows.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
