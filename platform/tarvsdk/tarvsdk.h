/* SPDX-License-Identifier: ISC */
/*
 * The appliance's system SDK, as far as libtarvpki uses it.
 *
 * On the appliance this is the vendor's libtarvsdk.so.6. The library in this
 * folder is a stand-in with the same SONAME and call, for workstations and the
 * simulated device: it reads the serial number from the file
 * TARVSDK_SERIAL_PATH, which the simulated device provides.
 */
#ifndef TARVSDK_H
#define TARVSDK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the stand-in finds the serial number inside the simulated device. */
#define TARVSDK_SERIAL_PATH "/.tarvsdk/serial_number"

/*
 * Writes the device's factory serial number into buffer as text of at most
 * size bytes, NUL-terminated when it is shorter than size. Returns the
 * number of characters written (0 for an empty serial number), or -1 when the
 * serial number cannot be obtained.
 */
int TARVLIBGetOriginalSerialNumber(char *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
