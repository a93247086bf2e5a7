#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent: when everything
# is present it only asks dpkg and returns.
#
#   scripts/install-deps.sh           the native (x86-64) build and tests
#   scripts/install-deps.sh --armhf   also the armhf cross build run under
#                                     qemu-user (see cmake/armhf.cmake)
set -euo pipefail
cd "$(dirname "$0")/.."

armhf=0
[ "${1:-}" = --armhf ] && armhf=1

packages=(
  build-essential cmake pkg-config git
  libsystemd-dev systemd dbus-daemon dbus
  libxml2-dev zlib1g-dev libsqlite3-dev sqlite3
  nlohmann-json3-dev libjsoncpp-dev libczmq-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  util-linux procps groff-base
  rsyslog
  # the Redfish documents' schema check (Ajv under node), and the collector
  # tier into Kafka (omkafka, and kcat with librdkafka's mock cluster)
  nodejs node-ajv
  rsyslog-kafka kcat
)

# The cross compiler and emulator, and the armhf libraries that install as
# multiarch packages beside their amd64 twins.
armhf_packages=(
  g++-arm-linux-gnueabihf qemu-user
  libsystemd-dev:armhf libxml2-dev:armhf zlib1g-dev:armhf libsqlite3-dev:armhf
  libjsoncpp-dev:armhf libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf
  libczmq4:armhf libzmq3-dev:armhf uuid-dev:armhf
)
# armhf -dev packages that conflict with their amd64 twins (libczmq-dev needs
# libnss3-dev, which needs libnspr4-dev, which is not multiarch): unpacked
# into a sysroot instead, their libraries taken from the multiarch packages.
armhf_sysroot_packages=(libczmq-dev libnss3-dev libnspr4-dev)
sysroot=${KQL_ARMHF_SYSROOT:-$PWD/build/armhf-sysroot}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

need_root() {
  if [ -n "$SUDO" ] && ! command -v sudo >/dev/null 2>&1; then
    echo "need root or sudo to install packages" >&2
    exit 1
  fi
}

want=("${packages[@]}")
if [ $armhf -eq 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    need_root
    echo "adding the armhf architecture"
    $SUDO dpkg --add-architecture armhf
    $SUDO apt-get update
  fi
  want+=("${armhf_packages[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  need_root
  echo "installing: ${missing[*]}"
  if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi

[ $armhf -eq 1 ] || exit 0

# The sysroot: remade when the package versions change.
versions=""
for p in "${armhf_sysroot_packages[@]}"; do
  versions+="$p $(apt-cache policy "$p:armhf" | awk '/Candidate:/ {print $2}')"$'\n'
done
if [ -f "$sysroot/.packages" ] && [ "$(cat "$sysroot/.packages")" = "$versions" ]; then
  exit 0
fi
echo "unpacking into $sysroot: ${armhf_sysroot_packages[*]}"
rm -rf "$sysroot"
mkdir -p "$sysroot/.debs"
# apt's download user needs to write there.
chmod 0777 "$sysroot/.debs"
(cd "$sysroot/.debs" && apt-get download "${armhf_sysroot_packages[@]/%/:armhf}")
for deb in "$sysroot"/.debs/*.deb; do
  dpkg -x "$deb" "$sysroot"
done
rm -rf "$sysroot/.debs"
libdir=$sysroot/usr/lib/arm-linux-gnueabihf
# The .pc files name the sysroot; the shared-library links point at the
# multiarch runtime libraries they belong to.
sed -i "s|^prefix=/usr\$|prefix=$sysroot/usr|" "$libdir"/pkgconfig/*.pc
for link in "$libdir"/*.so; do
  [ -L "$link" ] || continue
  target=$(readlink "$link")
  [ -e "$libdir/$target" ] || ln -sf "/usr/lib/arm-linux-gnueabihf/$(basename "$target")" "$link"
done
printf '%s' "$versions" >"$sysroot/.packages"
