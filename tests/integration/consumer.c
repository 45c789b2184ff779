/* SPDX-License-Identifier: ISC */
/* A C99 caller of the installed library: creates the Vault and prints the
 * device's box public key. */
#include <tarvpki.h>

#include <stdio.h>

int main(void)
{
    tarvpki_ctx *ctx = tarvpki_init();
    if (ctx == NULL || ctx->error != TARVPKI_OK)
        return 1;
    for (int i = 0; i < 32; ++i)
        printf("%02x", ctx->box_pk[i]);
    printf("\n");
    int flushed = tarvpki_flush(ctx);
    tarvpki_free(ctx);
    return flushed == 1 ? 0 : 2;
}
