#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test four times: a normal
# build, an AddressSanitizer + UndefinedBehaviorSanitizer build that stops at
# the first report, a 32-bit ARM (armhf) cross build and a 64-bit ARM
# (aarch64) cross build, both run under qemu-user. Where clang is installed,
# the fuzz build (clang, libFuzzer) is made too and its targets run briefly.
# KQL_SKIP_ARMHF=1 skips the armhf run and KQL_SKIP_ARM64=1 the aarch64 run
# (they need the target's packages and qemu-user, which
# scripts/install-deps.sh --armhf and --arm64 install).
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL set the build's and the
# tests' parallel jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

cores=$(nproc 2>/dev/null || echo 2)
build_jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$cores}
test_jobs=${CTEST_PARALLEL_LEVEL:-$cores}

# Every build is configured for the prefix /usr, as Debian packages install:
# the package test of each suite packages that build as it is.
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DKQL_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr "$@"
  cmake --build "$dir" -j"$build_jobs"
  (cd "$dir" && ctest --output-on-failure -j"$test_jobs" --timeout 600)
}

ran=()      # the builds whose tests ran
skipped=()

echo "=== normal build ==="
run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "=== sanitizer build (address, undefined) ==="
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DKQL_SANITIZE=ON
ran+=(normal sanitizer)

# The fuzz build as the README gives it (clang, libFuzzer, the library
# instrumented, every target of the project), so that code only gcc takes
# cannot come back unseen; each target then runs briefly: over a copy of its
# starting inputs, or 2000 inputs of its own.
fuzz_with_clang() {
  local dir=build/fuzz
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DKQL_FUZZ=ON -DKQL_SANITIZE=ON -DKQL_WERROR=ON
  cmake --build "$dir" -j"$build_jobs"
  local target inputs
  for target in "$dir"/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    inputs=$(mktemp -d)
    if [ -d "fuzz/corpus/$(basename "$target")" ]; then
      cp -r "fuzz/corpus/$(basename "$target")/." "$inputs/"
      "$target" -runs=0 "$inputs" >"$inputs.log" 2>&1 || { cat "$inputs.log" >&2; return 1; }
    else
      "$target" -runs=2000 >"$inputs.log" 2>&1 || { cat "$inputs.log" >&2; return 1; }
    fi
    rm -rf "$inputs" "$inputs.log"
  done
}

echo "=== fuzz targets built with clang ==="
if command -v clang >/dev/null && command -v clang++ >/dev/null; then
  fuzz_with_clang
  ran+=(fuzz)
else
  echo "clang is not installed: the fuzz build is skipped"
  skipped+=(fuzz)
fi

unset ASAN_OPTIONS UBSAN_OPTIONS

# The machine must build for the target and run the result under qemu-user:
# a program whose pointer is as wide as the target's and whose time_t is 64
# bits.
cross_works() {
  local arch=$1 triplet=$2 qemu=$3 sysroot=$4 bits=$5 probe rc=0
  scripts/install-deps.sh "--$arch" || return 1
  probe=$(mktemp -d)
  printf '#include <time.h>\nint main(void) { return sizeof(void *) == %d && sizeof(time_t) == 8 ? 0 : 1; }\n' \
    "$((bits / 8))" >"$probe/p.c"
  "$triplet-gcc" -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -o "$probe/p" "$probe/p.c" &&
    "$qemu" -L "$sysroot" "$probe/p" || rc=1
  rm -rf "$probe"
  return $rc
}

# One cross target's run; ARCH NAME TRIPLET QEMU SYSROOT BITS SKIP-VARIABLE.
cross_suite() {
  local arch=$1 name=$2 triplet=$3 qemu=$4 sysroot=$5 bits=$6 skip=$7
  local log=/tmp/kql-$arch-setup.$$.log
  echo "=== $name cross build under qemu-user ==="
  if [ "${!skip:-0}" = 1 ]; then
    echo "$name run skipped ($skip=1)"
    skipped+=("$name")
    return 0
  fi
  if ! cross_works "$arch" "$triplet" "$qemu" "$sysroot" "$bits" >"$log" 2>&1; then
    echo "this machine cannot build or run the $name tests (log: $log); $skip=1 skips them" >&2
    exit 1
  fi
  rm -f "$log"
  run_suite "build/$arch" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$arch.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  ran+=("$name")
}

cross_suite armhf armhf arm-linux-gnueabihf qemu-arm \
  "${KQL_ARMHF_SYSROOT:-$PWD/build/armhf-sysroot}" 32 KQL_SKIP_ARMHF
cross_suite arm64 aarch64 aarch64-linux-gnu qemu-aarch64 \
  "${KQL_ARM64_SYSROOT:-$PWD/build/arm64-sysroot}" 64 KQL_SKIP_ARM64

echo "all tests passed in the ${#ran[@]} builds (${ran[*]})${skipped:+; skipped: ${skipped[*]}}"
