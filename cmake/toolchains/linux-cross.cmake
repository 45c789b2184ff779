# Shared part of the cross toolchain files: a Debian cross compiler for
# TARVPKI_CROSS_TRIPLET, and the target's libraries from a private sysroot.
#
# The sysroot holds the target's Debian packages unpacked with dpkg -x
# (scripts/cross makes it), not installed through multiarch, so the host's
# own copies of the same libraries never have to match the target's versions.
# Its lib/ points at the cross compiler's C library, so that the emulator,
# given the sysroot with -L, finds the target's dynamic loader there too.
#
# Set by the including file:
#   TARVPKI_CROSS_ARCH      Debian architecture name (s390x, armhf, powerpc)
#   TARVPKI_CROSS_TRIPLET   GNU triplet of the cross compiler
#   TARVPKI_CROSS_PROCESSOR CMAKE_SYSTEM_PROCESSOR
#   TARVPKI_CROSS_QEMU      qemu-user program that runs its binaries; empty: none
# TARVPKI_SYSROOT may be given on the command line; it defaults to
# build/sysroot-<arch> in the source tree.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TARVPKI_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${TARVPKI_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${TARVPKI_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TARVPKI_CROSS_TRIPLET}-g++)

get_filename_component(tarvpki_source_dir "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
if(NOT DEFINED TARVPKI_SYSROOT)
  set(TARVPKI_SYSROOT "${tarvpki_source_dir}/build/sysroot-${TARVPKI_CROSS_ARCH}")
endif()
# try_compile projects read this file again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVPKI_SYSROOT)

set(CMAKE_FIND_ROOT_PATH "${TARVPKI_SYSROOT}" "/usr/${TARVPKI_CROSS_TRIPLET}")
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
# one through the emulator. The static build of qemu-user is used: it has no
# dynamic loader of its own that would try (and loudly fail) to load the
# target's libraries named in LD_PRELOAD, which it passes on to the program.
if(TARVPKI_CROSS_QEMU)
  find_program(TARVPKI_QEMU ${TARVPKI_CROSS_QEMU}
    PATHS "${tarvpki_source_dir}/build/qemu/usr/bin" REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TARVPKI_QEMU}" -L "${TARVPKI_SYSROOT}")
endif()
