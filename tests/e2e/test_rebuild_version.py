"""rebuild_version.py: the programs it builds at another version carry that version and no trace
of the build's own, and the build tree stays as it was."""

import subprocess
import sys

from conftest import BUILD, HERE
from test_packages import NAMES, program_version

PROGRAMS = [BUILD / "bin" / name for name in NAMES]


def test_rebuilt_programs_carry_only_the_new_versions(tmp_path):
    old = {n: program_version(BUILD, n) for n in NAMES}
    new = {"qor-agent": "97.1.2.3", "qor-updater": "98.4.5.6"}
    before = {p: p.stat().st_mtime_ns for p in PROGRAMS}
    out = tmp_path / "out"
    r = subprocess.run([sys.executable, str(HERE / "rebuild_version.py"), str(BUILD), str(out),
                        "--agent-version", new["qor-agent"], "--updater-version", new["qor-updater"]],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    assert {n: program_version(out, n) for n in NAMES} == new

    for name in NAMES:
        data = (out / "bin" / name).read_bytes()
        original = (BUILD / "bin" / name).read_bytes()
        for v in old.values():
            # A copy of a version outside the one generated source would stay behind here.
            assert v.encode() in original, (name, v)
            assert v.encode() not in data, f"{name} still carries {v}"
        assert new[name].encode() in data

    # The tree itself: same programs, same values, nothing left for Ninja to redo.
    assert {p: p.stat().st_mtime_ns for p in PROGRAMS} == before
    assert {n: program_version(BUILD, n) for n in NAMES} == old
    dry = subprocess.run(["ninja", "-C", str(BUILD), "-n", *NAMES], capture_output=True, text=True)
    assert "no work to do" in dry.stdout, dry.stdout


def test_refuses_a_version_that_is_no_package_version(tmp_path):
    r = subprocess.run([sys.executable, str(HERE / "rebuild_version.py"), str(BUILD), str(tmp_path / "out"),
                        "--agent-version", '1.0"; int x = "', "--updater-version", "1.0"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode != 0
    assert "bad version" in r.stderr
    assert not (tmp_path / "out" / "bin").exists()
