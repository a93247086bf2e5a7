#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent: when everything
# is present it only asks dpkg and returns.
#
#   scripts/install-deps.sh           the native (x86-64) build and tests
#   scripts/install-deps.sh --armhf   also the armhf cross build run under
#                                     qemu-user (see cmake/armhf.cmake)
#   scripts/install-deps.sh --arm64   also the aarch64 cross build run under
#                                     qemu-user (see cmake/arm64.cmake)
set -euo pipefail
cd "$(dirname "$0")/.."

targets=()
for arg in "$@"; do
  case "$arg" in
    --armhf) targets+=(armhf) ;;
    --arm64) targets+=(arm64) ;;
    *) echo "usage: scripts/install-deps.sh [--armhf] [--arm64]" >&2; exit 2 ;;
  esac
done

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
  # the Debian packages (debian/) and their check
  debhelper dpkg-dev fakeroot lintian
)

# The GNU triplet of a Debian architecture.
triplet() {
  case "$1" in
    armhf) echo arm-linux-gnueabihf ;;
    arm64) echo aarch64-linux-gnu ;;
  esac
}

# Where a cross target's -dev packages that cannot sit beside their amd64
# twins are unpacked (the cross build and qemu-user look there too).
sysroot() {
  case "$1" in
    armhf) echo "${KQL_ARMHF_SYSROOT:-$PWD/build/armhf-sysroot}" ;;
    arm64) echo "${KQL_ARM64_SYSROOT:-$PWD/build/arm64-sysroot}" ;;
  esac
}

# The cross compiler and emulator, and the target's libraries that install as
# multiarch packages beside their amd64 twins.
cross_packages() {
  local a=$1
  echo "g++-$(triplet "$a") qemu-user" \
    "libsystemd-dev:$a libxml2-dev:$a zlib1g-dev:$a libsqlite3-dev:$a" \
    "libjsoncpp-dev:$a libgtest-dev:$a libgmock-dev:$a libbenchmark-dev:$a" \
    "libczmq4:$a libzmq3-dev:$a uuid-dev:$a"
}
# -dev packages that conflict with their amd64 twins (libczmq-dev needs
# libnss3-dev, which needs libnspr4-dev, which is not multiarch): unpacked
# into the sysroot instead, their libraries taken from the multiarch packages.
sysroot_packages=(libczmq-dev libnss3-dev libnspr4-dev)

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
for a in "${targets[@]}"; do
  if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
    need_root
    echo "adding the $a architecture"
    $SUDO dpkg --add-architecture "$a"
    $SUDO apt-get update
  fi
  read -r -a extra <<<"$(cross_packages "$a")"
  want+=("${extra[@]}")
done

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

# A target's sysroot: remade when the package versions change.
make_sysroot() {
  local a=$1 root libdir versions deb link target
  root=$(sysroot "$a")
  # One apt-cache call for all of them: each takes a second.
  versions=$(apt-cache policy "${sysroot_packages[@]/%/:$a}" |
    awk '/^[^ ]/ {name = $1; sub(/:[^:]*:$/, "", name)} /Candidate:/ {print name, $2}')
  if [ -f "$root/.packages" ] && [ "$(cat "$root/.packages")" = "$versions" ]; then
    return 0
  fi
  echo "unpacking into $root: ${sysroot_packages[*]}"
  rm -rf "$root"
  mkdir -p "$root/.debs"
  # apt's download user needs to write there.
  chmod 0777 "$root/.debs"
  (cd "$root/.debs" && apt-get download "${sysroot_packages[@]/%/:$a}")
  for deb in "$root"/.debs/*.deb; do
    dpkg -x "$deb" "$root"
  done
  rm -rf "$root/.debs"
  libdir=$root/usr/lib/$(triplet "$a")
  # The .pc files name the sysroot; the shared-library links point at the
  # multiarch runtime libraries they belong to.
  sed -i "s|^prefix=/usr\$|prefix=$root/usr|" "$libdir"/pkgconfig/*.pc
  for link in "$libdir"/*.so; do
    [ -L "$link" ] || continue
    target=$(readlink "$link")
    [ -e "$libdir/$target" ] || ln -sf "/usr/lib/$(triplet "$a")/$(basename "$target")" "$link"
  done
  printf '%s' "$versions" >"$root/.packages"
}

for a in "${targets[@]}"; do
  make_sysroot "$a"
done
