# Cross build for 32-bit ARM (arm-linux-gnueabihf); see cmake/arm-cross.cmake.
#
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
set(KQL_CROSS_ARCH armhf)
set(KQL_CROSS_TRIPLET arm-linux-gnueabihf)
set(KQL_CROSS_PROCESSOR arm)
set(KQL_CROSS_QEMU qemu-arm)
# 64-bit time_t and file offsets on the 32-bit target.
set(KQL_CROSS_FLAGS "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/arm-cross.cmake)
