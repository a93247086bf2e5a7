#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent: when everything
# is present it only asks dpkg and returns.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libsystemd-dev systemd dbus-daemon dbus
  libxml2-dev zlib1g-dev libsqlite3-dev sqlite3
  nlohmann-json3-dev libjsoncpp-dev libczmq-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  util-linux procps groff-base
  rsyslog
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "need root or sudo to install packages" >&2; exit 1; }
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
