"""The updater against the stand-in OTA server: selection, download with resumption and the MD5
check, installation through the generated script with stand-ins of dpkg, dpkg-query, sudo and
systemctl first on PATH.

No agent answers the updater here, so every check reads the agent's version from the package
database stand-in and sends the built-in OTA token."""

import hashlib
import json
import os
import pathlib
import platform
import signal
import subprocess
import time

import pytest
from conftest import BUILD, HERE, log_lines

REPO = HERE.parent.parent
STANDIN = REPO / "tests" / "ota_standin" / "ota_standin.py"
LOG = "qor/updater/qor-updater.log"
CACHE = "opt/qor/updater/bin/installers"
MIB = 1 << 20
ARCH = {"x86_64": "amd64", "armv7l": "arm", "armv6l": "arm", "aarch64": "arm64", "i686": "386"}[platform.machine()]
# The updater installs nothing while any process named dpkg runs on the machine, and tests running
# side by side run real dpkg (the package tests) for many seconds: an installation may wait for them.
INSTALL_WAIT = 120

# dpkg records each call and, on -i, makes the package's version (from its file name
# name_version_arch.deb) the installed one; dpkg-query answers from that record.
FAKE_DPKG = """#!/bin/sh
echo "dpkg $*" >> "$FAKE_DPKG_LOG"
[ "$1" = "--version" ] && { echo "Debian 'dpkg' package management program version 1.21.22"; exit 0; }
if [ "$1" = "-i" ]; then
  [ "${FAKE_DPKG_RC:-0}" = 0 ] || exit "$FAKE_DPKG_RC"
  base=$(basename "$2" .deb)
  name=${base%%_*}; rest=${base#*_}; version=${rest%%_*}
  echo "$version" > "$FAKE_STATE/$name"
fi
exit 0
"""
FAKE_DPKG_QUERY = """#!/bin/sh
[ -f "$FAKE_STATE/$2" ] || { echo "dpkg-query: no packages found matching $2" >&2; exit 1; }
printf '%s\\t%s-1\\n' "$2" "$(cat "$FAKE_STATE/$2")"
"""
FAKE_SUDO = '#!/bin/sh\nexec "$@"\n'
FAKE_APT = "#!/bin/sh\necho 'apt 2.6.1 (amd64)'\n"


class OtaStandin:
    def __init__(self, workdir):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(STANDIN), "--workdir", str(workdir)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = json.loads(self.proc.stdout.readline())
        self.url, self.ca, self.control = line["url"], line["ca_file"], line["control_url"]
        self.alt_url = line["alt_url"]  # the same files on another port: another host to a redirect
        self.log = pathlib.Path(workdir) / "ota_standin.log"

    def call(self, method, path, body=None):
        import urllib.request
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.control + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def publish(self, **offer):
        return self.call("POST", "/control/publish", offer)

    def faults(self, **f):
        return self.call("POST", "/control/faults", f)

    def requests(self, prefix="/files/"):
        return [r for r in self.call("GET", "/control/requests") if r["path"].startswith(prefix)]

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def ota(tmp_path):
    s = OtaStandin(tmp_path / "ota")
    yield s
    s.stop()


class Device:
    """The sandbox with the package tools, the installed agent version and the running updater."""

    def __init__(self, sandbox, ota):
        self.sandbox, self.ota = sandbox, ota
        self.state = sandbox.root / "dpkg-state"
        self.state.mkdir()
        self.dpkg_log = sandbox.root / "dpkg.log"
        for name, text in (("dpkg", FAKE_DPKG), ("dpkg-query", FAKE_DPKG_QUERY), ("sudo", FAKE_SUDO),
                           ("apt-get", FAKE_APT)):
            (sandbox.bin / name).write_text(text)
            (sandbox.bin / name).chmod(0o755)
        self.proc = None
        self.installed("qor-agent", "0.2.2.0")

    def installed(self, package, version):
        (self.state / package).write_text(version + "\n")

    def cache(self, name=""):
        return self.sandbox.root / CACHE / name

    def start(self, **env):
        full = {"QORU_OTA_URL": self.ota.url, "QORU_OTA_POLLING_INTERVAL": "300ms", "SSL_CERT_FILE": self.ota.ca,
                "FAKE_DPKG_LOG": str(self.dpkg_log), "FAKE_STATE": str(self.state),
                # No agent answers there: a port of this sandbox's own rather than the default one,
                # where something else on the machine may listen.
                "QORU_AGENT_HOST": "127.0.0.1", "QORU_AGENT_PORT": str(self.sandbox.ports["QORU_PORT"])}
        full.update(env)
        self.proc = self.sandbox.start([str(BUILD / "bin" / "qor-updater")], env=full)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def msgs(self):
        return [e.get("msg", "") for e in log_lines(self.sandbox.varlog(LOG))]

    def dpkg_installs(self):
        if not self.dpkg_log.exists():
            return []
        return [line.split(" ", 2)[2] for line in self.dpkg_log.read_text().splitlines() if line.startswith("dpkg -i ")]

    def wait(self, cond, what, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if cond():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError(f"{what} not seen; updater log: {self.msgs()[-30:]}")

    def wait_msg(self, prefix, timeout=30):
        self.wait(lambda: any(m.startswith(prefix) for m in self.msgs()), repr(prefix), timeout)

    def ticks(self, n):
        """Waits for n more update checks to finish. Each asks for the agent first, which takes a
        few seconds on a busy machine when none answers."""
        start = self.msgs().count("Запрос обновлений из ОТА...")
        self.wait(lambda: self.msgs().count("Запрос обновлений из ОТА...") >= start + n + 1, f"{n} checks",
                  30 * (n + 1))


@pytest.fixture
def device(sandbox, ota):
    d = Device(sandbox, ota)
    yield d
    d.stop()


def agent_pkg(ota, version, arch=ARCH, ext="deb", size=64 * 1024, **kw):
    name = f"qor-agent_{version}_{arch}.{ext}"
    return ota.publish(name=name, packageName="qora agent", versionName=version, architectures=[arch], size=size, **kw)


def updater_pkg(ota, version, size=64 * 1024, **kw):
    name = f"qor-updater_{version}_{ARCH}.deb"
    return ota.publish(name=name, packageName="qoru updater", versionName=version, architectures=[ARCH], size=size, **kw)


def test_newest_fitting_agent_package_is_fetched_verified_and_installed_once(device, ota):
    agent_pkg(ota, "0.2.4.0")
    best = agent_pkg(ota, "0.2.5.0")
    agent_pkg(ota, "0.2.9.0", arch="mips")          # another architecture
    agent_pkg(ota, "0.3.0.0", ext="rpm")            # another package format
    agent_pkg(ota, "0.2.10.0", arch=ARCH, ext="zip")  # no package format at all
    updater_pkg(ota, "0.2.3.0")                     # the updater's own version: nothing to do
    # No agent answers here: a short probation ends without one, and there is no package of the
    # installed version to go back to.
    device.start(QORU_ROLLBACK_PROBATION="1s")
    device.wait(lambda: device.dpkg_installs(), "an installation", INSTALL_WAIT)
    device.wait_msg("Обновление Агента QOR до версии 0.2.5.0 не удалось (Агент не ответил за 1s)")
    device.ticks(2)
    path = f"/{CACHE}/{best['name']}"
    assert device.dpkg_installs() == [path], "installed once; the next checks find it current"
    cached = device.cache(best["name"]).read_bytes()
    assert hashlib.md5(cached).hexdigest() == best["meta"]["media"]["md5Hash"]
    assert [r["path"] for r in ota.requests()] == [f"/files/{best['name']}"]
    upd = device.sandbox.varlog("qor/updater/upd.log").read_text()
    assert f"Update with {path}" in upd
    assert "[*] Package does not contain service name, skipping service restart" in upd
    assert not [c for c in device.sandbox.systemctl_calls() if "restart" in c or "start" in c.split()[:1]]
    auth = {r["authorization"] for r in ota.requests("/api/")}
    token = (REPO / "updater/internal/client/rest/otaclient/default_token.txt").read_text().strip()
    assert auth == {f"Bearer {token}"}, "no agent: the built-in token"
    assert any(m.startswith("Результат выполнения обновления {StdOut:") for m in device.msgs())


def test_updater_package_restarts_its_own_service(device, ota):
    pkg = updater_pkg(ota, "0.2.4.0")
    device.start()
    device.wait_msg("Результат выполнения обновления", INSTALL_WAIT)
    assert device.dpkg_installs()[0] == f"/{CACHE}/{pkg['name']}"
    calls = device.sandbox.systemctl_calls()
    assert "is-active --quiet qor-updater" in calls
    assert "restart qor-updater" in calls
    assert "status qor-updater --no-pager" in calls
    assert "[*] Restarting service..." in device.sandbox.varlog("qor/updater/upd.log").read_text()


def test_partial_file_resumes_one_mebibyte_before_its_end(device, ota):
    pkg = agent_pkg(ota, "0.2.5.0", size=5 * MIB)
    # The first transfer breaks off after 3 MiB.
    ota.faults(files={"mode": "truncate", "bytes": 3 * MIB, "count": 1})
    device.start()
    device.wait(lambda: device.dpkg_installs(), "an installation", INSTALL_WAIT)
    ranges = [(r["range"], r["status"]) for r in ota.requests()]
    assert ranges[0] == (None, 200)
    assert ranges[1] == (f"bytes={2 * MIB}-", 206), ranges
    whole = device.cache(pkg["name"]).read_bytes()
    assert hashlib.md5(whole).hexdigest() == pkg["meta"]["media"]["md5Hash"]
    assert any(m == f"Файл {pkg['name']} частично загружен, продолжаем с {2 * MIB} байт" for m in device.msgs())


def test_wrong_md5_is_never_installed_and_is_fetched_again(device, ota):
    agent_pkg(ota, "0.2.5.0", md5="0" * 32)
    device.start()
    device.wait_msg("загруженный файл не прошёл финальную проверку целостности")
    device.ticks(1)
    assert device.dpkg_installs() == []
    assert len(ota.requests()) >= 2, "deleted and fetched from the start at the next check"
    assert all(r["range"] is None for r in ota.requests())


def test_redirected_download_is_resumed_and_installed(device, ota):
    """The list and the package file behind redirects, as with a CDN or object storage: the list
    keeps its token on its own server, the file moves to another server with its Range."""
    import ssl
    import urllib.request
    pkg = agent_pkg(ota, "0.2.5.0", size=5 * MIB)
    name = pkg["name"]
    tls = ssl.create_default_context(cafile=ota.ca)
    with urllib.request.urlopen(f"{ota.url}/files/{name}", timeout=30, context=tls) as r:
        whole = r.read()
    device.cache().mkdir(parents=True, exist_ok=True)
    device.cache(name).write_bytes(whole[:3 * MIB])
    ota.call("POST", "/control/requests/clear", {})
    ota.faults(list={"mode": "redirect", "status": 301, "count": 1},
               files={"mode": "redirect", "location": f"{ota.alt_url}/files/{name}", "server": "main"})
    device.start()
    device.wait(lambda: device.dpkg_installs(), "an installation", INSTALL_WAIT)
    assert device.dpkg_installs() == [f"/{CACHE}/{name}"]
    assert hashlib.md5(device.cache(name).read_bytes()).hexdigest() == pkg["meta"]["media"]["md5Hash"]
    files = [(r["server"], r["range"], r["status"]) for r in ota.requests()]
    assert files[:2] == [("main", f"bytes={2 * MIB}-", 302), ("alt", f"bytes={2 * MIB}-", 206)], files
    lists = ota.requests("/api/")
    assert [(r["server"], r["status"]) for r in lists[:2]] == [("main", 301), ("main", 200)]
    assert lists[0]["authorization"] is not None
    assert lists[1]["authorization"] == lists[0]["authorization"], "the same server: the token goes along"


@pytest.mark.parametrize("case", ["oversized_partial", "range_ignored", "range_mismatch", "truncated_then_resumed",
                                  "stalled_then_resumed", "bad_list_then_good", "refused_name"])
def test_download_mends(device, ota, case):
    pkg = agent_pkg(ota, "0.2.5.0", size=3 * MIB)
    name = pkg["name"]
    device.cache().mkdir(parents=True)
    if case == "oversized_partial":
        device.cache(name).write_bytes(b"\1" * (4 * MIB))  # larger than listed: deleted, fetched whole
    elif case in ("range_ignored", "range_mismatch"):
        device.cache(name).write_bytes(b"\2" * (2 * MIB))  # a stale partial file: resumed at 1 MiB
        ota.faults(files={"mode": "ignore_range" if case == "range_ignored" else "bad_range", "count": 1})
    elif case == "truncated_then_resumed":
        ota.faults(files={"mode": "truncate", "bytes": 2 * MIB, "count": 1})
    elif case == "stalled_then_resumed":
        # Nothing more after 2 MiB: the transfer ends after 10 s without progress and the next
        # check resumes.
        ota.faults(files={"mode": "stall", "bytes": 2 * MIB + 1, "seconds": 60, "count": 1})
    elif case == "bad_list_then_good":
        ota.faults(list={"mode": "not_json", "count": 2})
    elif case == "refused_name":
        ota.call("POST", "/control/clear", {})
        ota.publish(name="evil.deb", packageName="qora agent", versionName="0.2.5.0",
                              architectures=[ARCH], size=1024,
                              mediaLink=ota.url + "/files/..%2F..%2Fevil.deb")
    device.start()
    if case == "refused_name":
        device.wait_msg("Ошибка при парсинге URL: ")
        device.ticks(1)
        assert device.dpkg_installs() == [] and ota.requests() == []
        assert not (device.sandbox.root / "opt/qor/evil.deb").exists()
        return
    device.wait(lambda: device.dpkg_installs(), "an installation", INSTALL_WAIT)
    assert hashlib.md5(device.cache(name).read_bytes()).hexdigest() == pkg["meta"]["media"]["md5Hash"]
    assert device.dpkg_installs() == [f"/{CACHE}/{name}"]
    if case == "bad_list_then_good":
        assert sum(m.startswith("Ошибка получения списка обновлений error 8") for m in device.msgs()) == 2
    if case == "range_mismatch":
        assert any(m.startswith("Ошибка при докачке файла: ") for m in device.msgs())
    if case == "oversized_partial":
        assert ota.requests()[0]["range"] is None
    if case in ("truncated_then_resumed", "stalled_then_resumed"):
        assert [r["range"] for r in ota.requests()] == [None, f"bytes={MIB + (case == 'stalled_then_resumed')}-"]


def test_failed_dpkg_is_rolled_back_at_once_and_the_version_skipped_at_later_checks(device, ota):
    agent_pkg(ota, "0.2.5.0")
    device.start(FAKE_DPKG_RC="2")
    device.wait(lambda: device.dpkg_installs(), "an installation attempt", INSTALL_WAIT)
    device.wait_msg("Обновление Агента QOR до версии 0.2.5.0 не удалось (ошибка установки пакета: exit status 2); "
                    "откат на версию 0.2.2.0 невозможен: её пакет не сохранён")
    device.ticks(2)
    skipped = "Обновление Агента QOR до версии 0.2.5.0 пропущено: обновление до версии 0.2.5.0 было отменено откатом"
    assert device.msgs().count(skipped) >= 2
    assert len(device.dpkg_installs()) == 1, "not tried again"
    assert len(ota.requests()) == 1
    assert any(m.startswith("Ошибка выполнения обновления Агента QOR ") for m in device.msgs())
