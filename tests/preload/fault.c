/* SPDX-License-Identifier: ISC */
/* Preload that fails fstat, chown, chmod, rename, read and write on demand
 * (chown and chmod each with its descriptor form, rename with renameat and
 * renameat2: one call name stands for the family), and openat, the way
 * the library opens every file in the Vault folder,
 * for the failures the file system cannot produce at will and libfiu's POSIX
 * preload cannot give: fstat, chown and chmod, which it does not wrap, a read
 * or write that comes up short rather than failing, and a process paused
 * right before a call while another one runs.
 * Control API and TARVFAULT format: tarvfault.h.
 *
 * How libfiu's POSIX preload (/usr/lib/fiu/fiu_posix_preload.so) sets errno,
 * checked on Debian 12 (libfiu 1.1) with a program linked with -lfiu that
 * calls fiu_init(0) and runs under LD_PRELOAD of that preload:
 * - fiu_enable("posix/io/rw/write", 1, (void *)(intptr_t)EIO, 0) makes write
 *   return -1 with errno EIO: the failinfo pointer is taken as the errno, any
 *   value (EINVAL, not in write's own list, came through as well). With a
 *   null failinfo the errno is picked at random from the call's list; the
 *   failnum does not choose the errno.
 * - fiu_enable_external works there: the callback is asked on every call of
 *   the wrapped function and its nonzero answer fails that one call with the
 *   failinfo errno, so counting in the callback fails exactly the nth call.
 *   FIU_ONETIME fails only the next call.
 * - Only calls through the dynamic symbol table are seen (the library's
 *   open64, fopen64, read, write, fsync, close, rename, getdelim); stdio's
 *   own internal writes are not counted.
 */
#undef _FILE_OFFSET_BITS /* fstat and fstat64 are defined each under its own name */
#define _GNU_SOURCE
#include "next_definition.h"
#include "tarvfault.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum call_id { CALL_FSTAT, CALL_CHOWN, CALL_CHMOD, CALL_RENAME, CALL_READ, CALL_WRITE, CALL_OPENAT, CALL_COUNT };

struct fault {
    const char *name;
    unsigned long calls;
    unsigned nth;
    int error;
    int armed;
};

/* What each call is to do: the preload's only state, as the control API
 * changes it between calls of the program under test. */
static struct fault faults[CALL_COUNT] = {{.name = "fstat"}, {.name = "chown"}, {.name = "chmod"},
                                          {.name = "rename"}, {.name = "read"}, {.name = "write"},
                                          {.name = "openat"}};

static const struct {
    const char *name;
    int value;
} errno_names[] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"ENOMEM", ENOMEM},   {"EPERM", EPERM},
    {"EACCES", EACCES}, {"ENOENT", ENOENT}, {"EROFS", EROFS},     {"EBADF", EBADF},
    {"EINTR", EINTR},   {"EDQUOT", EDQUOT}, {"EINVAL", EINVAL},   {"ENOTDIR", ENOTDIR},
    {"ELOOP", ELOOP},   {"EFAULT", EFAULT}, {"EOVERFLOW", EOVERFLOW},
    {"SHORT", TARVFAULT_SHORT}, {"PAUSE", TARVFAULT_PAUSE},
};

static struct fault *find(const char *call)
{
    for (size_t i = 0; i < CALL_COUNT; i++) {
        if (call != NULL && strcmp(call, faults[i].name) == 0)
            return &faults[i];
    }
    return NULL;
}

/* Waits, before the call goes on, until the test lets it: creates
 * $TARVFAULT_PAUSE_DIR/paused, then waits for $TARVFAULT_PAUSE_DIR/resume
 * (at most a minute, so that a test that dies cannot leave it waiting). */
static void pause_here(void)
{
    const char *dir = getenv("TARVFAULT_PAUSE_DIR");
    char paused[512], resume[512];
    if (dir == NULL || snprintf(paused, sizeof paused, "%s/paused", dir) >= (int)sizeof paused ||
        snprintf(resume, sizeof resume, "%s/resume", dir) >= (int)sizeof resume) {
        fprintf(stderr, "libtarvfault: PAUSE needs TARVFAULT_PAUSE_DIR\n");
        _exit(125);
    }
    const int saved = errno;
    int marker = open(paused, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (marker >= 0)
        close(marker);
    const struct timespec step = {0, 10 * 1000 * 1000};
    for (int waited = 0; waited < 6000 && access(resume, F_OK) != 0; waited++)
        nanosleep(&step, NULL);
    errno = saved;
}

/* Counts a call and says what to do with it: 0 to make it as asked, 1 to
 * fail it (errno set), or TARVFAULT_SHORT to make it on one byte less. A
 * paused call goes on as asked once the test resumes it. */
static int should_fail(enum call_id id)
{
    struct fault *fault = &faults[id];
    unsigned long seen = __atomic_add_fetch(&fault->calls, 1, __ATOMIC_RELAXED);
    if (!fault->armed || (fault->nth != 0 && seen != fault->nth))
        return 0;
    if (fault->error == TARVFAULT_PAUSE) {
        pause_here();
        return 0;
    }
    if (fault->error == TARVFAULT_SHORT)
        return TARVFAULT_SHORT;
    errno = fault->error;
    return 1;
}

static void *next_definition(const char *symbol) { return next_definition_of("libtarvfault", symbol); }

int tarvfault_set(const char *call, unsigned nth, int error)
{
    struct fault *fault = find(call);
    if (fault == NULL)
        return -1;
    fault->calls = 0;
    fault->nth = nth;
    fault->error = error;
    fault->armed = 1;
    return 0;
}

void tarvfault_clear(void)
{
    for (size_t i = 0; i < CALL_COUNT; i++) {
        faults[i].calls = 0;
        faults[i].armed = 0;
    }
}

unsigned long tarvfault_calls(const char *call)
{
    const struct fault *fault = find(call);
    return fault == NULL ? 0 : __atomic_load_n(&fault->calls, __ATOMIC_RELAXED);
}

static int errno_value(const char *text, int *value)
{
    for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; i++) {
        if (strcmp(text, errno_names[i].name) == 0) {
            *value = errno_names[i].value;
            return 1;
        }
    }
    char *end;
    long number = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || number <= 0 || number > 4095)
        return 0;
    *value = (int)number;
    return 1;
}

static int arm_entry(const char *entry)
{
    char call[16];
    char error_name[32];
    unsigned nth;
    char rest;
    int error;
    return sscanf(entry, "%15[^:]:%u:%31[^:]%c", call, &nth, error_name, &rest) == 3 &&
           errno_value(error_name, &error) && tarvfault_set(call, nth, error) == 0;
}

/* TARVFAULT arms faults before main. A malformed entry stops the program:
 * a test that runs without the fault it asked for would prove nothing. */
__attribute__((constructor)) static void arm_from_environment(void)
{
    const char *text = getenv("TARVFAULT");
    if (text == NULL)
        return;
    char entries[256];
    if (strlen(text) >= sizeof entries) {
        fprintf(stderr, "libtarvfault: TARVFAULT is too long\n");
        _exit(125);
    }
    strcpy(entries, text);
    char *save = NULL;
    for (char *entry = strtok_r(entries, ",", &save); entry != NULL;
         entry = strtok_r(NULL, ",", &save)) {
        if (!arm_entry(entry)) {
            fprintf(stderr, "libtarvfault: cannot use TARVFAULT entry \"%s\"\n", entry);
            _exit(125);
        }
    }
}

int fstat(int fd, struct stat *buf)
{
    static int (*real)(int, struct stat *);
    if (real == NULL)
        real = (int (*)(int, struct stat *))next_definition("fstat");
    return should_fail(CALL_FSTAT) ? -1 : real(fd, buf);
}

int fstat64(int fd, struct stat64 *buf)
{
    static int (*real)(int, struct stat64 *);
    if (real == NULL)
        real = (int (*)(int, struct stat64 *))next_definition("fstat64");
    return should_fail(CALL_FSTAT) ? -1 : real(fd, buf);
}

int chown(const char *path, uid_t owner, gid_t group)
{
    static int (*real)(const char *, uid_t, gid_t);
    if (real == NULL)
        real = (int (*)(const char *, uid_t, gid_t))next_definition("chown");
    return should_fail(CALL_CHOWN) ? -1 : real(path, owner, group);
}

int chmod(const char *path, mode_t mode)
{
    static int (*real)(const char *, mode_t);
    if (real == NULL)
        real = (int (*)(const char *, mode_t))next_definition("chmod");
    return should_fail(CALL_CHMOD) ? -1 : real(path, mode);
}

int fchown(int fd, uid_t owner, gid_t group)
{
    static int (*real)(int, uid_t, gid_t);
    if (real == NULL)
        real = (int (*)(int, uid_t, gid_t))next_definition("fchown");
    return should_fail(CALL_CHOWN) ? -1 : real(fd, owner, group);
}

int fchmod(int fd, mode_t mode)
{
    static int (*real)(int, mode_t);
    if (real == NULL)
        real = (int (*)(int, mode_t))next_definition("fchmod");
    return should_fail(CALL_CHMOD) ? -1 : real(fd, mode);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    static int (*real)(int, const char *, int, const char *);
    if (real == NULL)
        real = (int (*)(int, const char *, int, const char *))next_definition("renameat");
    return should_fail(CALL_RENAME) == 1 ? -1 : real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags)
{
    static int (*real)(int, const char *, int, const char *, unsigned);
    if (real == NULL)
        real = (int (*)(int, const char *, int, const char *, unsigned))next_definition("renameat2");
    return should_fail(CALL_RENAME) == 1 ? -1 : real(from_dir, from, to_dir, to, flags);
}

typedef int (*openat_call)(int, const char *, int, ...);

/* The mode is read only with O_CREAT or O_TMPFILE, as the kernel reads it. */
static int openat_or_fail(openat_call real, int dir, const char *path, int flags, va_list rest)
{
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(rest, unsigned) : 0;
    return should_fail(CALL_OPENAT) == 1 ? -1 : real(dir, path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...)
{
    static openat_call real;
    if (real == NULL)
        real = (openat_call)next_definition("openat");
    va_list rest;
    va_start(rest, flags);
    const int fd = openat_or_fail(real, dir, path, flags, rest);
    va_end(rest);
    return fd;
}

int openat64(int dir, const char *path, int flags, ...)
{
    static openat_call real;
    if (real == NULL)
        real = (openat_call)next_definition("openat64");
    va_list rest;
    va_start(rest, flags);
    const int fd = openat_or_fail(real, dir, path, flags, rest);
    va_end(rest);
    return fd;
}

int rename(const char *from, const char *to)
{
    static int (*real)(const char *, const char *);
    if (real == NULL)
        real = (int (*)(const char *, const char *))next_definition("rename");
    return should_fail(CALL_RENAME) == 1 ? -1 : real(from, to);
}

/* One byte less than asked: what a read or write cut short gives. */
static size_t shortened(int decision, size_t count)
{
    return decision == TARVFAULT_SHORT && count > 0 ? count - 1 : count;
}

ssize_t read(int fd, void *buf, size_t count)
{
    static ssize_t (*real)(int, void *, size_t);
    if (real == NULL)
        real = (ssize_t(*)(int, void *, size_t))next_definition("read");
    const int decision = should_fail(CALL_READ);
    return decision == 1 ? -1 : real(fd, buf, shortened(decision, count));
}

ssize_t write(int fd, const void *buf, size_t count)
{
    static ssize_t (*real)(int, const void *, size_t);
    if (real == NULL)
        real = (ssize_t(*)(int, const void *, size_t))next_definition("write");
    const int decision = should_fail(CALL_WRITE);
    return decision == 1 ? -1 : real(fd, buf, shortened(decision, count));
}
