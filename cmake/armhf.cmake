# Cross build for 32-bit ARM (arm-linux-gnueabihf) with Debian's cross
# compiler and the armhf libraries that scripts/install-deps.sh --armhf sets
# up: most as multiarch packages under /usr/lib/arm-linux-gnueabihf, the few
# -dev packages that cannot sit beside their amd64 twins unpacked into a
# sysroot (KQL_ARMHF_SYSROOT, default build/armhf-sysroot of the source tree).
# Programs run under qemu-user, so tests need no binfmt registration.
#
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

if(NOT KQL_ARMHF_SYSROOT)
  if(DEFINED ENV{KQL_ARMHF_SYSROOT} AND NOT "$ENV{KQL_ARMHF_SYSROOT}" STREQUAL "")
    set(KQL_ARMHF_SYSROOT "$ENV{KQL_ARMHF_SYSROOT}")
  else()
    get_filename_component(KQL_ARMHF_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/armhf-sysroot" ABSOLUTE)
  endif()
endif()
set(KQL_ARMHF_SYSROOT "${KQL_ARMHF_SYSROOT}" CACHE PATH "Unpacked armhf -dev packages")
# try_compile projects read the toolchain file again: hand them the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KQL_ARMHF_SYSROOT)

# 64-bit time_t and file offsets on the 32-bit target. -Wno-psabi: GCC notes
# an argument-passing change of GCC 7.1 at every std::map use; every part of
# the program is built by the one compiler.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -Wno-psabi")

# Libraries and headers: the multiarch directories of / and the sysroot; host
# programs (pkg-config, dbus-daemon) from the host.
set(CMAKE_FIND_ROOT_PATH / "${KQL_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only armhf and architecture-independent .pc files.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig:${KQL_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Target programs run under qemu-user; its -L prefix is searched first for
# every file the program opens (the loader and libraries are found through
# the multiarch packages when the sysroot lacks them). An absolute path, so
# that tests can start target programs through it with execve.
find_program(KQL_QEMU_ARM qemu-arm)
if(NOT KQL_QEMU_ARM)
  set(KQL_QEMU_ARM qemu-arm)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${KQL_QEMU_ARM}" -L "${KQL_ARMHF_SYSROOT}")

# The Debian package of the build is one for the target.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
