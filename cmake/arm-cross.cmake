# The cross build for an ARM target of Debian's, shared by cmake/armhf.cmake
# and cmake/arm64.cmake, which set before including it:
#   KQL_CROSS_ARCH       the Debian architecture (armhf, arm64)
#   KQL_CROSS_TRIPLET    its GNU triplet (arm-linux-gnueabihf, aarch64-linux-gnu)
#   KQL_CROSS_PROCESSOR  CMAKE_SYSTEM_PROCESSOR (arm, aarch64)
#   KQL_CROSS_QEMU       the qemu-user program that runs its programs
#   KQL_CROSS_FLAGS      compile flags of the target (may be empty)
# It uses Debian's cross compiler and the target's libraries that
# scripts/install-deps.sh --ARCH sets up: most as multiarch packages under
# /usr/lib/TRIPLET, the few -dev packages that cannot sit beside their amd64
# twins unpacked into a sysroot (KQL_<ARCH>_SYSROOT, default
# build/<arch>-sysroot of the source tree). Programs run under qemu-user, so
# tests need no binfmt registration.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KQL_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${KQL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KQL_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KQL_CROSS_TRIPLET})

string(TOUPPER "KQL_${KQL_CROSS_ARCH}_SYSROOT" KQL_CROSS_SYSROOT_NAME)
if(NOT ${KQL_CROSS_SYSROOT_NAME})
  if(DEFINED ENV{${KQL_CROSS_SYSROOT_NAME}} AND NOT "$ENV{${KQL_CROSS_SYSROOT_NAME}}" STREQUAL "")
    set(${KQL_CROSS_SYSROOT_NAME} "$ENV{${KQL_CROSS_SYSROOT_NAME}}")
  else()
    get_filename_component(${KQL_CROSS_SYSROOT_NAME}
      "${CMAKE_CURRENT_LIST_DIR}/../build/${KQL_CROSS_ARCH}-sysroot" ABSOLUTE)
  endif()
endif()
set(${KQL_CROSS_SYSROOT_NAME} "${${KQL_CROSS_SYSROOT_NAME}}" CACHE PATH
  "Unpacked ${KQL_CROSS_ARCH} -dev packages")
set(KQL_CROSS_SYSROOT "${${KQL_CROSS_SYSROOT_NAME}}")
# try_compile projects read the toolchain file again: hand them the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ${KQL_CROSS_SYSROOT_NAME})

# -Wno-psabi: GCC notes argument-passing changes of earlier GCC versions at
# std::map and similar uses; every part of the program is built by the one
# compiler.
set(CMAKE_C_FLAGS_INIT "${KQL_CROSS_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${KQL_CROSS_FLAGS} -Wno-psabi")

# Libraries and headers: the multiarch directories of / and the sysroot; host
# programs (pkg-config, dbus-daemon) from the host.
set(CMAKE_FIND_ROOT_PATH / "${KQL_CROSS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the target's and architecture-independent .pc files.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${KQL_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig:${KQL_CROSS_SYSROOT}/usr/lib/${KQL_CROSS_TRIPLET}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Target programs run under qemu-user; its -L prefix is searched first for
# every file the program opens (the loader and libraries are found through
# the multiarch packages when the sysroot lacks them). An absolute path, so
# that tests can start target programs through it with execve.
find_program(KQL_CROSS_QEMU_PATH ${KQL_CROSS_QEMU})
if(NOT KQL_CROSS_QEMU_PATH)
  set(KQL_CROSS_QEMU_PATH ${KQL_CROSS_QEMU})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${KQL_CROSS_QEMU_PATH}" -L "${KQL_CROSS_SYSROOT}")

# The Debian packages of the build are ones for the target.
set(KQL_DEB_HOST_ARCH ${KQL_CROSS_ARCH})
