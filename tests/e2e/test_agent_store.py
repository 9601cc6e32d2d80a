"""The agent and its store file: a second agent on the same file gives up after three attempts."""

import os
import signal

from conftest import Sandbox, log_lines, wait_for_log


def test_second_agent_on_the_same_store_retries_three_times_then_exits(tmp_path, agent_bin):
    store = tmp_path / "shared" / "storage.db"
    store.parent.mkdir()
    first_box = Sandbox(tmp_path / "first")
    second_box = Sandbox(tmp_path / "second")
    first_log = tmp_path / "first.log"
    second_log = tmp_path / "second.log"
    first = first_box.start([agent_bin], env={"QORA_STORAGE_FILE": str(store), "QORA_LOG_FILE": str(first_log)})
    try:
        wait_for_log(first_log, "Сервис успешно запущен")
        r = second_box.run([agent_bin], env={"QORA_STORAGE_FILE": str(store), "QORA_LOG_FILE": str(second_log)},
                           timeout=90)
        assert r.returncode == 1
        entries = [(e.get("level"), e.get("msg")) for e in log_lines(second_log)]
        store_lines = [x for x in entries if "хранилищ" in (x[1] or "") or (x[1] or "").startswith("Повторная")]
        assert store_lines == [
            ("warn", "Ошибка инициализации хранилища (попытка 1/3): timeout"),
            ("info", "Повторная попытка через 5s"),
            ("warn", "Ошибка инициализации хранилища (попытка 2/3): timeout"),
            ("info", "Повторная попытка через 18.639596365s"),
            ("warn", "Ошибка инициализации хранилища (попытка 3/3): timeout"),
            ("error", "Ошибка инициализации хранилища: timeout"),
        ]
        assert "Сервис успешно запущен" not in [m for _, m in entries]
        assert first.poll() is None, "the first agent keeps running"
    finally:
        os.kill(first.pid, signal.SIGTERM)
        assert first.wait(timeout=30) == 0


def test_stop_signal_during_store_retries_ends_the_agent_at_once(tmp_path, agent_bin):
    store = tmp_path / "shared" / "storage.db"
    store.parent.mkdir()
    holder_log, waiting_log = tmp_path / "holder.log", tmp_path / "waiting.log"
    holder = Sandbox(tmp_path / "holder").start(
        [agent_bin], env={"QORA_STORAGE_FILE": str(store), "QORA_LOG_FILE": str(holder_log)})
    waiting = None
    try:
        wait_for_log(holder_log, "Сервис успешно запущен")
        waiting = Sandbox(tmp_path / "waiting").start(
            [agent_bin], env={"QORA_STORAGE_FILE": str(store), "QORA_LOG_FILE": str(waiting_log)})
        wait_for_log(waiting_log, "Повторная попытка через 5s")
        os.kill(waiting.pid, signal.SIGTERM)
        assert waiting.wait(timeout=3) == -signal.SIGTERM
    finally:
        if waiting is not None and waiting.poll() is None:
            waiting.kill()
            waiting.wait()
        os.kill(holder.pid, signal.SIGTERM)
        assert holder.wait(timeout=30) == 0
