/* SPDX-License-Identifier: ISC */
/* Preload that fails, cuts short, pauses or kills the nth call of the file
 * and allocator calls the library makes, for the failures the file system
 * and the kernel cannot produce at will: an EIO from fsync, a close that
 * reports an error, a read that comes up short, a process stopped or killed
 * right before a call while another one runs.
 * Calls, control API and TARVFAULT format: tarvfault.h.
 */
#undef _FILE_OFFSET_BITS /* each 64-bit variant is defined under its own name */
#define _GNU_SOURCE
#include "next_definition.h"
#include "tarvfault.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum call_id {
    CALL_OPEN, CALL_OPENAT, CALL_FSTAT, CALL_FSTATAT, CALL_READ, CALL_WRITE, CALL_FSYNC, CALL_CLOSE,
    CALL_RENAME, CALL_CHOWN, CALL_CHMOD, CALL_FLOCK, CALL_MMAP, CALL_MUNMAP, CALL_COUNT
};

static const char *const call_names[CALL_COUNT] = {
    "open", "openat", "fstat", "fstatat", "read", "write", "fsync", "close",
    "rename", "chown", "chmod", "flock", "mmap", "munmap",
};

struct fault {
    unsigned long calls;
    unsigned long nth;
    int action;
    int armed;
};

/* What each call is to do: the preload's only state, as the control API
 * changes it between calls of the program under test. */
static struct fault faults[CALL_COUNT];

/* What a wrapper does with the call it was given. */
enum decision { MAKE, FAIL, SHORTEN };

static int call_id(const char *call)
{
    for (int id = 0; id < CALL_COUNT; id++) {
        if (call != NULL && strcmp(call, call_names[id]) == 0)
            return id;
    }
    return -1;
}

/* Waits, before the call goes on, until the test lets it: creates
 * $TARVFAULT_PAUSE_DIR/paused, then waits for $TARVFAULT_PAUSE_DIR/resume
 * (at most a minute, so that a test that dies cannot leave it waiting). Its
 * own files are made with system calls, which no wrapper here counts. */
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
    const long marker = syscall(SYS_openat, AT_FDCWD, paused, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (marker >= 0)
        syscall(SYS_close, marker);
    const struct timespec step = {0, 10 * 1000 * 1000};
    for (int waited = 0; waited < 6000 && syscall(SYS_faccessat, AT_FDCWD, resume, F_OK) != 0; waited++)
        nanosleep(&step, NULL);
    errno = saved;
}

/* Counts a call and says what to do with it; FAIL with errno set. */
static enum decision decide(enum call_id id)
{
    struct fault *fault = &faults[id];
    const unsigned long seen = __atomic_add_fetch(&fault->calls, 1, __ATOMIC_RELAXED);
    if (!fault->armed || (fault->nth != 0 && seen != fault->nth))
        return MAKE;
    switch (fault->action) {
    case TARVFAULT_PAUSE:
        pause_here();
        return MAKE;
    case TARVFAULT_KILL:
        raise(SIGKILL);
        _exit(137); /* not reached: SIGKILL cannot be caught */
    case TARVFAULT_SHORT:
        return SHORTEN;
    default:
        errno = fault->action;
        return FAIL;
    }
}

int tarvfault_set(const char *call, unsigned long nth, int action)
{
    const int id = call_id(call);
    const int shortens = id == CALL_READ || id == CALL_WRITE;
    if (id < 0 || (action < 0 && action != TARVFAULT_SHORT && action != TARVFAULT_PAUSE && action != TARVFAULT_KILL) ||
        (action == TARVFAULT_SHORT && !shortens))
        return -1;
    faults[id] = (struct fault){.nth = nth, .action = action, .armed = action != 0};
    return 0;
}

void tarvfault_clear(void)
{
    for (int id = 0; id < CALL_COUNT; id++)
        faults[id] = (struct fault){0};
}

unsigned long tarvfault_calls(const char *call)
{
    const int id = call_id(call);
    return id < 0 ? 0 : __atomic_load_n(&faults[id].calls, __ATOMIC_RELAXED);
}

/* An action by name: the C library's own errno names, a number, or one of
 * the actions. 0 when the text names none. */
static int action_named(const char *text, int *action)
{
    static const struct {
        const char *name;
        int value;
    } actions[] = {{"none", 0}, {"SHORT", TARVFAULT_SHORT}, {"PAUSE", TARVFAULT_PAUSE}, {"KILL", TARVFAULT_KILL}};
    for (size_t i = 0; i < sizeof actions / sizeof actions[0]; i++) {
        if (strcmp(text, actions[i].name) == 0) {
            *action = actions[i].value;
            return 1;
        }
    }
    for (int error = 1; error < 4096; error++) {
        const char *name = strerrorname_np(error);
        if (name != NULL && strcmp(text, name) == 0) {
            *action = error;
            return 1;
        }
    }
    char *end;
    const long number = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || number <= 0 || number > 4095)
        return 0;
    *action = (int)number;
    return 1;
}

int tarvfault_arm(const char *entry)
{
    char call[16];
    char action_name[32];
    unsigned long nth;
    char rest;
    int action;
    return sscanf(entry, "%15[^:]:%lu:%31[^:,]%c", call, &nth, action_name, &rest) == 3 &&
                   action_named(action_name, &action)
               ? tarvfault_set(call, nth, action)
               : -1;
}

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
    for (char *entry = strtok_r(entries, ",", &save); entry != NULL; entry = strtok_r(NULL, ",", &save)) {
        if (tarvfault_arm(entry) != 0) {
            fprintf(stderr, "libtarvfault: cannot use TARVFAULT entry \"%s\"\n", entry);
            _exit(125);
        }
    }
}

/* The definition this preload wraps, looked up once into *slot. */
static void *next(void **slot, const char *symbol) { return next_definition_once(slot, "libtarvfault", symbol); }

/* The mode is read only with O_CREAT or O_TMPFILE, as the kernel reads it. */
static mode_t mode_argument(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, unsigned) : 0;
}

static int opened(enum call_id id, void **slot, const char *symbol, int dir, const char *path, int flags,
                  mode_t mode)
{
    if (decide(id) == FAIL)
        return -1;
    if (id == CALL_OPEN)
        return ((int (*)(const char *, int, ...))next(slot, symbol))(path, flags, mode);
    return ((int (*)(int, const char *, int, ...))next(slot, symbol))(dir, path, flags, mode);
}

int open(const char *path, int flags, ...)
{
    static void *slot;
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return opened(CALL_OPEN, &slot, "open", AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    static void *slot;
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return opened(CALL_OPEN, &slot, "open64", AT_FDCWD, path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...)
{
    static void *slot;
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return opened(CALL_OPENAT, &slot, "openat", dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...)
{
    static void *slot;
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return opened(CALL_OPENAT, &slot, "openat64", dir, path, flags, mode);
}

int fstat(int fd, struct stat *st)
{
    static void *slot;
    return decide(CALL_FSTAT) == FAIL ? -1 : ((__typeof__(&fstat))next(&slot, "fstat"))(fd, st);
}

int fstat64(int fd, struct stat64 *st)
{
    static void *slot;
    return decide(CALL_FSTAT) == FAIL ? -1 : ((__typeof__(&fstat64))next(&slot, "fstat64"))(fd, st);
}

int fstatat(int dir, const char *path, struct stat *st, int flags)
{
    static void *slot;
    return decide(CALL_FSTATAT) == FAIL ? -1 : ((__typeof__(&fstatat))next(&slot, "fstatat"))(dir, path, st, flags);
}

int fstatat64(int dir, const char *path, struct stat64 *st, int flags)
{
    static void *slot;
    return decide(CALL_FSTATAT) == FAIL ? -1
                                        : ((__typeof__(&fstatat64))next(&slot, "fstatat64"))(dir, path, st, flags);
}

/* One byte less than asked where the call is to come up short. */
static size_t count_for(enum decision decision, size_t count)
{
    return decision == SHORTEN && count > 0 ? count - 1 : count;
}

ssize_t read(int fd, void *buf, size_t count)
{
    static void *slot;
    const enum decision decision = decide(CALL_READ);
    return decision == FAIL ? -1 : ((__typeof__(&read))next(&slot, "read"))(fd, buf, count_for(decision, count));
}

ssize_t write(int fd, const void *buf, size_t count)
{
    static void *slot;
    const enum decision decision = decide(CALL_WRITE);
    return decision == FAIL ? -1 : ((__typeof__(&write))next(&slot, "write"))(fd, buf, count_for(decision, count));
}

int fsync(int fd)
{
    static void *slot;
    return decide(CALL_FSYNC) == FAIL ? -1 : ((__typeof__(&fsync))next(&slot, "fsync"))(fd);
}

int fdatasync(int fd)
{
    static void *slot;
    return decide(CALL_FSYNC) == FAIL ? -1 : ((__typeof__(&fdatasync))next(&slot, "fdatasync"))(fd);
}

/* A failed close still frees the descriptor, as Linux's does: the caller
 * must not close it again. */
int close(int fd)
{
    static void *slot;
    const int failed = decide(CALL_CLOSE) == FAIL;
    const int error = errno;
    const int result = ((__typeof__(&close))next(&slot, "close"))(fd);
    if (!failed)
        return result;
    errno = error;
    return -1;
}

int rename(const char *from, const char *to)
{
    static void *slot;
    return decide(CALL_RENAME) == FAIL ? -1 : ((__typeof__(&rename))next(&slot, "rename"))(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    static void *slot;
    return decide(CALL_RENAME) == FAIL ? -1
                                       : ((__typeof__(&renameat))next(&slot, "renameat"))(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags)
{
    static void *slot;
    return decide(CALL_RENAME) == FAIL
               ? -1
               : ((__typeof__(&renameat2))next(&slot, "renameat2"))(from_dir, from, to_dir, to, flags);
}

int chown(const char *path, uid_t owner, gid_t group)
{
    static void *slot;
    return decide(CALL_CHOWN) == FAIL ? -1 : ((__typeof__(&chown))next(&slot, "chown"))(path, owner, group);
}

int fchown(int fd, uid_t owner, gid_t group)
{
    static void *slot;
    return decide(CALL_CHOWN) == FAIL ? -1 : ((__typeof__(&fchown))next(&slot, "fchown"))(fd, owner, group);
}

int chmod(const char *path, mode_t mode)
{
    static void *slot;
    return decide(CALL_CHMOD) == FAIL ? -1 : ((__typeof__(&chmod))next(&slot, "chmod"))(path, mode);
}

int fchmod(int fd, mode_t mode)
{
    static void *slot;
    return decide(CALL_CHMOD) == FAIL ? -1 : ((__typeof__(&fchmod))next(&slot, "fchmod"))(fd, mode);
}

int flock(int fd, int operation)
{
    static void *slot;
    return decide(CALL_FLOCK) == FAIL ? -1 : ((__typeof__(&flock))next(&slot, "flock"))(fd, operation);
}

void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset)
{
    static void *slot;
    return decide(CALL_MMAP) == FAIL
               ? MAP_FAILED
               : ((__typeof__(&mmap))next(&slot, "mmap"))(address, length, protection, flags, fd, offset);
}

void *mmap64(void *address, size_t length, int protection, int flags, int fd, off64_t offset)
{
    static void *slot;
    return decide(CALL_MMAP) == FAIL
               ? MAP_FAILED
               : ((__typeof__(&mmap64))next(&slot, "mmap64"))(address, length, protection, flags, fd, offset);
}

int munmap(void *address, size_t length)
{
    static void *slot;
    return decide(CALL_MUNMAP) == FAIL ? -1 : ((__typeof__(&munmap))next(&slot, "munmap"))(address, length);
}
