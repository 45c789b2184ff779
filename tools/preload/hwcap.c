/* SPDX-License-Identifier: ISC */
/* Preload of the simulated device: getauxval(AT_HWCAP) answers the
 * capability word the device was given instead of the workstation's own.
 * TARVPKI_DEVICE_HWCAP holds the word in hexadecimal, or "absent" for a
 * machine whose auxiliary vector has no such entry (0 with errno ENOENT).
 * Without the variable, and for every other type, the real getauxval answers. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>

unsigned long getauxval(unsigned long type)
{
    const char *word = type == AT_HWCAP ? getenv("TARVPKI_DEVICE_HWCAP") : NULL;
    if (word != NULL) {
        if (strcmp(word, "absent") == 0) {
            errno = ENOENT;
            return 0;
        }
        /* A word wider than unsigned long keeps its low bits (a 32-bit
         * machine's whole word) instead of saturating as strtoul would. */
        return (unsigned long)strtoull(word, NULL, 16);
    }
    unsigned long (*real)(unsigned long) =
        (unsigned long (*)(unsigned long))dlsym(RTLD_NEXT, "getauxval");
    return real(type);
}
