#!/usr/bin/env bash
# Footprint of the armhf build: the stripped sizes of libkqlpop and the
# kqlmanager daemon, and the daemon's peak resident set idle and with a full
# cache, measured under qemu-user (bench_footprint). Run by hand; sets up the
# armhf packages and builds build/armhf (RelWithDebInfo, as scripts/test.sh)
# where needed.
#
#   bench/footprint.sh            the armhf figures
#   bench/footprint.sh --native   the x86-64 figures of build/release beside them
set -euo pipefail
cd "$(dirname "$0")/.."

native=0
[ "${1:-}" = --native ] && native=1
jobs=$(nproc 2>/dev/null || echo 2)
sysroot=${KQL_ARMHF_SYSROOT:-$PWD/build/armhf-sysroot}

build() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" --target kqlpop kqlmanager kqlcfg bench_footprint >/dev/null
}

stripped_kib() {
  local strip=$1 file=$2 out
  out=$(mktemp)
  "$strip" -o "$out" "$file"
  echo $(( ($(stat -c %s "$out") + 512) / 1024 ))
  rm -f "$out"
}

report() {
  local label=$1 dir=$2 strip=$3; shift 3
  echo "== $label"
  echo "stripped KiB: libkqlpop.so $(stripped_kib "$strip" "$dir/libkqlpop.so.1.0.0")," \
       "kqlmanager $(stripped_kib "$strip" "$dir/daemon/kqlmanager")"
  "$@" "$dir/bench/bench_footprint" 2> >(grep -v "Failed to set fd limit" >&2)
}

scripts/install-deps.sh --armhf >/dev/null
build build/armhf -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo
report "armhf under $(qemu-arm --version | head -1)" build/armhf arm-linux-gnueabihf-strip \
  qemu-arm -L "$sysroot"
if [ $native -eq 1 ]; then
  build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
  report "x86-64 native" build/release strip
fi
