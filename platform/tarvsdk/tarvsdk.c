/* SPDX-License-Identifier: ISC */
/* Stand-in for the appliance SDK's serial number call: the serial number is
 * the content of TARVSDK_SERIAL_PATH, without one trailing newline. A serial
 * number of size characters or more fills the whole buffer and is left
 * without a terminator, as a real SDK may do; callers must cope. */
#define _GNU_SOURCE
#include "tarvsdk.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

__attribute__((visibility("default")))
int TARVLIBGetOriginalSerialNumber(char *buffer, size_t size)
{
    if (buffer == NULL || size == 0)
        return -1;
    int fd = open(TARVSDK_SERIAL_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[256];
    ssize_t got = read(fd, text, sizeof text);
    close(fd);
    if (got < 0)
        return -1;
    size_t len = (size_t)got;
    if (len > 0 && text[len - 1] == '\n')
        len--;
    if (len > size)
        len = size;
    memcpy(buffer, text, len);
    if (len < size)
        buffer[len] = '\0';
    return (int)len;
}
