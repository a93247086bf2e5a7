#!/usr/bin/env bash
# Builds every program and starts the KQ Log service in the foreground
# (Ctrl-C or SIGTERM stops it).
#
#   scripts/start.sh            private system-type bus and data root under ./run/
#   scripts/start.sh --reset    the same, from an empty data root and debug log
#   scripts/start.sh --system   the machine's system bus and the real paths
#                               (installs the bus policy where this build's
#                               install puts it, for as long as the daemon
#                               runs; needs root)
#   --run DIR                   run folder instead of ./run (bus, data root, log, lock)
#   --build DIR                 build folder instead of build/release
# Further options go to kqlmanager (--debug-level N, --debug-log FILE, --root DIR,
# --syslog-socket PATH).
# KQL_EMULATOR names a program that the build's programs are started through
# (the emulator of a cross build, such as a script that runs qemu-user).
#
# One start per run folder: the start holds a lock on DIR/start.lock for as
# long as it, its bus or its daemon runs; a second start is refused, and a
# bus socket that answers is never removed.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

mode=private
reset=0
run=$top/run
build=$top/build/release
args=()
debug_log=
root_option=
while [ $# -gt 0 ]; do
  case "$1" in
    --system) mode=system ;;
    --reset) reset=1 ;;
    --run) run=$(realpath -m "${2:?--run needs a folder}"); shift ;;
    --build) build=$(realpath -m "${2:?--build needs a folder}"); shift ;;
    --debug-log) debug_log=${2:?--debug-log needs a file}; args+=("$1" "$2"); shift ;;
    --root) root_option=$(realpath -m "${2:?--root needs a folder}"); args+=("$1" "$root_option"); shift ;;
    -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) args+=("$1") ;;
  esac
  shift
done

programs=(kqlmanager kqllog kqlstore kqlcfg kqlfiltercache)

# --reset empties only the run folder's own data root, never one named by --root.
if [ "$reset" = 1 ] && [ -n "$root_option" ]; then
  echo "scripts/start.sh: --reset empties the run folder's data root; it does not go with --root" >&2
  exit 2
fi

# The lock comes first: a refused start neither builds nor touches anything.
# Every child inherits the descriptor, so the lock stays taken while any of
# them (the bus, the daemon) outlives this script.
if [ "$mode" = system ]; then
  lock=/run/kqlmanager-start.lock
  if [ "$(id -u)" -ne 0 ]; then
    echo "--system needs root (it installs the bus policy)" >&2
    exit 1
  fi
else
  mkdir -p "$run"
  lock=$run/start.lock
fi
# The processes that hold the lock file open, one pid a line (this shell
# has closed its own descriptor before it asks).
lock_holders() {
  local pattern
  pattern=$(printf '%s' "$lock" | sed 's/[][*?\\]/\\&/g')
  { find /proc/[0-9]*/fd -maxdepth 1 -lname "$pattern" 2>/dev/null || true; } | cut -d/ -f3 | sort -un
}
exec {lock_fd}>>"$lock"
if ! flock -n "$lock_fd"; then
  exec {lock_fd}>&-
  holder=$(cat "$lock.pid" 2>/dev/null || true)
  holders=$(lock_holders)
  echo "scripts/start.sh: the service already runs from $( [ "$mode" = system ] && echo "--system" || echo "$run" )" >&2
  if [ -n "$holder" ] && grep -qx "$holder" <<<"$holders"; then
    echo "  started by process $holder; stop it first (Ctrl-C in its terminal, or kill -TERM $holder)," >&2
  elif [ -n "$holders" ]; then
    echo "  these processes outlived the start that launched them and hold its lock $lock:" >&2
    # shellcheck disable=SC2086
    ps -o pid=,args= -p "$(echo $holders | tr ' ' ,)" | sed 's/^ */    /' >&2
    echo "  stop them first (kill -TERM $(echo $holders))," >&2
  else
    echo "  its bus or daemon outlived the start that launched them (lock $lock); stop them first," >&2
  fi
  [ "$mode" = private ] && echo "  or start another one with --run DIR." >&2
  exit 1
fi
echo $$ > "$lock.pid"

scripts/install-deps.sh
echo "building ${programs[*]} in ${build#"$top"/}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  mkdir -p "$build"
  # Configured as scripts/test.sh configures its normal build, so that the
  # two share it.
  if ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
      > "$build/configure.out" 2>&1; then
    cat "$build/configure.out" >&2
    exit 1
  fi
fi
# CMAKE_BUILD_PARALLEL_LEVEL, when set, is cmake's own setting of the jobs.
jobs=()
[ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ] || jobs=(-j"$(nproc 2>/dev/null || echo 2)")
cmake --build "$build" "${jobs[@]}" --target "${programs[@]}" 2>&1 |
  sed -u 's/^/  /'
daemon=$build/daemon/kqlmanager
tools=$build/tools
through=()
[ -n "${KQL_EMULATOR:-}" ] && through=("$KQL_EMULATOR")

if [ "$mode" = system ]; then
  # The policy goes where `cmake --install` of this build puts it (chosen at
  # configure time) and is taken away again when the daemon ends, unless the
  # same file was there before (an install of this build).
  . "$build/data/install-paths.sh"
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
  echo "starting kqlmanager on the system bus; Ctrl-C or kill -TERM $$ stops it"
  "${through[@]}" "$daemon" "${args[@]}" &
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

bus_dir=$run/bus
root=${root_option:-$run/root}
log=${debug_log:-$run/kqlmanager.log}
socket=$bus_dir/system_bus_socket
address="unix:path=$socket"

bus_answers() {
  busctl --address="$address" call org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus GetId >/dev/null 2>&1
}

# A socket left by a start that died is removed; one with a bus behind it
# was started by someone else and stays.
if [ -e "$socket" ]; then
  if bus_answers; then
    echo "scripts/start.sh: a bus that this start did not launch answers on $socket; stop it first" >&2
    exit 1
  fi
  rm -f "$socket"
fi
if [ "$reset" = 1 ]; then
  echo "--reset: emptying the data root $root and the debug log"
  rm -rf "$root"
  : > "$log"
fi
mkdir -p "$bus_dir" "$root"
# Where this run's lines of the debug log begin: a failure shows those only.
log_start=$(stat -c %s "$log" 2>/dev/null || echo 0)
# The last lines this run wrote to the debug log (the whole file when it was
# emptied or replaced meanwhile).
log_tail() {
  local size
  size=$(stat -c %s "$log" 2>/dev/null || echo 0)
  if [ "$size" -lt "$log_start" ]; then
    tail -n 20 "$log"
  elif [ "$size" -eq "$log_start" ]; then
    echo "  (nothing)"
  else
    tail -c +"$((log_start + 1))" "$log" | tail -n 20
  fi
}

cat > "$bus_dir/system.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>$address</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="com.zarvane.tamrel.kqlmanager"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF

# The bus and the daemon run in sessions of their own, so that Ctrl-C
# reaches this script alone: it stops the daemon first and the bus after it.
bus_pid=
daemon_pid=
stopping=0
cleanup() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  if [ -n "$bus_pid" ]; then
    kill -TERM "$bus_pid" 2>/dev/null || true
    wait "$bus_pid" 2>/dev/null || true
  fi
}
on_stop() {
  stopping=1
  if [ -n "$daemon_pid" ]; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
  else
    exit 143
  fi
}
trap cleanup EXIT
trap on_stop INT TERM

# The daemon's exit status, once it has ended (a wait cut short by a trap
# is repeated).
daemon_status() {
  local status
  while kill -0 "$daemon_pid" 2>/dev/null; do
    wait "$daemon_pid"
  done
  wait "$daemon_pid"
  status=$?
  daemon_pid=
  return "$status"
}

setsid dbus-daemon --config-file="$bus_dir/system.conf" --nofork --nopidfile \
  >>"$bus_dir/dbus-daemon.log" 2>&1 &
bus_pid=$!
for _ in $(seq 200); do bus_answers && break; sleep 0.05; done
if ! bus_answers; then
  echo "scripts/start.sh: the private bus did not start; see $bus_dir/dbus-daemon.log" >&2
  exit 1
fi

export DBUS_SYSTEM_BUS_ADDRESS="$address"
export KQL_ROOT="$root"
# The message-ID filter cache of the private root, from the shipped list.
"${through[@]}" "$tools/kqlfiltercache" compile data/msgidfilters.txt

if [ -z "$debug_log" ]; then
  export KQL_DEBUG_LOG="$log"
fi
echo "kqlmanager logs to $log"
setsid "${through[@]}" "$daemon" "${args[@]}" >>"$log" 2>&1 &
daemon_pid=$!

name_owned() {
  busctl --address="$address" call org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus NameHasOwner s com.zarvane.tamrel.kqlmanager 2>/dev/null |
    grep -q 'b true'
}
until name_owned; do
  if ! kill -0 "$daemon_pid" 2>/dev/null; then
    set +e
    daemon_status
    status=$?
    if [ "$stopping" = 0 ]; then
      echo "scripts/start.sh: kqlmanager ended with status $status before it served the bus; this run's end of $log:" >&2
      log_tail >&2
    fi
    exit "$status"
  fi
  sleep 0.1
done

cat <<READY
kqlmanager runs (pid $daemon_pid) on a private system-type bus.
For the tools, paste into another shell:
$(printf '  export DBUS_SYSTEM_BUS_ADDRESS=%q\n' "$address")
$(printf '  export KQL_ROOT=%q\n' "$root")
$(printf '  export PATH=%q:"$PATH"\n' "$tools")
  kqllog list
To stop: Ctrl-C here, or kill -TERM $$ (the bus and the daemon stop with it).
READY

set +e
daemon_status
status=$?
if [ "$status" -ne 0 ]; then
  echo "scripts/start.sh: kqlmanager ended with status $status; this run's end of $log:" >&2
  log_tail >&2
fi
exit "$status"
