#!/usr/bin/env python3
"""Builds qor-agent and qor-updater again with only their version constants changed, reusing a
built Ninja tree.

The versions reach the code only through the generated qor/build_info.h. This runs the tree's own
build commands (as `ninja -t commands` lists them) for just what depends on that header: the
objects that include it (from Ninja's dependency log), recompiled with an edited copy of the
header first on the include path, the static libraries that hold them, and the two programs. The
results go below OUT, which then looks like a build directory to scripts/package.sh:
OUT/bin/qor-agent, OUT/bin/qor-updater and OUT/generated/qor/build_info.h. The tree itself is left
untouched.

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

HEADER = "generated/qor/build_info.h"
PROGRAMS = ("qor-agent", "qor-updater")


def ninja(build, *args):
    r = subprocess.run(["ninja", "-C", str(build), *args], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"rebuild_version: ninja {' '.join(args)} failed: {r.stdout}{r.stderr}")
    return r.stdout


def header_users(build):
    """Objects whose recorded dependencies include the generated header."""
    header = str(build / HEADER)
    users, current = set(), None
    for line in ninja(build, "-t", "deps").splitlines():
        if line and not line[0].isspace():
            current = line.split(":", 1)[0]
        elif line.strip() and os.path.normpath(os.path.join(build, line.strip())) == header:
            users.add(current)
    return users


def output_of(cmd):
    """The file a build command writes: its -o argument, or the archive of an ar command."""
    m = re.search(r"(?:^|\s)-o\s+(\S+)", cmd)
    if m:
        return m.group(1)
    m = re.search(r"\bar\s+\w+\s+(\S+)", cmd)
    return m.group(1) if m else None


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

    text = (build / HEADER).read_text()
    for constant, version in (("kAgentVersion", a.agent_version), ("kUpdaterVersion", a.updater_version)):
        text, n = re.subn(rf'({constant} = ")[^"]*(")', rf"\g<1>{version}\g<2>", text)
        if n != 1:
            sys.exit(f"rebuild_version: no {constant} in {build / HEADER}")
    (out / HEADER).parent.mkdir(parents=True, exist_ok=True)
    (out / HEADER).write_text(text)

    users = header_users(build)
    commands = []
    for cmd in ninja(build, "-t", "commands", *PROGRAMS).splitlines():
        if cmd not in commands:
            commands.append(cmd)

    # What changes: the header's users, every command output built from a changed input (the
    # libraries holding them, then the programs), in the order Ninja lists them.
    changed = {}
    steps = []
    for cmd in commands:
        target = output_of(cmd)
        if target is None:
            continue
        is_compile = " -c " in cmd
        if (is_compile and target in users) or (not is_compile and any(
                re.search(rf"(?<=\s){re.escape(p)}(?=\s|$)", cmd) for p in changed)):
            changed[target] = str(out / target)
            steps.append((is_compile, cmd))
    for program in PROGRAMS:
        if f"bin/{program}" not in changed:
            sys.exit(f"rebuild_version: bin/{program} was not rebuilt: its commands do not use {HEADER}")

    include = f"-I{out / 'generated'}"
    compiles, rest = [], []
    for is_compile, cmd in steps:
        cmd = replace_paths(cmd, changed)
        if is_compile:
            cmd = re.sub(r"\s-MD\s+-MT\s+\S+\s+-MF\s+\S+", "", cmd)
            compiler, args = cmd.split(" ", 1)
            cmd = f"{compiler} {include} {args}"
        pathlib.Path(output_of(cmd)).parent.mkdir(parents=True, exist_ok=True)
        (compiles if is_compile else rest).append(cmd)

    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.j) as pool:
        list(pool.map(lambda c: run(c, build), compiles))
    t1 = time.monotonic()
    for cmd in rest:
        run(cmd, build)
    t2 = time.monotonic()
    print(f"{len(compiles)} objects recompiled in {t1 - t0:.1f} s, {len(rest) - len(PROGRAMS)} libraries "
          f"and {len(PROGRAMS)} programs linked in {t2 - t1:.1f} s")
    for program in PROGRAMS:
        print(out / "bin" / program)


if __name__ == "__main__":
    main()
