# SPDX-License-Identifier: ISC
# Cross build for 32-bit little-endian Linux (ARMv7, hard float), run under qemu-arm.
set(TARVPKI_CROSS_ARCH armhf)
set(TARVPKI_CROSS_TRIPLET arm-linux-gnueabihf)
set(TARVPKI_CROSS_PROCESSOR arm)
set(TARVPKI_CROSS_QEMU "qemu-arm-static")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
