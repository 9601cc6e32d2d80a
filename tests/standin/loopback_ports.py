"""Loopback TCP ports for servers that a test starts a little later (the programs under test, a
restarted broker).

A port the kernel hands out for port 0 comes from its ephemeral range, from which it also hands
out ports to every other socket bound to port 0 and to outgoing connections: between the choice
and the server's own bind, another test running side by side may take it. These ports are drawn
below that range instead, where the kernel hands out nothing. Each pytest-xdist worker draws from
a slice of its own, the tests' processes from one half of it and the stand-in platform from the
other, and a process does not hand out a port twice, so no two servers of the run are given the
same port while they may still need it.
"""

import os
import random
import socket

SPAN = 16000  # ports just below the ephemeral range

_given = set()  # handed out by this process


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def _span(upper):
    """[first, end) of the ports this process may draw, or None where no span lies below the
    ephemeral range (the kernel's choice is taken then)."""
    low = _ephemeral_low()
    if low is None or low - SPAN < 10000:
        return None
    first, width = low - SPAN, SPAN
    worker = os.environ.get("PYTEST_XDIST_WORKER", "")
    count = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1") or 1)
    if worker.startswith("gw") and worker[2:].isdigit() and count > 1:
        width = SPAN // count
        first += (int(worker[2:]) % count) * width
    width //= 2
    return (first + width, first + 2 * width) if upper else (first, first + width)


def _bind(port):
    s = socket.socket()
    try:
        # Any address, without SO_REUSEADDR: free of every other use, lingering closes included.
        s.bind(("0.0.0.0", port))
        return s
    except OSError:
        s.close()
        return None


def unclaimed_ports(n, upper=False):
    """n distinct ports that were free a moment ago; each is held while the next is chosen.
    `upper`: the stand-in platform's half of the slice."""
    span = _span(upper)
    if span is not None and len(_given) > (span[1] - span[0]) // 2:
        _given.clear()  # long-finished tests held the oldest ones
    held = []
    try:
        while len(held) < n:
            if span is None:
                s = socket.socket()
                s.bind(("127.0.0.1", 0))
            else:
                s = None
                for _ in range(500):
                    port = random.randrange(*span)
                    if port not in _given and (s := _bind(port)) is not None:
                        break
                if s is None:
                    raise RuntimeError(f"no free port in {span[0]}-{span[1] - 1}")
            held.append(s)
        ports = [s.getsockname()[1] for s in held]
        _given.update(ports)
        return ports
    finally:
        for s in held:
            s.close()
