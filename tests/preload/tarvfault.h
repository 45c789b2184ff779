/* SPDX-License-Identifier: ISC */
/*
 * Control of libtarvfault.so, the preload that fails fstat, chown, chmod,
 * rename, read, write and openat on demand (what libfiu's POSIX preload cannot do:
 * the calls it does not wrap, short counts, and pauses). A test program
 * run with the preload finds these with dlsym(RTLD_DEFAULT, "tarvfault_set")
 * and so on; the declarations here give it their types.
 *
 * A whole program can also start with faults armed: TARVFAULT holds
 * comma-separated call:nth:errno entries, e.g. "chown:0:EPERM,chmod:1:EIO",
 * the errno by name (EIO, ENOSPC, ENOMEM, EPERM, EACCES, ...) or number.
 *
 * Two values in place of an errno do something else with the call:
 *  - SHORT (TARVFAULT_SHORT): a read or write is made on one byte less than
 *    asked, so it returns a short count with no error;
 *  - PAUSE (TARVFAULT_PAUSE): before making the call, the program creates
 *    $TARVFAULT_PAUSE_DIR/paused and waits until $TARVFAULT_PAUSE_DIR/resume
 *    exists (at most a minute), so that a test can run another process while
 *    this one stands right before the call.
 */
#ifndef TARVFAULT_H
#define TARVFAULT_H

#ifdef __cplusplus
extern "C" {
#endif

enum { TARVFAULT_SHORT = -1, TARVFAULT_PAUSE = -2 };

/* Fails the nth call of `call` ("fstat", "chown", "chmod", "rename", "read",
 * "write" or "openat"; "chown" and "chmod" count their descriptor forms,
 * "rename" counts renameat and renameat2 too) counted from now
 * (1: the next call; 0: every call from now on) with errno `error`. Resets
 * the counter of that call only; faults armed on the others stay. Returns 0,
 * or -1 for an unknown name. */
int tarvfault_set(const char *call, unsigned nth, int error);

/* Stops failing every call and resets all counters. */
void tarvfault_clear(void);

/* Calls of `call` seen since the last tarvfault_set of it or
 * tarvfault_clear; 0 for an unknown name. fstat and fstat64 count as one. */
unsigned long tarvfault_calls(const char *call);

#ifdef __cplusplus
}
#endif

#endif
