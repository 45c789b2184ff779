/* SPDX-License-Identifier: ISC */
/* Runs inside the simulated device and prints what the device answers, one
 * result per line, for device_test.sh to compare:
 *   hwcap                  "<getauxval(AT_HWCAP) in hex> <errno name or 0>"
 *   syslog CRIT ERR        sends CRIT at LOG_CRIT without openlog, then ERR
 *                          at LOG_ERR after openlog with LOG_PID and LOG_DAEMON
 *   chmod FILE COUNT       COUNT chmod calls: "0" or "-1 <errno name>" each
 *   faults FILE            arms faults through libtarvfault.so's control API
 *                          and prints what each call then gives */
#define _GNU_SOURCE
#include "tarvfault.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

static const char *errno_name(int error)
{
    switch (error) {
    case 0: return "0";
    case ENOENT: return "ENOENT";
    case EIO: return "EIO";
    case EPERM: return "EPERM";
    case EACCES: return "EACCES";
    case ENOMEM: return "ENOMEM";
    case ENOSPC: return "ENOSPC";
    default: return "other";
    }
}

static void print_result(const char *call, int result)
{
    if (result == 0)
        printf("%s 0\n", call);
    else
        printf("%s %d %s\n", call, result, errno_name(errno));
}

static void *control(const char *name)
{
    void *function = dlsym(RTLD_DEFAULT, name);
    if (function == NULL) {
        fprintf(stderr, "device_probe: %s not found: libtarvfault.so is not preloaded\n", name);
        exit(2);
    }
    return function;
}

static int faults(const char *file)
{
    __typeof__(tarvfault_set) *set = control("tarvfault_set");
    __typeof__(tarvfault_clear) *clear = control("tarvfault_clear");
    __typeof__(tarvfault_calls) *calls = control("tarvfault_calls");
    int fd = open(file, O_RDONLY);
    struct stat st;
    if (fd < 0)
        return 1;

    printf("set unknown %d\n", set("stat", 1, EIO));
    set("chmod", 2, EACCES);
    for (int i = 0; i < 3; i++) {
        errno = 0;
        print_result("chmod", chmod(file, 0600));
    }
    printf("chmod calls %lu\n", calls("chmod"));

    set("fstat", 1, ENOMEM);
    errno = 0;
    print_result("fstat", fstat(fd, &st));
    errno = 0;
    print_result("fstat", fstat(fd, &st));

    set("chown", 0, EPERM);
    for (int i = 0; i < 2; i++) {
        errno = 0;
        print_result("chown", chown(file, 0, 0));
    }
    clear();
    printf("chown calls %lu\n", calls("chown"));
    errno = 0;
    print_result("chown", chown(file, 0, 0));
    close(fd);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "hwcap") == 0) {
        errno = 0;
        unsigned long word = getauxval(AT_HWCAP);
        printf("%#lx %s\n", word, errno_name(errno));
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "syslog") == 0) {
        syslog(LOG_CRIT, "%s", argv[2]);
        openlog("device-probe", LOG_PID, LOG_DAEMON);
        syslog(LOG_ERR, "%s", argv[3]);
        closelog();
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "chmod") == 0) {
        for (int i = atoi(argv[3]); i > 0; i--) {
            errno = 0;
            print_result("chmod", chmod(argv[2], 0600));
        }
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "faults") == 0)
        return faults(argv[2]);
    fprintf(stderr, "usage: device_probe hwcap | syslog CRIT ERR | chmod FILE COUNT | faults FILE\n");
    return 2;
}
