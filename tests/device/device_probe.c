/* SPDX-License-Identifier: ISC */
/* Runs inside the simulated device and prints what the device answers, one
 * result per line, for device_test.sh to compare:
 *   hwcap                  "<getauxval(AT_HWCAP) in hex> <errno name or 0>"
 *   syslog CRIT ERR        sends CRIT at LOG_CRIT without openlog, then ERR
 *                          at LOG_ERR after openlog with LOG_PID and LOG_DAEMON
 *   chmod FILE COUNT       COUNT chmod calls: "0" or "-1 <errno name>" each
 *   faults FILE            arms faults through libtarvfault.so's control API
 *                          and prints what each call then gives
 * Each line is written out as it is printed, so that a process killed
 * midway shows the lines before. */
#define _GNU_SOURCE
#include "tarvfault.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

static const char *errno_name(int error)
{
    const char *name = error == 0 ? "0" : strerrorname_np(error);
    return name != NULL ? name : "other";
}

static void print_result(const char *call, int result)
{
    if (result == 0)
        printf("%s 0\n", call);
    else
        printf("%s %d %s\n", call, result, errno_name(errno));
}

static int faults(const char *file)
{
    struct tarvfault_control fault;
    if (!tarvfault_find(&fault)) {
        fprintf(stderr, "device_probe: libtarvfault.so is not preloaded\n");
        return 2;
    }
    int fd = open(file, O_RDONLY);
    struct stat st;
    if (fd < 0)
        return 1;

    printf("set unknown %d\n", fault.set("stat", 1, EIO));
    printf("set chmod SHORT %d\n", fault.set("chmod", 1, TARVFAULT_SHORT));
    printf("arm without action %d\n", fault.arm("chmod:1"));
    fault.set("chmod", 2, EACCES);
    for (int i = 0; i < 3; i++) {
        errno = 0;
        print_result("chmod", chmod(file, 0600));
    }
    printf("chmod calls %lu\n", fault.calls("chmod"));

    printf("arm fstat %d\n", fault.arm("fstat:1:ENOMEM"));
    errno = 0;
    print_result("fstat", fstat(fd, &st));
    errno = 0;
    print_result("fstat", fstat(fd, &st));

    fault.set("chown", 0, EPERM);
    for (int i = 0; i < 2; i++) {
        errno = 0;
        print_result("chown", chown(file, 0, 0));
    }
    fault.clear();
    printf("chown calls %lu\n", fault.calls("chown"));
    errno = 0;
    print_result("chown", chown(file, 0, 0));

    /* Counted, then the count restarted and nothing failed. */
    print_result("chown", chown(file, 0, 0));
    printf("arm none %d\n", fault.arm("chown:0:none"));
    print_result("chown", chown(file, 0, 0));
    printf("chown calls %lu\n", fault.calls("chown"));

    fault.arm("mmap:1:ENOMEM");
    errno = 0;
    void *mapped = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    printf("mmap %s\n", mapped == MAP_FAILED ? errno_name(errno) : "mapped");

    /* A failed close frees the descriptor all the same. */
    fault.arm("close:1:EIO");
    errno = 0;
    print_result("close", close(fd));
    errno = 0;
    print_result("fcntl", fcntl(fd, F_GETFD));
    return 0;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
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
