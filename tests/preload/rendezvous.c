/* SPDX-License-Identifier: ISC */
/* Preload of the schedule explorer: it stops a process at every point where
 * another process could change what this one sees of the Vault folder, and
 * lets it go on only when the explorer says so. The explorer runs one
 * process at a time, so each stretch between two such points is one atomic
 * step, and choosing which process goes on next chooses the schedule.
 *
 * The points (rendezvous):
 *  - every lock acquisition with flock (shared or exclusive, blocking or
 *    not) while this process holds no flock lock already: a locked section
 *    runs whole within one step;
 *  - the entry to the two exports that read the Vault file without the lock,
 *    tarvpki_compat_is_new_vault and tarvpki_compat_legacy_vault_load;
 *  - with TARVRENDEZVOUS_AT_START set, the start of the program, before
 *    main: a tool's first look at the folder comes after the other process
 *    may have acted.
 * A retry of a non-blocking flock that failed on the same descriptor is no
 * new point, and neither is a lock taken while one is held (a locked
 * section that locks again is still one section).
 *
 * The protocol, with TARVRENDEZVOUS=PREFIX naming two FIFOs the explorer
 * made and holds open: at a point the process writes one line saying where
 * it stands to PREFIX.ask, then reads one byte from PREFIX.go. Without
 * TARVRENDEZVOUS the preload only passes calls through.
 *
 * The exports that make the Vault's calls (init, flush, free and the
 * migration's) are wrapped too, only to name the call a lock is taken in.
 * A record lock (fcntl or lockf) stops the program: the explorer could not
 * order it, and a schedule run past it would prove nothing.
 */
#undef _FILE_OFFSET_BITS /* fcntl and fcntl64 are defined each under its own name */
#define _GNU_SOURCE
#include "next_definition.h"
#include <tarvpki.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

enum { max_held = 16 };

/* The descriptors that carry a flock lock of this process. */
static int held[max_held];
static int held_count;
/* A descriptor whose non-blocking lock just failed: its retry is no point. */
static int retry_fd = -1;
/* The wrapped export running now, outermost first; NULL outside them. */
static const char *current_call;

static void *next_definition(const char *symbol) { return next_definition_of("libtarvrendezvous", symbol); }

static int real_close(int fd)
{
    static int (*real)(int);
    if (real == NULL)
        real = (int (*)(int))next_definition("close");
    return real(fd);
}

/* A rendezvous that cannot be kept would let the process run unordered:
 * the schedule would prove nothing, so the process stops. */
static void broken(const char *what)
{
    fprintf(stderr, "libtarvrendezvous: %s: %s\n", what, strerror(errno));
    _exit(125);
}

static void meet(const char *where)
{
    const char *prefix = getenv("TARVRENDEZVOUS");
    if (prefix == NULL)
        return;
    const int saved = errno;
    char path[512];
    char line[160];
    const int length = snprintf(line, sizeof line, "%s\n", where);
    if (snprintf(path, sizeof path, "%s.ask", prefix) >= (int)sizeof path || length >= (int)sizeof line)
        broken("TARVRENDEZVOUS is too long");
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    /* One write of less than PIPE_BUF bytes reaches the FIFO whole. */
    if (fd < 0 || write(fd, line, (size_t)length) != length)
        broken(path);
    real_close(fd);
    snprintf(path, sizeof path, "%s.go", prefix);
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        broken(path);
    char go;
    ssize_t got;
    while ((got = read(fd, &go, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1)
        broken(path);
    real_close(fd);
    errno = saved;
}

/* Meets the explorer where this call stands, unless a lock is held. */
static void point(const char *what)
{
    if (held_count > 0)
        return;
    char where[128];
    if (current_call != NULL && what != NULL)
        snprintf(where, sizeof where, "%s %s", current_call, what);
    else
        snprintf(where, sizeof where, "%s", current_call != NULL ? current_call : what);
    meet(where);
}

static void forget(int fd)
{
    for (int i = 0; i < held_count; i++) {
        if (held[i] == fd) {
            held[i] = held[--held_count];
            return;
        }
    }
}

static int holds(int fd)
{
    for (int i = 0; i < held_count; i++)
        if (held[i] == fd)
            return 1;
    return 0;
}

__attribute__((constructor)) static void start(void)
{
    if (getenv("TARVRENDEZVOUS_AT_START") != NULL)
        meet("start");
}

int flock(int fd, int operation)
{
    static int (*real)(int, int);
    if (real == NULL)
        real = (int (*)(int, int))next_definition("flock");
    if (operation & LOCK_UN) {
        forget(fd);
        return real(fd, operation);
    }
    if (fd != retry_fd && !holds(fd))
        point("lock");
    const int result = real(fd, operation);
    const int error = errno;
    retry_fd = result != 0 && error == EWOULDBLOCK ? fd : -1;
    if (result == 0 && !holds(fd)) {
        if (held_count == max_held) {
            fprintf(stderr, "libtarvrendezvous: more than %d locks held\n", max_held);
            _exit(125);
        }
        held[held_count++] = fd;
    }
    errno = error;
    return result;
}

static int is_record_lock(int cmd)
{
    return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
}

static void unordered_lock(void)
{
    fprintf(stderr, "libtarvrendezvous: a record lock the explorer cannot order\n");
    _exit(125);
}

typedef int (*fcntl_call)(int, int, ...);

static int checked_fcntl(fcntl_call *real, const char *symbol, int fd, int cmd, void *argument)
{
    if (*real == NULL)
        *real = (fcntl_call)next_definition(symbol);
    if (is_record_lock(cmd))
        unordered_lock();
    return (*real)(fd, cmd, argument);
}

/* The third argument, when there is one, is read as a pointer, as the C
 * library itself reads it. */
int fcntl(int fd, int cmd, ...)
{
    static fcntl_call real;
    va_list rest;
    va_start(rest, cmd);
    void *argument = va_arg(rest, void *);
    va_end(rest);
    return checked_fcntl(&real, "fcntl", fd, cmd, argument);
}

int fcntl64(int fd, int cmd, ...)
{
    static fcntl_call real;
    va_list rest;
    va_start(rest, cmd);
    void *argument = va_arg(rest, void *);
    va_end(rest);
    return checked_fcntl(&real, "fcntl64", fd, cmd, argument);
}

int lockf(int fd, int cmd, off_t len)
{
    static int (*real)(int, int, off_t);
    if (real == NULL)
        real = (int (*)(int, int, off_t))next_definition("lockf");
    if (cmd != F_TEST)
        unordered_lock();
    return real(fd, cmd, len);
}

/* Closing the last descriptor of a lock releases it. */
int close(int fd)
{
    forget(fd);
    if (fd == retry_fd)
        retry_fd = -1;
    return real_close(fd);
}

/* Names the export for the points met inside it; the outermost call keeps
 * its name (an export may call another). Returns the name to put back. */
static const char *enter(const char *call)
{
    const char *outer = current_call;
    if (outer == NULL)
        current_call = call;
    return outer;
}

static void leave(const char *outer) { current_call = outer; }

tarvpki_ctx *tarvpki_init(void)
{
    static tarvpki_ctx *(*real)(void);
    if (real == NULL)
        real = (tarvpki_ctx * (*)(void)) next_definition("tarvpki_init");
    const char *outer = enter("tarvpki_init");
    tarvpki_ctx *ctx = real();
    leave(outer);
    return ctx;
}

int tarvpki_flush(tarvpki_ctx *ctx)
{
    static int (*real)(tarvpki_ctx *);
    if (real == NULL)
        real = (int (*)(tarvpki_ctx *))next_definition("tarvpki_flush");
    const char *outer = enter("tarvpki_flush");
    const int result = real(ctx);
    leave(outer);
    return result;
}

void tarvpki_free(tarvpki_ctx *ctx)
{
    static void (*real)(tarvpki_ctx *);
    if (real == NULL)
        real = (void (*)(tarvpki_ctx *))next_definition("tarvpki_free");
    const char *outer = enter("tarvpki_free");
    real(ctx);
    leave(outer);
}

int tarvpki_compat_is_new_vault(void)
{
    static int (*real)(void);
    if (real == NULL)
        real = (int (*)(void))next_definition("tarvpki_compat_is_new_vault");
    const char *outer = enter("tarvpki_compat_is_new_vault");
    point(NULL);
    const int result = real();
    leave(outer);
    return result;
}

int tarvpki_compat_legacy_vault_load(unsigned char *out, size_t len)
{
    static int (*real)(unsigned char *, size_t);
    if (real == NULL)
        real = (int (*)(unsigned char *, size_t))next_definition("tarvpki_compat_legacy_vault_load");
    const char *outer = enter("tarvpki_compat_legacy_vault_load");
    point(NULL);
    const int result = real(out, len);
    leave(outer);
    return result;
}

int tarvpki_compat_new_vault_flush(const unsigned char *data, size_t len)
{
    static int (*real)(const unsigned char *, size_t);
    if (real == NULL)
        real = (int (*)(const unsigned char *, size_t))next_definition("tarvpki_compat_new_vault_flush");
    const char *outer = enter("tarvpki_compat_new_vault_flush");
    const int result = real(data, len);
    leave(outer);
    return result;
}
