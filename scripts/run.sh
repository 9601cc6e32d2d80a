#!/usr/bin/env bash
# The main job: installs and builds, starts the stand-in platform (registration server and TLS
# broker on loopback, tests/standin) and runs the agent against it in the foreground, with its
# settings, store and log under ./run/. What the platform sees (registration, connections,
# subscriptions, messages) is printed as it happens; the agent's log is ./run/qora.log. The
# stand-in answers the agent's application registration and verification, then sends it a
# config_export task whose statuses show up as they come back.
# Ctrl-C stops both. Run as root on Debian 12. QOR_RUN_SECONDS=N stops after N seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
rm -rf run/platform
mkdir -p run/platform

# Windows of 60 s with pauses of 30 s, so a few go by in a short look.
coproc PLATFORM { exec /usr/bin/python3 tests/standin/standin.py --workdir run/platform --show \
  --demo --ignore-stdin --schedule 60,30,600; }
platform_pid=$PLATFORM_PID
read -r info <&"${PLATFORM[0]}"
field() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$info" "$1"; }

export CONFIG_FILE="$PWD/run/config.yml"
export QORA_STORAGE_FILE="$PWD/run/storage.db"
export QORA_LOG_FILE="$PWD/run/qora.log"
export QORA_SENTRY_DSN=""
export QOR_REG_HOST QOR_MQTT_HOST QOR_MQTT_PORT SSL_CERT_FILE
QOR_REG_HOST=$(field reg_url)
QOR_MQTT_HOST=$(field mqtt_host)
QOR_MQTT_PORT=$(field mqtt_port)
SSL_CERT_FILE=$(field ca_file)
echo "stand-in platform: registration $QOR_REG_HOST, broker $QOR_MQTT_HOST:$QOR_MQTT_PORT"
echo "agent log: $QORA_LOG_FILE (the agent waits up to 30 s before registering and 10 s before connecting)"

build/bin/qor-agent &
pid=$!
stop() { kill -TERM "$pid" 2>/dev/null || true; }
trap stop INT TERM
if [ -n "${QOR_RUN_SECONDS:-}" ]; then
  ( sleep "$QOR_RUN_SECONDS"; kill -TERM "$pid" 2>/dev/null || true ) &
fi
wait "$pid" || true
kill -TERM "$platform_pid" 2>/dev/null || true
wait "$platform_pid" 2>/dev/null || true
