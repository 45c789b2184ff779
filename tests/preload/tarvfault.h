/* SPDX-License-Identifier: ISC */
/*
 * Control of libtarvfault.so, the tests' preload that fails, cuts short,
 * pauses or kills the nth call of a file or allocator call. The calls, each
 * name standing for its family:
 *   open    open, open64            openat  openat, openat64
 *   fstat   fstat, fstat64          fstatat fstatat, fstatat64
 *   read    read                    write   write
 *   fsync   fsync, fdatasync        close   close
 *   rename  rename, renameat, renameat2
 *   chown   chown, fchown           chmod   chmod, fchmod
 *   flock   flock                   mmap    mmap, mmap64
 *   munmap  munmap
 * Only calls through the dynamic symbol table are seen: the C library's
 * own internal calls (stdio's writes, opendir's open) are not.
 *
 * A failed call returns what the call returns on failure (-1, or MAP_FAILED
 * for mmap) with errno set. A failed close still releases the descriptor,
 * as Linux's close always does.
 *
 * In place of an errno an action does something else with the call:
 *  - TARVFAULT_SHORT (read and write only): the call is made on one byte
 *    less than asked, so it returns a short count with no error;
 *  - TARVFAULT_PAUSE: before making the call, the program creates
 *    $TARVFAULT_PAUSE_DIR/paused and waits until $TARVFAULT_PAUSE_DIR/resume
 *    exists (at most a minute), so that a test can run another process while
 *    this one stands right before the call;
 *  - TARVFAULT_KILL: the process is killed (SIGKILL) right before the call,
 *    as a power cut would stop it;
 *  - 0: nothing; the call's counter starts again from 0.
 *
 * A program run with the preload finds these functions with
 * dlsym(RTLD_DEFAULT, ...): tarvfault_find does so. A whole program can also
 * start with faults armed: TARVFAULT holds comma-separated entries of the
 * form tarvfault_arm takes, such as "chown:0:EPERM,chmod:1:EIO". A
 * malformed entry stops the program with status 125: a test that ran
 * without the fault it asked for would prove nothing.
 */
#ifndef TARVFAULT_H
#define TARVFAULT_H

#include <dlfcn.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { TARVFAULT_SHORT = -1, TARVFAULT_PAUSE = -2, TARVFAULT_KILL = -3 };

/* Arms the nth call of `call` counted from now (1: the next call; 0: every
 * call from now on) to fail with errno `action` (a positive errno) or to
 * take one of the actions above. Resets the counter of that call only;
 * faults armed on the others stay. Returns 0, or -1 for an unknown call or
 * an action the call cannot take. */
int tarvfault_set(const char *call, unsigned long nth, int action);

/* The same from text "CALL:NTH:ACTION", ACTION an errno's name (EIO,
 * ENOSPC, ...: any name the C library gives an errno) or number, SHORT,
 * PAUSE, KILL, or none (0). Returns 0, or -1 for text it cannot use. */
int tarvfault_arm(const char *entry);

/* Disarms every call and resets all counters. */
void tarvfault_clear(void);

/* Calls of `call` seen since the last tarvfault_set of it or
 * tarvfault_clear; 0 for an unknown name. */
unsigned long tarvfault_calls(const char *call);

/* The functions above as the running program sees them. */
struct tarvfault_control {
    int (*set)(const char *, unsigned long, int);
    int (*arm)(const char *);
    void (*clear)(void);
    unsigned long (*calls)(const char *);
};

/* Fills `control` from the preload in the running program; 0 when the
 * preload is not loaded. */
static inline int tarvfault_find(struct tarvfault_control *control)
{
    control->set = (int (*)(const char *, unsigned long, int))dlsym(RTLD_DEFAULT, "tarvfault_set");
    control->arm = (int (*)(const char *))dlsym(RTLD_DEFAULT, "tarvfault_arm");
    control->clear = (void (*)(void))dlsym(RTLD_DEFAULT, "tarvfault_clear");
    control->calls = (unsigned long (*)(const char *))dlsym(RTLD_DEFAULT, "tarvfault_calls");
    return control->set != 0 && control->arm != 0 && control->clear != 0 && control->calls != 0;
}

#ifdef __cplusplus
}
#endif

#endif
