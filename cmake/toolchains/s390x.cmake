# SPDX-License-Identifier: ISC
# Cross build for 64-bit big-endian Linux (IBM Z), run under qemu-s390x.
set(TARVPKI_CROSS_ARCH s390x)
set(TARVPKI_CROSS_TRIPLET s390x-linux-gnu)
set(TARVPKI_CROSS_PROCESSOR s390x)
set(TARVPKI_CROSS_QEMU "qemu-s390x-static")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
