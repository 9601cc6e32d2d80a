#!/usr/bin/env bash
# The main job: installs, builds and runs the agent in the foreground with its settings, store
# and log under ./run/ (Ctrl-C stops it). Run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
mkdir -p run
export CONFIG_FILE="$PWD/run/config.yml"
export QORA_STORAGE_FILE="$PWD/run/storage.db"
export QORA_LOG_FILE="$PWD/run/qora.log"
build/bin/qor-agent &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM
if [ -n "${QOR_RUN_SECONDS:-}" ]; then
  ( sleep "$QOR_RUN_SECONDS"; kill -TERM "$pid" 2>/dev/null || true ) &
fi
tail -n +1 -F run/qora.log --pid="$pid" 2>/dev/null &
wait "$pid" || true
wait || true
