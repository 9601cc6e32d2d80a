"""Self-test of the stand-in OTA server: the list with its bearer check, files with Range, faults."""

import base64
import hashlib
import http.client
import json
import pathlib
import ssl
import subprocess
import sys
import urllib.error
import urllib.request

import pytest

HERE = pathlib.Path(__file__).resolve().parent
TOKEN = (HERE.parent.parent / "updater/internal/client/rest/otaclient/default_token.txt").read_text().strip()


@pytest.fixture(scope="module")
def ota(tmp_path_factory):
    work = tmp_path_factory.mktemp("ota")
    p = subprocess.Popen(["/usr/bin/python3", str(HERE / "ota_standin.py"), "--workdir", str(work)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    info = json.loads(p.stdout.readline())
    info["tls"] = ssl.create_default_context(cafile=info["ca_file"])
    yield info
    p.stdin.close()
    assert p.wait(timeout=10) == 0


def control(ota, path, body=None):
    req = urllib.request.Request(ota["control_url"] + path, method="GET" if body is None else "POST",
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())


def get(ota, path, headers=None):
    req = urllib.request.Request(ota["url"] + path, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10, context=ota["tls"]) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


@pytest.fixture(autouse=True)
def clean(ota):
    control(ota, "/control/clear", {})


def test_list_needs_an_accepted_bearer_token(ota):
    rec = control(ota, "/control/publish", {"name": "a_1.0_arm.deb", "packageName": "qora agent",
                                            "versionName": "1.0", "size": 100})
    assert get(ota, "/api/v1.2/applications")[0] == 401
    assert get(ota, "/api/v1.2/applications", {"Authorization": "Bearer wrong"})[0] == 401
    status, _, body = get(ota, "/api/v1.2/applications", {"Authorization": f"Bearer {TOKEN}"})
    assert status == 200
    listed = json.loads(body)["data"]
    assert listed == [rec]
    assert rec["meta"]["media"]["mediaLink"] == ota["url"] + "/files/a_1.0_arm.deb"
    control(ota, "/control/tokens", {"tokens": ["agent-token"]})
    assert get(ota, "/api/v1.2/applications", {"Authorization": "Bearer agent-token"})[0] == 200
    control(ota, "/control/tokens", {"tokens": [TOKEN]})


def test_files_whole_and_ranged_with_matching_md5(ota):
    rec = control(ota, "/control/publish", {"name": "p.deb", "packageName": "qora", "versionName": "1",
                                            "size": 3 * 1024 * 1024 + 7})
    status, _, whole = get(ota, "/files/p.deb")
    assert status == 200 and hashlib.md5(whole).hexdigest() == rec["meta"]["media"]["md5Hash"]
    status, headers, tail = get(ota, "/files/p.deb", {"Range": "bytes=1048576-"})
    assert status == 206 and tail == whole[1048576:]
    assert headers["Content-Range"] == f"bytes 1048576-{len(whole) - 1}/{len(whole)}"
    assert get(ota, "/files/p.deb", {"Range": f"bytes={len(whole)}-"})[0] == 416
    assert get(ota, "/files/none.deb")[0] == 404
    log = control(ota, "/control/requests")
    assert [(r["range"], r["status"]) for r in log][:2] == [(None, 200), ("bytes=1048576-", 206)]


@pytest.mark.parametrize("fault,check", [
    ({"mode": "ignore_range"}, lambda s, h, b, whole: s == 200 and b == whole),
    ({"mode": "bad_range", "shift": 10}, lambda s, h, b, whole: s == 206 and h["Content-Range"].startswith("bytes 90-")),
    ({"mode": "corrupt"}, lambda s, h, b, whole: s == 206 and b != whole[100:]),
    ({"mode": "status", "status": 503}, lambda s, h, b, whole: s == 503),
])
def test_file_faults(ota, fault, check):
    control(ota, "/control/publish", {"name": "f.deb", "packageName": "qora", "versionName": "1", "size": 1000})
    whole = get(ota, "/files/f.deb")[2]
    control(ota, "/control/faults", {"files": dict(fault, count=1)})
    status, headers, body = get(ota, "/files/f.deb", {"Range": "bytes=100-"})
    assert check(status, headers, body, whole)
    assert get(ota, "/files/f.deb", {"Range": "bytes=100-"})[2] == whole[100:], "count 1: only once"


def test_truncated_body_breaks_off(ota):
    control(ota, "/control/publish", {"name": "t.deb", "packageName": "qora", "versionName": "1", "size": 5000})
    control(ota, "/control/faults", {"files": {"mode": "truncate", "bytes": 1000}})
    with pytest.raises(Exception):
        get(ota, "/files/t.deb")


@pytest.mark.parametrize("mode,expect", [("not_json", None), ("null", None), ("wrong_types", "seven"),
                                         ("bad_time", "21.12.2026")])
def test_list_faults(ota, mode, expect):
    control(ota, "/control/faults", {"list": {"mode": mode, "count": 1}})
    status, _, body = get(ota, "/api/v1.2/applications", {"Authorization": f"Bearer {TOKEN}"})
    assert status == 200
    if mode == "not_json":
        with pytest.raises(ValueError):
            json.loads(body)
    elif mode == "null":
        assert json.loads(body) is None
    else:
        assert expect in body.decode()
    assert json.loads(get(ota, "/api/v1.2/applications", {"Authorization": f"Bearer {TOKEN}"})[2]) == {"data": []}


def raw_get(ota, base, path, headers=None):
    """One request, no redirect followed: (status, headers)."""
    u = urllib.parse.urlsplit(base)
    conn = (http.client.HTTPSConnection(u.hostname, u.port, context=ota["tls"], timeout=10) if u.scheme == "https"
            else http.client.HTTPConnection(u.hostname, u.port, timeout=10))
    try:
        conn.request("GET", path, headers=headers or {})
        r = conn.getresponse()
        r.read()
        return r.status, dict(r.headers)
    finally:
        conn.close()


def test_redirects_and_the_other_servers(ota):
    control(ota, "/control/publish", {"name": "r.deb", "packageName": "qora", "versionName": "1", "size": 1000})
    whole = get(ota, "/files/r.deb")[2]
    # The alternative HTTPS port and the plain-HTTP port serve the same files and list.
    assert raw_get(ota, ota["alt_url"], "/files/r.deb")[0] == 200
    assert raw_get(ota, ota["http_url"], "/files/r.deb", {"Range": "bytes=10-"})[0] == 206
    assert raw_get(ota, ota["alt_url"], "/api/v1.2/applications")[0] == 401
    # A redirect to a given place, then (count) the file itself.
    control(ota, "/control/faults", {"files": {"mode": "redirect", "status": 307, "server": "main",
                                               "location": ota["alt_url"] + "/files/r.deb"}})
    status, headers = raw_get(ota, ota["url"], "/files/r.deb")
    assert (status, headers["Location"]) == (307, ota["alt_url"] + "/files/r.deb")
    assert raw_get(ota, ota["alt_url"], "/files/r.deb")[0] == 200, "only the named server"
    control(ota, "/control/faults", {"files": None})
    assert get(ota, "/files/r.deb")[2] == whole
    # Without a location: the same path again, as many times as counted.
    control(ota, "/control/faults", {"list": {"mode": "redirect", "count": 2}})
    auth = {"Authorization": f"Bearer {TOKEN}"}
    for _ in range(2):
        status, headers = raw_get(ota, ota["url"], "/api/v1.2/applications", auth)
        assert (status, headers["Location"]) == (302, "/api/v1.2/applications")
    assert raw_get(ota, ota["url"], "/api/v1.2/applications", auth)[0] == 200
    log = control(ota, "/control/requests")
    assert [(r["server"], r["status"]) for r in log][1:] == [
        ("alt", 200), ("http", 206), ("alt", 401), ("main", 307), ("alt", 200), ("main", 200),
        ("main", 302), ("main", 302), ("main", 200)]


def test_platform_key_admits_the_platforms_unexpired_tokens_only(tmp_path):
    """With --platform-key, tokens the stand-in platform issued pass the list's bearer check, as the
    updater sends them once the agent has registered; forged, expired and unsigned ones do not."""
    sys.path.insert(0, str(HERE.parent / "standin"))
    from launcher import Standin
    with Standin(tmp_path / "platform", broker=False) as platform:
        assert pathlib.Path(platform.token_key_file).stat().st_mode & 0o777 == 0o600
        issue = lambda **body: platform.control("POST", "/control/token", dict(auid="a1", **body))["token"]
        live, expired = issue(exp_in=600), issue(exp_in=-1)
        work = tmp_path / "ota"
        p = subprocess.Popen(["/usr/bin/python3", str(HERE / "ota_standin.py"), "--workdir", str(work),
                              "--platform-key", platform.token_key_file],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            ota = json.loads(p.stdout.readline())
            ota["tls"] = ssl.create_default_context(cafile=ota["ca_file"])
            head, body, sig = live.split(".")
            forged = f"{head}.{body}.{sig[:-2]}{'AA' if sig[-2:] != 'AA' else 'BB'}"
            unsigned = ".".join([base64.urlsafe_b64encode(b'{"alg":"none"}').decode().rstrip("="), body, ""])
            for token, status in ((TOKEN, 200), (live, 200), (expired, 401), (forged, 401), (unsigned, 401),
                                  ("not.a.jwt", 401)):
                assert get(ota, "/api/v1.2/applications", {"Authorization": f"Bearer {token}"})[0] == status, token
        finally:
            p.stdin.close()
            assert p.wait(timeout=10) == 0
