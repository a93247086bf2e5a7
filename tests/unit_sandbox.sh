#!/usr/bin/env bash
# unit_sandbox.sh UNIT BUILD_DIR: the daemon works inside the unit's sandbox.
#
# The daemon runs on a private bus with a data root in which only the unit's
# ReadWritePaths= and RuntimeDirectory= folders are writable (a mount
# namespace with the rest of the root read-only), in a network namespace of
# its own, without capabilities and with no new privileges, as the unit asks.
# Its peers (kqllog, kqlcfg) run outside, as they would. A write anywhere the
# unit does not open up, or a dependence on the network or a capability,
# shows as a failed step. Needs root for the namespaces; exit 77 (skipped)
# without it.
set -euo pipefail
unit=$1 build=$2
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root"
for tool in unshare setpriv mount dbus-daemon; do
  command -v "$tool" >/dev/null || skip "$tool not installed"
done
work=$(mktemp -d /tmp/kqlsandbox.XXXXXX)
# The same mount steps as below, on a scratch folder.
mkdir -p "$work/probe"
unshare -m -n sh -c "mount --make-rprivate / && mount --bind '$work/probe' '$work/probe' &&
  mount -o remount,bind,ro '$work/probe'" 2>/dev/null ||
  { rm -rf "$work"; skip "no mount and network namespaces here"; }
bus_pid= daemon_pid=
cleanup() {
  [ -n "$daemon_pid" ] && kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null && wait "$bus_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- daemon log (last lines)" >&2
  tail -n 30 "$work/daemon.log" >&2 || true
  exit 1
}

# The data root as the unit leaves it: /var/run is /run, as on the machine.
root=$work/root
mkdir -p "$root/run" "$root/var"
ln -s ../run "$root/var/run"
writable=()
for p in $(sed -n 's/^ReadWritePaths=//p' "$unit"); do
  p=${p#-}
  writable+=("$p")
done
for d in $(sed -n 's/^RuntimeDirectory=//p' "$unit"); do
  writable+=("/run/$d")
done
[ ${#writable[@]} -gt 0 ] || fail "the unit opens no folder for writing"
for p in "${writable[@]}"; do mkdir -p "$root$p"; done
echo "writable: ${writable[*]}"

socket=$work/bus/system_bus_socket
mkdir -p "$work/bus"
cat > "$work/bus/system.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="com.zarvane.tamrel.kqlmanager"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$work/bus/system.conf" --nofork --nopidfile 2>"$work/bus.log" &
bus_pid=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
[ -S "$socket" ] || fail "the private bus did not start"
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$socket KQL_ROOT=$root KQL_DEBUG_LEVEL=4

# Inside: the root read-only but for the writable folders, then the daemon
# without capabilities.
binds=
for p in "${writable[@]}"; do binds+=" '$root$p'"; done
unshare -m -n sh -c "
  set -e
  mount --make-rprivate /
  mount --bind '$root' '$root'
  for p in $binds; do mount --bind \"\$p\" \"\$p\"; done
  mount -o remount,bind,ro '$root'
  exec setpriv --no-new-privs --bounding-set=-all --inh-caps=-all \
    env KQL_DEBUG_LOG='$work/daemon.log' '$build/daemon/kqlmanager'
" &
daemon_pid=$!
t=$build/tools
for _ in $(seq 200); do
  "$t/kqllog" range >/dev/null 2>&1 && break
  kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon ended"
  sleep 0.05
done
"$t/kqllog" range >/dev/null || fail "the daemon does not answer"

# A peer's configuration change, events, a comment and an export.
"$t/kqlcfg" set 'Tamrel.Embedded.1#Logging.1#KQDuplicateEventEnable' 0 || fail "kqlcfg set"
for i in 1 2 3; do
  "$t/kqllog" submit TST001 --arg "sandbox $i" >/dev/null || fail "submit $i"
done
for _ in $(seq 100); do
  [ "$("$t/kqllog" list 2>/dev/null | grep -c 'sandbox')" -ge 3 ] && break
  sleep 0.05
done
[ "$("$t/kqllog" list | grep -c 'sandbox')" -eq 3 ] || fail "the three events were not stored"
# A feature-usage event: a line in /tmp/mut/MUT.DAT, which other programs read.
"$t/kqllog" submit MUT001 >/dev/null || fail "submit MUT001"
for _ in $(seq 100); do
  grep -q '^MUT001|' "$root/tmp/mut/MUT.DAT" 2>/dev/null && break
  sleep 0.05
done
grep -q '^MUT001|' "$root/tmp/mut/MUT.DAT" 2>/dev/null || fail "no feature-usage line in /tmp/mut/MUT.DAT"
seq=$("$t/kqllog" list --no-pager | awk -F'\t' '/sandbox 1/ { print $2 }')
"$t/kqllog" comment "$seq" "from the sandbox" >/dev/null || fail "comment"
export_file=$("$t/kqllog" export --cache-only) || fail "export"
[ -s "$export_file" ] || fail "the export file $export_file is missing or empty"
case $export_file in "$root"/var/run/kqlpop/*) ;; *) fail "export outside the runtime folder: $export_file" ;; esac

kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=
[ "$status" -eq 0 ] || fail "the daemon ended with status $status"
"$t/kqlstore" check >/dev/null || fail "kqlstore check after the stop"
if grep -E ' l[12] ' "$work/daemon.log" | grep -Ei 'read-only|permission|EROFS|EACCES|cannot (open|create|write)'; then
  fail "the daemon could not write somewhere"
fi
echo "the daemon worked in the unit's sandbox"
