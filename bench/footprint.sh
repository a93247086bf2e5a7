#!/usr/bin/env bash
# Footprint of the ARM builds: the stripped sizes of libkqlpop and the
# kqlmanager daemon, and the daemon's peak resident set idle and with a full
# cache, measured under qemu-user (bench_footprint). Run by hand; sets up the
# target's packages and builds build/armhf and build/arm64 (RelWithDebInfo, as
# scripts/test.sh) where needed.
#
#   bench/footprint.sh                  the armhf and aarch64 figures
#   bench/footprint.sh --native         the x86-64 figures of build/release beside them
#   bench/footprint.sh armhf|arm64 ...  only those targets (native: x86-64)
set -euo pipefail
cd "$(dirname "$0")/.."

targets=()
for arg in "$@"; do
  case "$arg" in
    --native) targets+=(native) ;;
    armhf|arm64|native) targets+=("$arg") ;;
    *) echo "usage: bench/footprint.sh [--native] [armhf|arm64|native]..." >&2; exit 2 ;;
  esac
done
# The ARM targets unless only some were named.
case " ${targets[*]:-} " in
  *" armhf "*|*" arm64 "*) ;;
  *) targets=(armhf arm64 "${targets[@]}") ;;
esac
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}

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

# ARCH TRIPLET QEMU SYSROOT
cross() {
  local arch=$1 triplet=$2 qemu=$3 sysroot=$4
  scripts/install-deps.sh "--$arch" >/dev/null
  build "build/$arch" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$arch.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  report "$arch under $("$qemu" --version | head -1)" "build/$arch" "$triplet-strip" \
    "$qemu" -L "$sysroot"
}

for target in "${targets[@]}"; do
  case "$target" in
    armhf) cross armhf arm-linux-gnueabihf qemu-arm "${KQL_ARMHF_SYSROOT:-$PWD/build/armhf-sysroot}" ;;
    arm64) cross arm64 aarch64-linux-gnu qemu-aarch64 "${KQL_ARM64_SYSROOT:-$PWD/build/arm64-sysroot}" ;;
    native)
      build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
      report "x86-64 native" build/release strip ;;
  esac
done
