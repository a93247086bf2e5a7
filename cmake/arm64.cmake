# Cross build for 64-bit ARM (aarch64-linux-gnu); see cmake/arm-cross.cmake.
#
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/arm64.cmake
set(KQL_CROSS_ARCH arm64)
set(KQL_CROSS_TRIPLET aarch64-linux-gnu)
set(KQL_CROSS_PROCESSOR aarch64)
set(KQL_CROSS_QEMU qemu-aarch64)
set(KQL_CROSS_FLAGS "")
include(${CMAKE_CURRENT_LIST_DIR}/arm-cross.cmake)
