# SPDX-License-Identifier: ISC
# Shared part of the cross toolchain files: a Debian cross compiler for
# TARVPKI_CROSS_TRIPLET, and the target's libraries from a sysroot.
#
# Set by the including file:
#   TARVPKI_CROSS_ARCH      Debian architecture name (s390x, armhf, powerpc)
#   TARVPKI_CROSS_TRIPLET   GNU triplet of the cross compiler
#   TARVPKI_CROSS_PROCESSOR CMAKE_SYSTEM_PROCESSOR
#   TARVPKI_CROSS_QEMU      qemu-user program that runs its binaries
#
# The sysroot holds the target's libsodium and libuuid (and, for the test
# suite, GoogleTest) under usr/. It is the first of: CMAKE_SYSROOT,
# TARVPKI_SYSROOT (a cache variable, or else the environment variable),
# the environment variable SYSROOT, and build/sysroot-<arch> in this source
# tree, which scripts/sysroot makes. The choice is kept in the cache, so a later
# reconfigure without the environment variable keeps it. Debian's cross
# compilers keep their own C library and C++ runtime (/usr/<triplet>) under
# any --sysroot, so the sysroot needs none of its own.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TARVPKI_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${TARVPKI_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${TARVPKI_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TARVPKI_CROSS_TRIPLET}-g++)

if(CMAKE_SYSROOT)
  set(TARVPKI_SYSROOT "${CMAKE_SYSROOT}")
elseif(NOT DEFINED TARVPKI_SYSROOT)
  if(DEFINED ENV{TARVPKI_SYSROOT})
    set(tarvpki_sysroot "$ENV{TARVPKI_SYSROOT}")
  elseif(DEFINED ENV{SYSROOT})
    set(tarvpki_sysroot "$ENV{SYSROOT}")
  else()
    get_filename_component(tarvpki_sysroot
      "${CMAKE_CURRENT_LIST_DIR}/../../build/sysroot-${TARVPKI_CROSS_ARCH}" ABSOLUTE)
  endif()
  set(TARVPKI_SYSROOT "${tarvpki_sysroot}" CACHE PATH "The target's sysroot")
endif()
if(NOT IS_DIRECTORY "${TARVPKI_SYSROOT}")
  message(FATAL_ERROR "no sysroot at ${TARVPKI_SYSROOT}: give CMAKE_SYSROOT or TARVPKI_SYSROOT, "
                      "or run scripts/sysroot ${TARVPKI_CROSS_ARCH} to make this tree's")
endif()
set(CMAKE_SYSROOT "${TARVPKI_SYSROOT}")
# try_compile projects read this file again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVPKI_SYSROOT)

set(CMAKE_FIND_ROOT_PATH "/usr/${TARVPKI_CROSS_TRIPLET}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the target's .pc files and prefixes their paths.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR}
  "${TARVPKI_SYSROOT}/usr/lib/${TARVPKI_CROSS_TRIPLET}/pkgconfig:${TARVPKI_SYSROOT}/usr/lib/pkgconfig:${TARVPKI_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TARVPKI_SYSROOT}")

# A cross linker does not follow the run paths of the libraries it links
# against; tell it where their own dependencies lie.
set(tarvpki_rpath_link
  "-Wl,-rpath-link,${TARVPKI_SYSROOT}/usr/lib/${TARVPKI_CROSS_TRIPLET}:${TARVPKI_SYSROOT}/usr/lib")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${tarvpki_rpath_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${tarvpki_rpath_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${tarvpki_rpath_link}")

# No binfmt handler is registered for foreign binaries, so CTest starts each
# one through the emulator, when there is one (a firmware build that only
# compiles needs none). The static build of qemu-user is used: it has no
# dynamic loader of its own that would try (and loudly fail) to load the
# target's libraries named in LD_PRELOAD, which it passes on to the program.
find_program(TARVPKI_QEMU ${TARVPKI_CROSS_QEMU}
  PATHS "${CMAKE_CURRENT_LIST_DIR}/../../build/qemu/usr/bin")
if(TARVPKI_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TARVPKI_QEMU}" -L "${TARVPKI_SYSROOT}")
endif()
