/*
 * Control of libtarvfault.so, the preload that fails fstat, chown and chmod
 * on demand (the calls libfiu's POSIX preload cannot reach). A test program
 * run with the preload finds these with dlsym(RTLD_DEFAULT, "tarvfault_set")
 * and so on; the declarations here give it their types.
 *
 * A whole program can also start with faults armed: TARVFAULT holds
 * comma-separated call:nth:errno entries, e.g. "chown:0:EPERM,chmod:1:EIO",
 * the errno by name (EIO, ENOSPC, ENOMEM, EPERM, EACCES, ...) or number.
 */
#ifndef TARVFAULT_H
#define TARVFAULT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Fails the nth call of `call` ("fstat", "chown" or "chmod") counted from now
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
