"""The Debian packages built by scripts/package.sh: contents, lintian, and install, upgrade and
removal with real dpkg in a private copy of this system (tests/e2e/package_root.sh) with a
stand-in systemctl that records its calls."""

import os
import pathlib
import re
import shutil
import subprocess
import uuid

import pytest
from conftest import BUILD, HERE, Sandbox

REPO = HERE.parent.parent
PACKAGE_SH = REPO / "scripts" / "package.sh"
ROOT_SH = HERE / "package_root.sh"
ARMHF_BUILD = pathlib.Path(os.environ.get("QOR_ARMHF_BUILD_DIR", REPO / "build-armhf"))
NAMES = ("qor-agent", "qor-updater")

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="dpkg in a private root needs root (mount namespaces)")


def program_version(build: pathlib.Path, name: str) -> str:
    constant = {"qor-agent": "kAgentVersion", "qor-updater": "kUpdaterVersion"}[name]
    text = (build / "generated" / "qor" / "build_info.cpp").read_text()
    return re.search(rf'{constant} = "([^"]*)"', text).group(1)


def package(build: pathlib.Path, out: pathlib.Path, *args) -> dict:
    r = subprocess.run(["bash", str(PACKAGE_SH), str(build), "--out", str(out), *args],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    debs = {}
    for line in r.stdout.split():
        name = pathlib.Path(line).name.split("_")[0]
        debs[name] = line
    assert sorted(debs) == sorted(NAMES), r.stdout
    return debs


def field(deb: str, name: str) -> str:
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True, check=True).stdout.strip()


def member(deb: str, path: str) -> str:
    """One file of the package's data, as text."""
    listing = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
    return subprocess.run(["tar", "-xO", f"./{path}"], input=listing, capture_output=True, check=True).stdout.decode()


def standin_package(out: pathlib.Path, name: str, arch: str = "all") -> str:
    """An empty package that stands in for a dependency this machine lacks (sudo), for every
    architecture or, like the real one, for one."""
    stage = out / f"{name}-standin-{arch}"
    (stage / "DEBIAN").mkdir(parents=True)
    multi = "Multi-Arch: foreign\n" if arch == "all" else ""
    (stage / "DEBIAN" / "control").write_text(
        f"Package: {name}\nVersion: 0.0-standin\nArchitecture: {arch}\n{multi}"
        "Maintainer: tests <tests@localhost>\nDescription: stand-in for the package tests\n")
    deb = out / f"{name}-standin-{arch}.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(stage), str(deb)], check=True,
                   capture_output=True)
    return str(deb)


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    """Both packages at revision 1 and, from the same programs, revision 2."""
    out = tmp_path_factory.mktemp("debs")
    return {1: package(BUILD, out / "r1"), 2: package(BUILD, out / "r2", "--revision", "2"),
            "standins": [standin_package(out, n) for n in ("sudo",)
                         if subprocess.run(["dpkg-query", "-W", n], capture_output=True).returncode != 0]}


class Root(Sandbox):
    """A private copy of this system kept in a work dir across commands (see package_root.sh),
    with the sandbox's stand-in systemctl first on PATH."""

    def run(self, *argv, systemd=True, cgroup=None, check=True):
        cmd = ["unshare", "-m", "--propagation", "private", str(ROOT_SH), str(self.root), *argv]
        if cgroup is not None:
            cmd = ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', str(cgroup), *cmd]
        env = self.env({"SYSTEMD_RUNNING": "1" if systemd else "0", "QORU_SENTRY_DSN": ""})
        r = subprocess.run(cmd, env=env, cwd=self.cwd, capture_output=True, text=True, timeout=300)
        assert not check or r.returncode == 0, r.stdout + r.stderr
        return r

    def calls(self):
        """systemctl calls since the last look."""
        lines = self.systemctl_calls()
        self.systemctl_log.unlink(missing_ok=True)
        return lines

    def status(self, name):
        r = self.run("dpkg-query", "-W", "-f=${db:Status-Abbrev}${Version}", name, check=False)
        return r.stdout.strip() if r.returncode == 0 else None

    def modes(self, *paths):
        """Octal mode of each path, None for a missing one."""
        r = self.run("sh", "-c", 'for p; do stat -c %a "$p" 2>/dev/null || echo -; done', "sh", *paths)
        return {p: (None if m == "-" else m) for p, m in zip(paths, r.stdout.split())}

    def read(self, path):
        return self.run("cat", path).stdout


@pytest.fixture
def root(tmp_path, debs):
    r = Root(tmp_path / "root")
    for deb in debs["standins"]:
        r.run("dpkg", "-i", deb)
    r.calls()
    return r


@pytest.fixture
def updater_cgroup():
    """A control group named like the updater's service (where the running updater's dpkg runs),
    or None where this machine lets none be made."""
    for base in ("/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified", "/sys/fs/cgroup"):
        if not os.path.exists(os.path.join(base, "cgroup.procs")):
            continue
        parent = pathlib.Path(base) / f"qor-pkg-test-{uuid.uuid4().hex[:8]}"
        try:
            (parent / "qor-updater.service").mkdir(parents=True)
        except OSError:
            continue
        yield parent / "qor-updater.service"
        for d in (parent / "qor-updater.service", parent):
            try:
                d.rmdir()
            except OSError:
                pass
        return
    yield None


def test_package_fields_units_and_dependencies(debs):
    native_arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                 check=True).stdout.strip()
    for name in NAMES:
        deb = debs[1][name]
        assert field(deb, "Package") == name
        assert field(deb, "Version") == program_version(BUILD, name) + "-1"
        assert field(debs[2][name], "Version") == program_version(BUILD, name) + "-2"
        assert field(deb, "Architecture") == native_arch
        depends = field(deb, "Depends")
        # Computed from the program: the C and C++ runtimes, libcurl of both programs.
        for lib in ("libc6 (>= ", "libstdc++6 (>= ", "libcurl4 (>= "):
            assert lib in depends, depends
        unit = member(deb, f"lib/systemd/system/{name}.service").splitlines()
        assert f"ExecStart=/usr/sbin/{name}" in unit and f"ConditionFileIsExecutable=/usr/sbin/{name}" in unit
    # Only the updater installs packages from inside its own service.
    assert "KillMode=process" in member(debs[1]["qor-updater"], "lib/systemd/system/qor-updater.service")
    assert "KillMode" not in member(debs[1]["qor-agent"], "lib/systemd/system/qor-agent.service")
    assert "sudo" in field(debs[1]["qor-updater"], "Depends")


def test_package_refuses_a_program_without_the_build_version(tmp_path):
    fake = tmp_path / "build"
    (fake / "generated" / "qor").mkdir(parents=True)
    (fake / "bin").symlink_to(BUILD / "bin")
    info = (BUILD / "generated" / "qor" / "build_info.cpp").read_text()
    (fake / "generated" / "qor" / "build_info.cpp").write_text(
        re.sub(r'kAgentVersion = "[^"]*"', 'kAgentVersion = "9.8.7.6"', info))
    r = subprocess.run(["bash", str(PACKAGE_SH), str(fake), "--out", str(tmp_path / "out")],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode != 0
    assert "does not carry version 9.8.7.6" in r.stderr
    assert not list((tmp_path / "out").glob("*.deb"))


@pytest.mark.skipif(shutil.which("lintian") is None, reason="lintian is not installed (apt-get install lintian)")
def test_lintian_reports_no_errors(debs):
    for name in NAMES:
        r = subprocess.run(["lintian", "--fail-on", "error", "--display-info", debs[1][name]],
                           capture_output=True, text=True, timeout=600)
        print(r.stdout)  # warnings and notes, for the reader of the test log
        assert r.returncode == 0, r.stdout + r.stderr


@needs_root
def test_install_upgrade_remove_and_purge(root, debs):
    agent, updater = "qor-agent.service", "qor-updater.service"
    root.run("dpkg", "-i", debs[1]["qor-agent"], debs[1]["qor-updater"])
    assert root.status("qor-agent") == "ii " + program_version(BUILD, "qor-agent") + "-1"
    assert root.status("qor-updater") == "ii " + program_version(BUILD, "qor-updater") + "-1"
    assert root.calls() == ["daemon-reload", f"enable {agent}", f"start {agent}",
                            "daemon-reload", f"enable {updater}", f"start {updater}"]
    modes = root.modes("/usr/sbin/qor-agent", "/usr/sbin/qor-updater", "/lib/systemd/system/" + agent,
                       "/lib/systemd/system/" + updater, "/etc/qor/agent", "/var/log/qor/agent",
                       "/etc/qor/updater", "/var/log/qor/updater", "/opt/qor/updater/bin/installers")
    assert modes == {"/usr/sbin/qor-agent": "755", "/usr/sbin/qor-updater": "755",
                     "/lib/systemd/system/" + agent: "644", "/lib/systemd/system/" + updater: "644",
                     "/etc/qor/agent": "750", "/var/log/qor/agent": "750", "/etc/qor/updater": "750",
                     "/var/log/qor/updater": "750", "/opt/qor/updater/bin/installers": "755"}

    # The installed program's own install writes the very unit the package holds.
    root.run("/usr/sbin/qor-agent", "-s", "install")
    assert root.read("/etc/systemd/system/" + agent) == root.read("/lib/systemd/system/" + agent)
    root.calls()

    # Upgrades keep both running; the agent restarts as the new version, the updater too when
    # an operator's dpkg installs it.
    root.run("dpkg", "-i", debs[2]["qor-agent"], debs[2]["qor-updater"])
    assert root.status("qor-agent").endswith("-2") and root.status("qor-updater").endswith("-2")
    assert root.calls() == ["daemon-reload", f"restart {agent}", "daemon-reload", f"try-restart {updater}"]

    # Removal stops and disables both, and leaves no unit behind; settings and logs stay until purge.
    root.run("sh", "-c", "echo x > /opt/qor/updater/bin/installers/old.deb")
    root.run("dpkg", "-r", "qor-agent", "qor-updater")
    assert root.calls() == [f"stop {agent}", f"disable {agent}", "daemon-reload",
                            f"stop {updater}", f"disable {updater}", "daemon-reload"]
    gone = root.modes("/usr/sbin/qor-agent", "/usr/sbin/qor-updater", "/lib/systemd/system/" + agent,
                      "/lib/systemd/system/" + updater, "/etc/systemd/system/" + agent, "/opt/qor")
    assert set(gone.values()) == {None}, gone
    kept = root.modes("/etc/qor/agent/config.yml", "/var/log/qor/agent", "/etc/qor/updater")
    assert None not in kept.values(), kept
    assert root.status("qor-agent").startswith("rc ")

    root.run("dpkg", "--purge", "qor-agent", "qor-updater")
    assert set(root.modes("/etc/qor", "/var/log/qor").values()) == {None}
    assert root.status("qor-agent") is None or root.status("qor-agent").startswith("un")
    assert root.calls() == []


@needs_root
def test_the_updater_installing_its_own_package_is_not_restarted_by_it(root, debs, updater_cgroup):
    if updater_cgroup is None:
        pytest.skip("no control group can be made here to stand for the updater's service")
    root.run("dpkg", "-i", debs[1]["qor-updater"])
    root.calls()
    # dpkg in the updater's control group, as when the running updater installs its package:
    # nothing stops or restarts the updater, its install script restarts it after dpkg.
    lines = root.run("cat", "/proc/self/cgroup", cgroup=updater_cgroup).stdout.splitlines()
    assert any(line.endswith("/qor-updater.service") for line in lines), lines
    root.run("dpkg", "-i", debs[2]["qor-updater"], cgroup=updater_cgroup)
    assert root.status("qor-updater").endswith("-2")
    assert root.calls() == ["daemon-reload"]


@needs_root
def test_without_a_running_systemd_only_enablement_changes(root, debs):
    root.run("dpkg", "-i", debs[1]["qor-agent"], debs[1]["qor-updater"], systemd=False)
    assert root.calls() == ["enable qor-agent.service", "enable qor-updater.service"]
    root.run("dpkg", "-i", debs[2]["qor-agent"], debs[2]["qor-updater"], systemd=False)
    assert root.calls() == []
    root.run("dpkg", "-r", "qor-agent", "qor-updater", systemd=False)
    assert root.calls() == ["disable qor-agent.service", "disable qor-updater.service"]


@needs_root
@pytest.mark.skipif(not (ARMHF_BUILD / "bin" / "qor-agent").exists(), reason=f"no armhf build in {ARMHF_BUILD}")
def test_armhf_packages_install_against_the_armhf_libraries(root, tmp_path, debs):
    armhf = package(ARMHF_BUILD, tmp_path / "armhf", "--arch", "armhf")
    for name in NAMES:
        assert field(armhf[name], "Architecture") == "armhf"
        assert field(armhf[name], "Version") == program_version(ARMHF_BUILD, name) + "-1"
    # A device has sudo of its own architecture. sudo is not Multi-Arch: foreign, so this machine's
    # (amd64) sudo does not satisfy the armhf updater, and it cannot be installed for both
    # architectures at once: the private root trades it for an armhf one (the package scripts
    # never run sudo). systemd is Multi-Arch: foreign, so the machine's own serves.
    if subprocess.run(["dpkg-query", "-W", "sudo:armhf"], capture_output=True).returncode != 0:
        root.run("dpkg", "-i", standin_package(tmp_path, "sudo", "armhf"))
    # dpkg checks the dependencies against the armhf libraries installed here.
    root.run("dpkg", "-i", armhf["qor-agent"], armhf["qor-updater"])
    assert root.status("qor-agent") == "ii " + program_version(ARMHF_BUILD, "qor-agent") + "-1"
    root.run("dpkg", "--purge", "qor-agent", "qor-updater")
    assert root.modes("/usr/sbin/qor-agent")["/usr/sbin/qor-agent"] is None
