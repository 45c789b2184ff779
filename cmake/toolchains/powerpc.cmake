# Cross build for 32-bit big-endian PowerPC Linux, the appliance itself.
# Compile only: this Debian release has no powerpc libraries to run against.
set(TARVPKI_CROSS_ARCH powerpc)
set(TARVPKI_CROSS_TRIPLET powerpc-linux-gnu)
set(TARVPKI_CROSS_PROCESSOR powerpc)
set(TARVPKI_CROSS_QEMU "")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
