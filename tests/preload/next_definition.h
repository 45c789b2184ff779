/* SPDX-License-Identifier: ISC */
/* The definition a preload wraps: the next one after the preload in the
 * program's lookup order. Without it the wrapper could only fail every call,
 * so the program stops, naming the preload and the symbol. */
#ifndef TARV_NEXT_DEFINITION_H
#define TARV_NEXT_DEFINITION_H

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

static inline void *next_definition_of(const char *preload, const char *symbol)
{
    void *real = dlsym(RTLD_NEXT, symbol);
    if (real == NULL) {
        fprintf(stderr, "%s: no %s after the preload\n", preload, symbol);
        abort();
    }
    return real;
}

/* The same, looked up on the first call only and kept in *slot. */
static inline void *next_definition_once(void **slot, const char *preload, const char *symbol)
{
    if (*slot == NULL)
        *slot = next_definition_of(preload, symbol);
    return *slot;
}

#endif
