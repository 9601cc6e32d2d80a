#!/usr/bin/python3
"""Memory and threads of the idle agent with both gRPC servers up.

Runs the agent as it is shipped: the program inside a .deb (--deb, unpacked with dpkg-deb), or else
the build's program stripped exactly as scripts/package.sh strips it for the package. Settings,
store and log live in a temporary directory; both gRPC ports are free ports from the kernel. The
platform is the stand-in (registered and connected to its broker, the usual idle state of a
device) or, with --platform none, an address where nothing answers (the agent only retries).
--cpus pins the agent to those CPUs (default: two away from 0-1); --cores makes sysconf report
that many processors to it (default 2, a terminal's count), since gRPC sizes its thread pools by
the configured processors, which pinning leaves alone.

After the servers answer (with the stand-in, also once the broker connection is up) and SETTLE
seconds have passed, it samples the agent for SAMPLE seconds and reports from
/proc/PID/smaps_rollup the largest Rss, Pss and private memory (Private_Clean + Private_Dirty)
seen, its dirty and anonymous parts, and the threads (with their names). Private memory counts
every page that no other process maps, so it includes the clean, file-backed pages of the program
itself and of shared libraries nothing else on the machine has loaded: on a busy build machine a
shared library is often shared with other test runs, on a terminal with nobody. Private_Dirty is
the part that cannot be dropped. --detail adds the mappings with the largest Rss. --baseline also
measures, the same way, the build's grpc-baseline (the two gRPC endpoints alone, linked as the
agent is): what the agent costs beyond that is the cost of its own work and libraries;
baseline_openssl is the same program with OpenSSL loaded and initialised, as in every program that
speaks TLS. Prints one JSON line; it reports, it does not pass or fail.

On kernels whose page cache holds files in large folios, a file mapping's Rss comes close to the
whole file once a few of its pages are touched (a fault maps the whole folio), so there the sizes
of the program and of the libraries it loads show almost 1:1 in Rss.

    tests/bench/idle_memory.py [--build build] [--deb FILE] [--platform standin|none]
                               [--cpus 2,3] [--cores 2] [--env NAME=VALUE]...
                               [--settle 20] [--sample 10] [--detail] [--baseline]
"""

import argparse
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "standin"))
from launcher import Standin  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def rollup(pid):
    """smaps_rollup in KiB: Rss, Pss, private."""
    values = {}
    for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        key, _, rest = line.partition(":")
        values[key] = int(rest.split()[0])
    return {"rss": values["Rss"], "pss": values["Pss"],
            "private": values["Private_Clean"] + values["Private_Dirty"],
            "private_dirty": values["Private_Dirty"], "anonymous": values["Anonymous"]}


def by_mapping(pid, top=40):
    """The mappings (file, [heap], [stack], anonymous) with the largest Rss:
    {name: [Rss, Private_Clean, Private_Dirty]} in KiB."""
    sums, name = {}, None
    fields = {"Rss:": 0, "Private_Clean:": 1, "Private_Dirty:": 2}
    for line in pathlib.Path(f"/proc/{pid}/smaps").read_text().splitlines():
        head = line.split()
        if head and "-" in head[0] and not head[0].endswith(":"):
            name = os.path.basename(head[5]) if len(head) > 5 else "[anon]"
        elif head and head[0] in fields:
            sums.setdefault(name, [0, 0, 0])[fields[head[0]]] += int(head[1])
    return dict(sorted(sums.items(), key=lambda kv: -kv[1][0])[:top])


def threads(pid):
    return len(list(pathlib.Path(f"/proc/{pid}/task").iterdir()))


CONNECT_WAIT = 90


def thread_names(pid):
    names = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
        except OSError:
            continue  # ended meanwhile
        names[name] = names.get(name, 0) + 1
    return dict(sorted(names.items()))


def shipped_program(args, tmp):
    """The agent as the package carries it, and how it was obtained."""
    if args.deb:
        root = tmp / "root"
        subprocess.run(["dpkg-deb", "-x", args.deb, str(root)], check=True)
        os.sync()
        return root / "usr/sbin/qor-agent", f"deb {pathlib.Path(args.deb).name}"
    return strip_copy(f"{args.build}/bin/qor-agent", tmp / "qor-agent"), "stripped build program"


# sysconf's processor counts, for a program started with it preloaded: the thread pools that
# gRPC sizes by the number of configured processors (taskset does not change that number) come
# out as on a device with that many cores.
CORES_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>
long sysconf(int name) {
  static long (*real)(int);
  if (name == _SC_NPROCESSORS_CONF || name == _SC_NPROCESSORS_ONLN) return atol(getenv("QOR_BENCH_CORES"));
  if (!real) real = (long (*)(int))dlsym(RTLD_NEXT, "sysconf");
  return real(name);
}
"""


def cores_shim(tmp, cores):
    src, lib = tmp / "cores.c", tmp / "cores.so"
    src.write_text(CORES_SHIM)
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(lib), str(src), "-ldl"], check=True)
    return {"LD_PRELOAD": str(lib), "QOR_BENCH_CORES": str(cores)}


def mib(kib):
    return round(kib / 1024, 2)


def strip_copy(source, target):
    subprocess.run(["strip", "--remove-section=.comment", "--remove-section=.note",
                    "-o", str(target), str(source)], check=True)
    # Written back before it runs: pages of a file still dirty in the page cache would show up
    # as the program's dirty memory.
    fd = os.open(target, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
    return target


def sample(args, tmp, argv, env, ready_port, ports=None, connected=None):
    """Starts argv, waits until ready_port answers and SETTLE has passed, samples for SAMPLE.
    `ports` (name: port) are checked as still answering at the end, before the program stops.
    `connected(pid)`, when given, must also hold before SETTLE starts (at most CONNECT_WAIT s)."""
    if args.cores:
        env.update(cores_shim(tmp, args.cores))
    env.update(kv.split("=", 1) for kv in args.env)
    cpus = {int(c) for c in args.cpus.split(",")} if args.cpus else None
    proc = subprocess.Popen([str(a) for a in argv], env=env, cwd=tmp, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL,
                            preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
    try:
        deadline = time.monotonic() + 30
        while not answers(ready_port) and time.monotonic() < deadline:
            if proc.poll() is not None:
                return {"error": f"{pathlib.Path(argv[0]).name} exited with {proc.returncode}"}
            time.sleep(0.2)
        link = None
        if connected:
            # The agent registers after a random delay of up to 30 s.
            deadline = time.monotonic() + CONNECT_WAIT
            while not (link := connected(proc.pid)) and time.monotonic() < deadline and proc.poll() is None:
                time.sleep(0.5)
        time.sleep(args.settle)
        peak = dict.fromkeys(("rss", "pss", "private", "private_dirty", "anonymous"), 0)
        peak_threads = 0
        end = time.monotonic() + args.sample
        while True:
            now = rollup(proc.pid)
            peak = {k: max(peak[k], now[k]) for k in peak}
            peak_threads = max(peak_threads, threads(proc.pid))
            if time.monotonic() >= end:
                break
            time.sleep(0.5)
        listening = {name: answers(port) for name, port in (ports or {}).items()}
        return {
            **({"listening": listening} if ports else {}),
            **({"connected": link} if connected else {}),
            "rss_mib": mib(peak["rss"]), "pss_mib": mib(peak["pss"]),
            "private_mib": mib(peak["private"]), "private_dirty_mib": mib(peak["private_dirty"]),
            "anonymous_mib": mib(peak["anonymous"]),
            "threads": peak_threads, "thread_names": thread_names(proc.pid),
            "alive": proc.poll() is None,
            **({"kib_by_mapping_rss_clean_dirty": by_mapping(proc.pid)} if args.detail else {}),
        }
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def measure(args, tmp, program, extra_env):
    qora, qoru = free_port(), free_port()
    env = dict(os.environ, CONFIG_FILE=f"{tmp}/config.yml", QORA_STORAGE_FILE=f"{tmp}/storage.db",
               QORA_LOG_FILE=str(tmp / "qora.log"), QORA_LOG_LEVEL="info", QORA_SENTRY_DSN="",
               QORA_PORT=str(qora), QORU_PORT=str(qoru), **extra_env)
    # Connected: Paho's receive thread runs only while a broker connection is up.
    connected = (lambda pid: "MQTTAsync_rcv" in thread_names(pid)) if args.platform == "standin" else None
    return sample(args, tmp, [program], env, qoru, {"QORA_PORT": qora, "QORU_PORT": qoru}, connected)


def measure_baseline(args, tmp, *flags):
    """The same figures for grpc-baseline: both endpoints and nothing else, linked as the agent."""
    source = pathlib.Path(args.build) / "bin" / "grpc-baseline"
    if not source.exists():
        return {"error": f"{source} not built (configure with -DQOR_BUILD_BENCHMARKS=ON)"}
    program = strip_copy(source, tmp / "grpc-baseline")
    public, loopback = free_port(), free_port()
    return {"size_kib": program.stat().st_size // 1024,
            **sample(args, tmp, [program, *flags, public, loopback], dict(os.environ), loopback)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--deb", help="a qor-agent .deb; its program is measured instead of the build's")
    ap.add_argument("--platform", choices=("standin", "none"), default="standin")
    ap.add_argument("--cpus", default="2,3", help="CPUs the agent may run on ('' for all)")
    ap.add_argument("--cores", type=int, default=2,
                    help="processors the agent is told the device has (0: the machine's own)")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="an extra environment variable of the agent (repeatable)")
    ap.add_argument("--settle", type=float, default=20)
    ap.add_argument("--sample", type=float, default=10)
    ap.add_argument("--detail", action="store_true", help="also the mappings with the largest Rss")
    ap.add_argument("--baseline", action="store_true",
                    help="also measure grpc-baseline (the two endpoints alone) the same way")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="qor-idlemem-") as name:
        tmp = pathlib.Path(name)
        program, kind = shipped_program(args, tmp)
        report = {"program": kind, "size_kib": program.stat().st_size // 1024,
                  "platform": args.platform, "cpus": args.cpus or "all",
                  "cores": args.cores or os.cpu_count(), "env": args.env}
        if args.platform == "none":
            report.update(measure(args, tmp, program, {
                "QOR_REG_HOST": f"https://127.0.0.1:{free_port()}",
                "QOR_MQTT_HOST": "mqtts://127.0.0.1", "QOR_MQTT_PORT": str(free_port())}))
        else:
            # A long window: the agent stays connected while it is measured.
            with Standin(tmp / "platform", schedule=(3600, 60, 3600)) as platform:
                report.update(measure(args, tmp, program, {
                    "QOR_REG_HOST": platform.reg_url, "QOR_MQTT_HOST": platform.mqtt_host,
                    "QOR_MQTT_PORT": str(platform.mqtt_port), "SSL_CERT_FILE": platform.ca_file}))
        if args.baseline:
            report["baseline"] = measure_baseline(args, tmp)
            report["baseline_openssl"] = measure_baseline(args, tmp, "--openssl")
        print(json.dumps(report, ensure_ascii=False))
        failed = any("error" in part for part in (report, report.get("baseline", {}),
                                                  report.get("baseline_openssl", {})))
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
