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
# A fresh device each run: the stand-in platform knows only the devices of its own run (its
# tokens are signed with a key made per run), so a store kept from an earlier run would hold
# credentials that nobody accepts.
rm -rf run/platform run/storage.db run/storage.db-lock run/config.yml
mkdir -p run/platform

# Windows of 60 s with pauses of 30 s, so a few go by in a short look.
coproc PLATFORM { exec /usr/bin/python3 tests/standin/standin.py --workdir run/platform --show \
  --demo --ignore-stdin --schedule 60,30,600; }
platform_pid=$PLATFORM_PID
read -r info <&"${PLATFORM[0]}"
field() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$info" "$1"; }

# ---- OTA demo: the stand-in OTA server (tests/ota_standin) offers a newer agent package; the
# updater, in a private mount namespace (its /etc, /var/log and /opt under ./run/ota/root) with
# stand-ins of dpkg, dpkg-query, sudo and systemctl first on PATH (./run/ota/bin), fetches it,
# checks its MD5 and installs it at its first check, 15 s after start.
rm -rf run/ota
mkdir -p run/ota/bin run/ota/state run/ota/root
# It takes the built-in token and, once the agent has registered, the platform's tokens, which
# the updater then gets from the agent.
/usr/bin/python3 tests/ota_standin/ota_standin.py --workdir run/ota/server --show --ignore-stdin \
  --platform-key "$(field token_key_file)" > run/ota/server.json &
ota_pid=$!
for _ in $(seq 100); do [ -s run/ota/server.json ] && break; sleep 0.1; done
ota_field() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' run/ota/server.json "$1"; }
ota_arch=$(case "$(uname -m)" in x86_64) echo amd64;; armv7l|armv6l) echo arm;; aarch64) echo arm64;; *) uname -m;; esac)
/usr/bin/python3 - "$(ota_field control_url)" "$ota_arch" <<'PY'
import json, sys, urllib.request
offer = {"name": f"qor-agent_0.2.9.0_{sys.argv[2]}.deb", "packageName": "qora agent", "versionName": "0.2.9.0",
        "architectures": [sys.argv[2]], "size": 1 << 20, "changelog": "demo package"}
req = urllib.request.Request(sys.argv[1] + "/control/publish", json.dumps(offer).encode(), method="POST")
print("stand-in OTA server offers", json.loads(urllib.request.urlopen(req).read())["name"])
PY
# The agent that runs is the build's and stays at its version, so after an installation the offer
# is withdrawn: the updater's later checks list nothing instead of installing it again.
cat > run/ota/bin/dpkg <<'SH'
#!/bin/sh
echo "[stand-in dpkg] dpkg $*" >> "$OTA_STATE/../dpkg.log"
if [ "$1" = "-i" ]; then
  v=$(basename "$2" .deb); v=${v#*_}; echo "${v%%_*}" > "$OTA_STATE/qor-agent"
  /usr/bin/python3 -c 'import sys, urllib.request as u; u.urlopen(u.Request(sys.argv[1] + "/control/clear", b"{}", method="POST"), timeout=5)' \
    "$OTA_CONTROL" && echo "[stand-in dpkg] installed; the offer is withdrawn" >> "$OTA_STATE/../dpkg.log"
fi
exit 0
SH
cat > run/ota/bin/dpkg-query <<'SH'
#!/bin/sh
[ -f "$OTA_STATE/$2" ] || exit 1
printf '%s\t%s-1\n' "$2" "$(cat "$OTA_STATE/$2")"
SH
printf '#!/bin/sh\nexec "$@"\n' > run/ota/bin/sudo
printf '#!/bin/sh\necho "[stand-in systemctl] systemctl $*" >> "$OTA_STATE/../dpkg.log"\n' > run/ota/bin/systemctl
chmod 755 run/ota/bin/*
echo "0.2.2.0" > run/ota/state/qor-agent
env PATH="$PWD/run/ota/bin:$PATH" OTA_STATE="$PWD/run/ota/state" OTA_CONTROL="$(ota_field control_url)" \
  SSL_CERT_FILE="$(ota_field ca_file)" \
  QORU_OTA_URL="$(ota_field url)" QORU_OTA_POLLING_INTERVAL=15s QORA_SENTRY_DSN="" \
  unshare -m --propagation private tests/e2e/sandbox.sh "$PWD/run/ota/root" build/bin/qor-updater \
  > run/ota/updater.out 2>&1 &
updater_pid=$!
touch run/ota/dpkg.log
tail -n +1 -F run/ota/dpkg.log 2>/dev/null &
tail_pid=$!
echo "updater log: run/ota/root/varlog/qor/updater/qor-updater.log, install log: run/ota/root/varlog/qor/updater/upd.log"
stop_ota_demo() {
  kill -TERM "$updater_pid" "$ota_pid" "$tail_pid" 2>/dev/null || true
  wait "$updater_pid" "$ota_pid" "$tail_pid" 2>/dev/null || true
}
# ---- end of the OTA demo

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
stop_ota_demo
