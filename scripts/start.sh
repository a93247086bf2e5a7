#!/usr/bin/env bash
# Starts the KQ Log service in the foreground (Ctrl-C or SIGTERM stops it).
#
#   scripts/start.sh            private system-type bus and data root under ./run/
#   scripts/start.sh --system   the machine's system bus and the real paths
#                               (installs the bus policy where this build's
#                               install puts it, for as long as the daemon
#                               runs; needs root)
# Further options go to kqlmanager (--debug-level N, --debug-log FILE, --root DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

mode=private
args=()
for a in "$@"; do
  case "$a" in
    --system) mode=system ;;
    *) args+=("$a") ;;
  esac
done

scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$(nproc 2>/dev/null || echo 2)" --target kqlmanager kqlcfg kqlfiltercache >/dev/null
daemon=$top/build/release/daemon/kqlmanager

if [ "$mode" = system ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "--system needs root (it installs the bus policy)" >&2
    exit 1
  fi
  # The policy goes where `cmake --install` of this build puts it (chosen at
  # configure time) and is taken away again when the daemon ends, unless the
  # same file was there before (an install of this build).
  . build/release/data/install-paths.sh
  policy=$KQL_POLICY_DIR/$KQL_POLICY_FILE
  reload() {
    dbus-send --system --type=method_call --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.ReloadConfig >/dev/null 2>&1 || true
  }
  saved=
  if [ -e "$policy" ] && cmp -s "data/$KQL_POLICY_FILE" "$policy"; then
    policy_installed=no
  else
    if [ -e "$policy" ]; then
      saved=$(mktemp)
      cp -p "$policy" "$saved"
    fi
    mkdir -p "$KQL_POLICY_DIR"
    install -m 0644 "data/$KQL_POLICY_FILE" "$policy"
    policy_installed=yes
    echo "bus policy installed: $policy (taken away again when the daemon ends)"
  fi
  remove_policy() {
    [ "$policy_installed" = yes ] || return 0
    if [ -n "$saved" ]; then
      cp -p "$saved" "$policy" && rm -f "$saved"
    else
      rm -f "$policy"
    fi
    policy_installed=no
    reload
  }
  trap remove_policy EXIT
  reload
  "$daemon" "${args[@]}" &
  daemon_pid=$!
  trap 'kill -TERM "$daemon_pid" 2>/dev/null || true' INT TERM
  set +e
  wait "$daemon_pid"
  status=$?
  while kill -0 "$daemon_pid" 2>/dev/null; do
    wait "$daemon_pid"
    status=$?
  done
  exit "$status"
fi

run=$top/run
mkdir -p "$run/bus" "$run/root"
socket=$run/bus/system_bus_socket
rm -f "$socket"
cat > "$run/bus/system.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="com.zarvane.tamrel.kqlmanager"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF

dbus-daemon --config-file="$run/bus/system.conf" --nofork --nopidfile &
bus_pid=$!
cleanup() { kill "$bus_pid" 2>/dev/null || true; wait "$bus_pid" 2>/dev/null || true; }
trap cleanup EXIT
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done

export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$socket"
export KQL_ROOT="$run/root"
echo "DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS"
echo "KQL_ROOT=$KQL_ROOT"
# The message-ID filter cache of the private root, from the shipped list.
"$top/build/release/tools/kqlfiltercache" compile data/msgidfilters.txt
echo "try: DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS busctl --system introspect com.zarvane.tamrel.kqlmanager /com/zarvane/tamrel/kqlmanager/KQL"
"$daemon" "${args[@]}" &
daemon_pid=$!
trap 'kill -TERM "$daemon_pid" 2>/dev/null || true' INT TERM
set +e
wait "$daemon_pid"
status=$?
while kill -0 "$daemon_pid" 2>/dev/null; do
  wait "$daemon_pid"
  status=$?
done
exit "$status"
