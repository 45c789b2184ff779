# SPDX-License-Identifier: ISC
# Cross build for 32-bit big-endian PowerPC Linux, the appliance itself,
# run under qemu-ppc. An outside firmware build uses this file as it is, with
# its sysroot in CMAKE_SYSROOT or TARVPKI_SYSROOT (see linux-cross.cmake).
set(TARVPKI_CROSS_ARCH powerpc)
set(TARVPKI_CROSS_TRIPLET powerpc-linux-gnu)
set(TARVPKI_CROSS_PROCESSOR powerpc)
set(TARVPKI_CROSS_QEMU "qemu-ppc-static")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
