/* SPDX-License-Identifier: ISC */
/* A device's whole cycle with libtarvpki: open the Vault, enroll with a peer
 * (an enrollment UUID and the peer's two public keys), seal a message to the
 * peer, and open the peer's reply. Every failure is reported with its code's
 * text, and with what to do where the code calls for something.
 *
 *   peer_cycle UUID PEER_BOX_PK PEER_SIGN_PK MESSAGE SEALED_OUT [REPLY]
 *
 * The keys are 64 hexadecimal digits each. MESSAGE is sealed to the peer and
 * written to the file SEALED_OUT as the nonce followed by the sealed data,
 * the container `tarvpki seal` writes and `tarvpki peer open` reads. REPLY,
 * a file in the same form sealed by the peer to the device's box_pk (as
 * `tarvpki peer seal` makes it), is opened and printed. A device already
 * activated keeps its enrollment, if it is with the same peer.
 *
 *   cc peer_cycle.c $(pkg-config --cflags --libs tarvpki) -o peer_cycle
 */
#include <tarvpki.h>

#include <stdio.h>
#include <string.h>

/* The largest reply this example reads. */
enum { reply_limit = 65536 };

/* Reports a failed call with its code's text, then what to do about it. */
static int fail(const char *call, int code)
{
    fprintf(stderr, "peer_cycle: %s: %s (%d)\n", call, tarvpki_strerror(code), code);
    switch (code) {
    case TARVPKI_E_ENCRYPT:
        fprintf(stderr, "peer_cycle: the peer's box key is unusable; enroll with its real key\n");
        break;
    case TARVPKI_E_DECRYPT:
        fprintf(stderr, "peer_cycle: the reply is not from the enrolled peer, or was changed\n");
        break;
    case VAULT_E_CONFLICT:
        fprintf(stderr, "peer_cycle: another process changed the Vault; run again\n");
        break;
    case VAULT_E_SIZE:
    case VAULT_E_DECRYPT:
    case VAULT_E_BOX_PAIR:
    case VAULT_E_NOT_REGULAR:
        fprintf(stderr, "peer_cycle: the Vault file is untrusted and could not be set aside; see tarvpki status\n");
        break;
    default:
        break;
    }
    return 1;
}

/* The value of a hexadecimal digit, or -1. */
static int hex_digit(char c)
{
    const char *digits = "0123456789abcdef";
    const char *at = c != '\0' ? strchr(digits, c | 0x20) : NULL;
    return at != NULL ? (int)(at - digits) : -1;
}

/* 64 hexadecimal digits as TARVPKI_KEY_BYTES bytes; 0 when text is not that. */
static int parse_key(const char *text, unsigned char key[TARVPKI_KEY_BYTES])
{
    if (strlen(text) != 2 * TARVPKI_KEY_BYTES)
        return 0;
    for (int i = 0; i < TARVPKI_KEY_BYTES; ++i) {
        const int high = hex_digit(text[2 * i]), low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return 0;
        key[i] = (unsigned char)(high << 4 | low);
    }
    return 1;
}

/* Enrolls the device with the peer unless it is enrolled with it already. */
static int enroll(tarvpki_ctx *ctx, const char *uuid, const unsigned char box_pk[TARVPKI_KEY_BYTES],
                  const unsigned char sign_pk[TARVPKI_KEY_BYTES])
{
    if (tarvpki_activated(ctx)) {
        /* Sealing goes to whatever peer_box_pk holds: make sure it is this peer. */
        if (memcmp(ctx->peer_box_pk, box_pk, TARVPKI_KEY_BYTES) != 0) {
            fprintf(stderr, "peer_cycle: the device is enrolled with another peer; deactivate it first\n");
            return 0;
        }
        printf("already activated with this peer\n");
        return 1;
    }
    if (!tarvpki_activate(ctx, uuid, box_pk, sign_pk))
        return !fail("tarvpki_activate", ctx->error);
    if (!tarvpki_activated(ctx)) {
        fprintf(stderr, "peer_cycle: the nil UUID stores the keys but enrolls nothing\n");
        return 0;
    }
    /* The enrollment reaches the Vault file now, not only at tarvpki_free. */
    if (!tarvpki_flush(ctx))
        return !fail("tarvpki_flush", ctx->error);
    printf("activated as %s\n", uuid);
    return 1;
}

static int seal(tarvpki_ctx *ctx, const char *message, const char *path)
{
    tarvpki_encrypted *sealed = tarvpki_encrypt(ctx, (const unsigned char *)message, strlen(message));
    if (sealed == NULL)
        return !fail("tarvpki_encrypt", ctx->error);
    FILE *out = fopen(path, "wb");
    int written = out != NULL && fwrite(sealed->nonce, 1, TARVPKI_NONCE_BYTES, out) == TARVPKI_NONCE_BYTES &&
                  fwrite(sealed->data, 1, (size_t)sealed->len, out) == (size_t)sealed->len;
    if (out != NULL && fclose(out) != 0)
        written = 0;
    if (written)
        printf("sealed %zu bytes to %s\n", strlen(message), path);
    else
        perror(path);
    tarvpki_destroy_encrypted(sealed);
    return written;
}

static int open_reply(tarvpki_ctx *ctx, const char *path)
{
    unsigned char reply[reply_limit];
    FILE *in = fopen(path, "rb");
    if (in == NULL) {
        perror(path);
        return 0;
    }
    const size_t size = fread(reply, 1, sizeof reply, in);
    const int read_whole = !ferror(in) && feof(in);
    fclose(in);
    if (!read_whole || size < TARVPKI_NONCE_BYTES) {
        fprintf(stderr, "peer_cycle: %s is no reply of at most %d bytes\n", path, reply_limit);
        return 0;
    }
    tarvpki_decrypted *opened =
        tarvpki_decrypt(ctx, reply + TARVPKI_NONCE_BYTES, size - TARVPKI_NONCE_BYTES, reply);
    if (opened == NULL)
        return !fail("tarvpki_decrypt", ctx->error);
    printf("reply: %.*s\n", (int)opened->len, (const char *)opened->data);
    tarvpki_destroy_decrypted(opened);
    return 1;
}

int main(int argc, char **argv)
{
    unsigned char box_pk[TARVPKI_KEY_BYTES], sign_pk[TARVPKI_KEY_BYTES];
    if ((argc != 6 && argc != 7) || !parse_key(argv[2], box_pk) || !parse_key(argv[3], sign_pk)) {
        fprintf(stderr, "usage: peer_cycle UUID PEER_BOX_PK PEER_SIGN_PK MESSAGE SEALED_OUT [REPLY]\n"
                        "(the keys as 64 hexadecimal digits each)\n");
        return 2;
    }
    tarvpki_ctx *ctx = tarvpki_init();
    if (ctx == NULL) {
        fprintf(stderr, "peer_cycle: cannot initialise libsodium or allocate memory\n");
        return 1;
    }
    /* A context whose Vault did not load holds no keys: nothing can be done. */
    if (ctx->error != TARVPKI_OK) {
        const int status = fail("tarvpki_init", ctx->error);
        tarvpki_free(ctx);
        return status;
    }
    const int done = enroll(ctx, argv[1], box_pk, sign_pk) && seal(ctx, argv[4], argv[5]) &&
                     (argc == 6 || open_reply(ctx, argv[6]));
    tarvpki_free(ctx);
    return done ? 0 : 1;
}
