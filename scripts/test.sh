#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test three times: a normal
# build, an AddressSanitizer + UndefinedBehaviorSanitizer build that stops at
# the first report, and a 32-bit ARM (armhf) cross build run under qemu-user.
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

echo "=== armhf cross build under qemu-user ==="
if [ "${KQL_SKIP_ARMHF:-0}" = 1 ]; then
  echo "all tests passed in both builds; armhf run skipped (KQL_SKIP_ARMHF=1)"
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
