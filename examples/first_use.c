/* SPDX-License-Identifier: ISC */
/* The smallest use of libtarvpki: open the device's Vault (creating it on
 * first use), print the device's public keys, and write the Vault back.
 *
 *   cc first_use.c $(pkg-config --cflags --libs tarvpki) -o first_use
 */
#include <tarvpki.h>

#include <stdio.h>
#include <sys/stat.h>

static void print_key(const char *name, const unsigned char *key)
{
    printf("  %-8s ", name);
    for (int i = 0; i < 32; ++i)
        printf("%02x", key[i]);
    printf("\n");
}

int main(void)
{
    struct stat st;
    const int existed = stat("/.system_info/Sone.9", &st) == 0;

    tarvpki_ctx *ctx = tarvpki_init();
    if (ctx == NULL) {
        fprintf(stderr, "first_use: cannot initialise libsodium or allocate memory\n");
        return 1;
    }
    if (ctx->error != TARVPKI_OK) {
        fprintf(stderr, "first_use: the Vault cannot be loaded (error %d)\n", ctx->error);
        tarvpki_free(ctx);
        return 1;
    }
    /* A Vault that cannot be trusted is set aside to Sone.8 by the load,
     * and a fresh one takes its place. */
    const int kept = existed && stat("/.system_info/Sone.9", &st) == 0;
    printf("%s the device's Vault:\n", kept      ? "Opened"
                                      : existed ? "Set the untrusted Vault aside (Sone.8) and created"
                                                : "Created");
    print_key("box_pk", ctx->box_pk);
    print_key("sign_pk", ctx->sign_pk);
    printf("  activated: %s\n", tarvpki_activated(ctx) ? "yes" : "no");

    const int flushed = tarvpki_flush(ctx);
    if (!flushed)
        fprintf(stderr, "first_use: writing the Vault failed (error %d)\n", ctx->error);
    tarvpki_free(ctx);
    return flushed ? 0 : 1;
}
