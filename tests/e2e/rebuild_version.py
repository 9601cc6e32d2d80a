#!/usr/bin/env python3
"""Builds qor-agent and qor-updater again with only their version constants changed, reusing a
built Ninja tree.

The versions are defined in one generated source, generated/qor/build_info.cpp; the header that
declares them does not change with them. This runs the tree's own build commands (as
`ninja -t commands` lists them) for just what depends on that source: its object, compiled from an
edited copy, the static library that holds it, and the two programs. The results go below OUT,
which then looks like a build directory to scripts/package.sh: OUT/bin/qor-agent,
OUT/bin/qor-updater and OUT/generated/qor/build_info.cpp. The tree itself is left untouched.

Usage: rebuild_version.py BUILD_DIR OUT --agent-version V --updater-version V [-j N]
"""

import argparse
import concurrent.futures
import os
import pathlib
import re
import subprocess
import sys
import time

SOURCE = "generated/qor/build_info.cpp"
PROGRAMS = ("qor-agent", "qor-updater")


def ninja(build, *args):
    r = subprocess.run(["ninja", "-C", str(build), *args], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"rebuild_version: ninja {' '.join(args)} failed: {r.stdout}{r.stderr}")
    return r.stdout


def output_of(cmd):
    """The file a build command writes: its -o argument, or the archive of an ar command."""
    m = re.search(r"(?:^|\s)-o\s+(\S+)", cmd)
    if m:
        return m.group(1)
    m = re.search(r"\bar\s+\w+\s+(\S+)", cmd)
    return m.group(1) if m else None


def compiled_source(cmd):
    """The source file a compile command reads (its -c argument), or None."""
    m = re.search(r"(?:^|\s)-c\s+(\S+)", cmd)
    return m.group(1) if m else None


def uses(cmd, path):
    """True when `path` is one whole argument of the command."""
    return re.search(rf"(?<=\s){re.escape(path)}(?=\s|$)", cmd) is not None


def replace_paths(cmd, mapping):
    # Whole arguments only: a path is preceded by a blank and followed by a blank or the end.
    def sub(m):
        return mapping.get(m.group(0), m.group(0))
    return re.sub(r"(?<=\s)[^\s]+(?=\s|$)", sub, cmd)


def run(cmd, build):
    r = subprocess.run(cmd, shell=True, cwd=build, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"rebuild_version: command failed:\n{cmd}\n{r.stdout}{r.stderr}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", type=pathlib.Path)
    ap.add_argument("out", type=pathlib.Path)
    ap.add_argument("--agent-version", required=True)
    ap.add_argument("--updater-version", required=True)
    ap.add_argument("-j", type=int, default=2)
    a = ap.parse_args()
    build, out = a.build.resolve(), a.out.resolve()

    # The programs must match their sources, or the copies would differ in more than the version.
    dry = ninja(build, "-n", *PROGRAMS)
    if "no work to do" not in dry:
        sys.exit(f"rebuild_version: {build} is not up to date for {' '.join(PROGRAMS)}: build it first")

    text = (build / SOURCE).read_text()
    for constant, version in (("kAgentVersion", a.agent_version), ("kUpdaterVersion", a.updater_version)):
        if not re.fullmatch(r"[0-9A-Za-z.+~-]+", version):
            sys.exit(f"rebuild_version: bad version {version!r}")
        text, n = re.subn(rf'({constant} = ")[^"]*(")', rf"\g<1>{version}\g<2>", text)
        if n != 1:
            sys.exit(f"rebuild_version: no {constant} in {build / SOURCE}")
    (out / SOURCE).parent.mkdir(parents=True, exist_ok=True)
    (out / SOURCE).write_text(text)

    commands = []
    for cmd in ninja(build, "-t", "commands", *PROGRAMS).splitlines():
        if cmd not in commands:
            commands.append(cmd)

    # What changes: the object of the edited source, then every command output built from a
    # changed input (the library holding it, then the programs), in the order Ninja lists them.
    # Each step records the changed files it reads, so that independent ones run side by side.
    changed = {}
    steps = []  # (target, command, changed inputs)
    for cmd in commands:
        target = output_of(cmd)
        if target is None:
            continue
        source = compiled_source(cmd)
        if source is not None:
            if os.path.normpath(os.path.join(build, source)) != str(build / SOURCE):
                continue
            changed[source] = str(out / SOURCE)
            inputs = set()
        else:
            inputs = {p for p in changed if uses(cmd, p)}
            if not inputs:
                continue
        changed[target] = str(out / target)
        steps.append((target, cmd, inputs))
    if not any(compiled_source(cmd) for _, cmd, _ in steps):
        sys.exit(f"rebuild_version: no command of {' '.join(PROGRAMS)} compiles {SOURCE}")
    for program in PROGRAMS:
        if f"bin/{program}" not in changed:
            sys.exit(f"rebuild_version: bin/{program} was not rebuilt: its commands do not use {SOURCE}")

    prepared = []
    for target, cmd, inputs in steps:
        cmd = replace_paths(cmd, changed)
        # The build tree's dependency file stays as it is.
        cmd = re.sub(r"\s-MD\s+-MT\s+\S+\s+-MF\s+\S+", "", cmd)
        pathlib.Path(changed[target]).parent.mkdir(parents=True, exist_ok=True)
        prepared.append((target, cmd, inputs))

    t0 = time.monotonic()
    done = set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.j) as pool:
        while prepared:
            ready = [s for s in prepared if s[2] <= done]
            if not ready:
                sys.exit("rebuild_version: the remaining steps wait on one another")
            list(pool.map(lambda s: run(s[1], build), ready))
            done |= {s[0] for s in ready}
            prepared = [s for s in prepared if s not in ready]
    t1 = time.monotonic()
    objects = sum(1 for _, cmd, _ in steps if compiled_source(cmd))
    print(f"{objects} object recompiled, {len(steps) - objects - len(PROGRAMS)} library and {len(PROGRAMS)} "
          f"programs linked in {t1 - t0:.1f} s")
    for program in PROGRAMS:
        print(out / "bin" / program)


if __name__ == "__main__":
    main()
