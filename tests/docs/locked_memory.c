/* SPDX-License-Identifier: ISC */
/* How much of a caller's memory the library locks against swapping, under a
 * small RLIMIT_MEMLOCK and without CAP_IPC_LOCK, as a service that dropped
 * its capabilities runs:
 *
 *   locked_memory LIMIT CONTEXTS LEN...
 *
 * sets RLIMIT_MEMLOCK to LIMIT bytes, drops CAP_IPC_LOCK, makes sure a
 * Vault exists, then holds CONTEXTS contexts at once, printing after each
 * tarvpki_init the process's locked bytes (VmLck). With those released, it
 * seals a message of each LEN on one context and opens it there again (a
 * message the device sealed opens on the device), printing the bytes each
 * live record added. One line per step, "name@N key=value ...".
 */
#include <tarvpki.h>

#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The process's locked memory in bytes, or -1. */
static long locked_bytes(void)
{
    FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    if (status == NULL)
        return -1;
    while (fgets(line, sizeof line, status) != NULL)
        if (sscanf(line, "VmLck: %ld kB", &kib) == 1)
            break;
    fclose(status);
    return kib < 0 ? -1 : kib * 1024;
}

/* Drops CAP_IPC_LOCK from the effective and permitted sets, which needs no
 * right of its own; 0 on success. */
static int drop_ipc_lock(void)
{
    struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    if (syscall(SYS_capget, &head, data) != 0)
        return -1;
    data[CAP_TO_INDEX(CAP_IPC_LOCK)].effective &= ~CAP_TO_MASK(CAP_IPC_LOCK);
    data[CAP_TO_INDEX(CAP_IPC_LOCK)].permitted &= ~CAP_TO_MASK(CAP_IPC_LOCK);
    return (int)syscall(SYS_capset, &head, data);
}

/* Whether mlock locks anything here: AddressSanitizer, for one, makes it a
 * call that does nothing. */
static int mlock_locks(void)
{
    const long page = sysconf(_SC_PAGESIZE);
    void *bytes = mmap(NULL, (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bytes == MAP_FAILED)
        return 0;
    const long before = locked_bytes();
    const int locks = mlock(bytes, (size_t)page) == 0 && locked_bytes() == before + page;
    munlock(bytes, (size_t)page);
    munmap(bytes, (size_t)page);
    return locks;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: locked_memory LIMIT CONTEXTS LEN...\n");
        return 2;
    }
    const rlim_t limit = strtoul(argv[1], NULL, 10);
    const int contexts = atoi(argv[2]);
    const struct rlimit wanted = {limit, limit};
    const int applied = setrlimit(RLIMIT_MEMLOCK, &wanted) == 0 && drop_ipc_lock() == 0;
    printf("start@0 applied=%d page=%ld locked=%ld mlock_locks=%d\n", applied, sysconf(_SC_PAGESIZE),
           locked_bytes(), mlock_locks());

    tarvpki_ctx *first = tarvpki_init();
    if (first == NULL || first->error != TARVPKI_OK || !tarvpki_flush(first)) {
        fprintf(stderr, "locked_memory: no Vault to open\n");
        return 1;
    }
    tarvpki_free(first);

    tarvpki_ctx **held = calloc((size_t)contexts, sizeof *held);
    if (held == NULL)
        return 1;
    for (int n = 0; n < contexts; ++n) {
        held[n] = tarvpki_init();
        if (held[n] == NULL)
            return 1;
        printf("context@%d error=%d locked=%ld\n", n + 1, held[n]->error, locked_bytes());
    }
    for (int n = 0; n < contexts; ++n)
        tarvpki_free(held[n]);
    free(held);
    printf("released@0 locked=%ld\n", locked_bytes());

    tarvpki_ctx *ctx = tarvpki_init();
    if (ctx == NULL || ctx->error != TARVPKI_OK)
        return 1;
    for (int i = 3; i < argc; ++i) {
        const size_t len = strtoul(argv[i], NULL, 10);
        unsigned char *message = calloc(len + 1, 1);
        if (message == NULL)
            return 1;
        const long before = locked_bytes();
        tarvpki_encrypted *sealed = tarvpki_encrypt(ctx, message, len);
        const long with_sealed = locked_bytes();
        tarvpki_decrypted *opened =
            sealed != NULL ? tarvpki_decrypt(ctx, sealed->data, sealed->len, sealed->nonce) : NULL;
        const long with_both = locked_bytes();
        printf("record@%d len=%zu sealed=%d sealed_added=%ld opened=%d opened_added=%ld\n", i - 2, len,
               sealed != NULL, with_sealed - before, opened != NULL && opened->len == len, with_both - with_sealed);
        tarvpki_destroy_decrypted(opened);
        tarvpki_destroy_encrypted(sealed);
        free(message);
    }
    tarvpki_free(ctx);
    return 0;
}
