#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test three times: a normal
# build, an AddressSanitizer + UndefinedBehaviorSanitizer build that stops at
# the first report, and a 32-bit ARM (armhf) cross build run under qemu-user.
# Where clang is installed, the fuzz build (clang, libFuzzer) is made too and
# its targets run briefly.
# KQL_SKIP_ARMHF=1 skips the armhf run (it needs the armhf packages and
# qemu-user, which scripts/install-deps.sh --armhf installs).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DKQL_WERROR=ON "$@"
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600)
}

echo "=== normal build ==="
run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "=== sanitizer build (address, undefined) ==="
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DKQL_SANITIZE=ON

# The fuzz build as the README gives it (clang, libFuzzer, the library
# instrumented, every target of the project), so that code only gcc takes
# cannot come back unseen; each target then runs briefly: over a copy of its
# starting inputs, or 2000 inputs of its own.
fuzz_with_clang() {
  local dir=build/fuzz
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DKQL_FUZZ=ON -DKQL_SANITIZE=ON -DKQL_WERROR=ON
  cmake --build "$dir" -j"$jobs"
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
else
  echo "clang is not installed: the fuzz build is skipped"
fi

echo "=== armhf cross build under qemu-user ==="
if [ "${KQL_SKIP_ARMHF:-0}" = 1 ]; then
  echo "all tests passed in both builds and the fuzz build; armhf run skipped (KQL_SKIP_ARMHF=1)"
  exit 0
fi
unset ASAN_OPTIONS UBSAN_OPTIONS

# The machine must build for armhf and run the result: a 32-bit program with
# 64-bit time_t under qemu-user.
armhf_works() {
  scripts/install-deps.sh --armhf || return 1
  local probe rc=0
  probe=$(mktemp -d)
  printf '#include <time.h>\nint main(void) { return sizeof(void *) == 4 && sizeof(time_t) == 8 ? 0 : 1; }\n' >"$probe/p.c"
  arm-linux-gnueabihf-gcc -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -o "$probe/p" "$probe/p.c" &&
    qemu-arm -L "${KQL_ARMHF_SYSROOT:-$PWD/build/armhf-sysroot}" "$probe/p" || rc=1
  rm -rf "$probe"
  return $rc
}
if ! armhf_works >/tmp/kql-armhf-setup.$$.log 2>&1; then
  echo "this machine cannot build or run the armhf tests (log: /tmp/kql-armhf-setup.$$.log); KQL_SKIP_ARMHF=1 skips them" >&2
  exit 1
fi
rm -f /tmp/kql-armhf-setup.$$.log
run_suite build/armhf -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "all tests passed in the three builds"
