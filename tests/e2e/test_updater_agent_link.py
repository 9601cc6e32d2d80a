"""The real updater reaching the real agent over the updater protocol on loopback.

The watchdog's silence span (more than 120 s, checked every 30 s) is fixed, not a setting, so the
restart of a silent agent is covered by the unit tests with short spans, not here.
"""

import os
import signal
import socket

from conftest import BUILD, log_lines, wait_for_log

AGENT_LOG = "qor/agent/qora.log"
UPDATER_LOG = "qor/updater/qor-updater.log"


def stop(p):
    if p.poll() is None:
        os.kill(p.pid, signal.SIGTERM)
        try:
            p.wait(timeout=30)
        except Exception:
            p.kill()
            p.wait()


def msgs(path):
    return [e.get("msg", "") for e in log_lines(path)]


def test_updater_gets_the_agents_info_and_keeps_a_ping_stream(sandbox, agent_bin):
    updater_bin = str(BUILD / "bin" / "qor-updater")
    port = sandbox.ports["QORU_PORT"]
    agent = sandbox.start([agent_bin])
    updater = None
    try:
        wait_for_log(sandbox.varlog(AGENT_LOG), f"gRPC-сервер сервиса обновлений запущен на порту {port}")
        updater = sandbox.start([updater_bin], env={"QORU_AGENT_HOST": "127.0.0.1", "QORU_AGENT_PORT": str(port),
                                                    "QORU_OTA_POLLING_INTERVAL": "300ms"})
        wait_for_log(sandbox.varlog(AGENT_LOG), "Ping stream started")
        log = sandbox.varlog(UPDATER_LOG)
        wait_for_log(log, "Успешно достали версию Агента QOR gRPC, версия: 0.2.2.0")
        got = [m for m in msgs(log) if m.startswith("Информация из Агента получена: ")]
        assert got and 'name:"qor-agent"' in got[0] and 'log_path:"/var/log/qor/agent"' in got[0]
        assert "Запрос информации об Агенте QOR..." in msgs(sandbox.varlog(AGENT_LOG))
        # The OTA settings were asked too; the agent has no credentials yet, and nothing secret is shown.
        wait_for_log(sandbox.varlog(AGENT_LOG), "Получение настроек доступа к OTA...")
        # The agent stops first, while the updater still holds its ping stream open.
        stop(agent)
        assert agent.returncode == 0
        stop(updater)
        assert updater.returncode == 0
    finally:
        if updater is not None:
            stop(updater)
        stop(agent)
    assert sandbox.systemctl_calls() == [], "an answering agent is not restarted"
    m = msgs(sandbox.varlog(AGENT_LOG))
    assert "gRPC-сервер сервиса обновлений остановлен" in m
    assert "Все потоки завершились" in m, "the updater's open stream does not hold the agent's stop"


def test_agent_ends_at_start_when_the_updater_port_is_taken(sandbox, agent_bin):
    port = sandbox.ports["QORU_PORT"]
    with socket.socket() as held:
        held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        held.bind(("127.0.0.1", port))
        held.listen()
        agent = sandbox.start([agent_bin])
        try:
            assert agent.wait(timeout=30) == 1
        finally:
            stop(agent)
    fatal = [e["msg"] for e in log_lines(sandbox.varlog(AGENT_LOG)) if e.get("level") == "fatal"]
    assert fatal == [f"Ошибка настройки grpc-сервера: listen tcp 127.0.0.1:{port}: bind: address already in use"]
