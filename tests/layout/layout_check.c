/* SPDX-License-Identifier: ISC */
/* The layout of the public records, checked by the compiler on every machine
 * the library is built for. Callers read tarvpki_ctx's fields and the message
 * records directly, so where each field lies is part of the binary interface,
 * on the 32-bit big-endian appliance as on a 64-bit workstation. The expected
 * offsets are written out for each pointer size, not taken from the header.
 * Byte order does not move fields; word size does. */
#include <stddef.h>
#include <stdint.h>

#include <tarvpki.h>

/* Each ABI the library is built for (x86-64, s390x, 32-bit Arm EABI, 32-bit
 * PowerPC) aligns pointers to their size and uint64_t to 8 bytes, also
 * inside a struct. */
enum { pointer_size = sizeof(void *) };
_Static_assert(pointer_size == 4 || pointer_size == 8, "4- or 8-byte pointers");
struct uint64_in_struct { char c; uint64_t v; };
_Static_assert(offsetof(struct uint64_in_struct, v) == 8, "uint64_t 8-aligned in a struct");

enum { narrow = pointer_size == 4 };

_Static_assert(offsetof(tarvpki_ctx, box_sk) == 0, "box_sk");
_Static_assert(offsetof(tarvpki_ctx, box_pk) == (narrow ? 4 : 8), "box_pk");
_Static_assert(offsetof(tarvpki_ctx, sign_sk) == (narrow ? 8 : 16), "sign_sk");
_Static_assert(offsetof(tarvpki_ctx, sign_pk) == (narrow ? 12 : 24), "sign_pk");
_Static_assert(offsetof(tarvpki_ctx, device_secret) == (narrow ? 16 : 32), "device_secret");
_Static_assert(offsetof(tarvpki_ctx, uuid) == (narrow ? 20 : 40), "uuid");
_Static_assert(sizeof(((tarvpki_ctx *)0)->uuid) == 16, "uuid size");
_Static_assert(offsetof(tarvpki_ctx, peer_box_pk) == (narrow ? 36 : 56), "peer_box_pk");
_Static_assert(offsetof(tarvpki_ctx, peer_sign_pk) == (narrow ? 40 : 64), "peer_sign_pk");
_Static_assert(offsetof(tarvpki_ctx, error) == (narrow ? 44 : 72), "error");
_Static_assert(sizeof(((tarvpki_ctx *)0)->error) == 1, "error size");
_Static_assert(offsetof(tarvpki_ctx, vault) == (narrow ? 48 : 80), "vault");
_Static_assert(sizeof(tarvpki_ctx) == (narrow ? 52 : 88), "tarvpki_ctx size");

/* The message records come out the same for both pointer sizes: len is
 * 8-aligned after a 4- or 8-byte pointer. */
_Static_assert(offsetof(tarvpki_encrypted, data) == 0, "encrypted data");
_Static_assert(offsetof(tarvpki_encrypted, len) == 8, "encrypted len");
_Static_assert(offsetof(tarvpki_encrypted, nonce) == 16, "encrypted nonce");
_Static_assert(sizeof(((tarvpki_encrypted *)0)->nonce) == 24, "nonce size");
_Static_assert(sizeof(tarvpki_encrypted) == 40, "tarvpki_encrypted size");

/* The size macros are part of the interface as well: callers size their
 * buffers by them. */
_Static_assert(TARVPKI_KEY_BYTES == 32, "TARVPKI_KEY_BYTES");
_Static_assert(TARVPKI_SIGN_SK_BYTES == 64, "TARVPKI_SIGN_SK_BYTES");
_Static_assert(TARVPKI_DEVICE_SECRET_BYTES == 64, "TARVPKI_DEVICE_SECRET_BYTES");
_Static_assert(TARVPKI_UUID_BYTES == 16 && sizeof(((tarvpki_ctx *)0)->uuid) == TARVPKI_UUID_BYTES, "TARVPKI_UUID_BYTES");
_Static_assert(TARVPKI_NONCE_BYTES == 24 && sizeof(((tarvpki_encrypted *)0)->nonce) == TARVPKI_NONCE_BYTES,
               "TARVPKI_NONCE_BYTES");
_Static_assert(TARVPKI_TAG_BYTES == 16, "TARVPKI_TAG_BYTES");
_Static_assert(TARVPKI_RECORD_BYTES == 496, "TARVPKI_RECORD_BYTES");
_Static_assert(TARVPKI_VAULT_FILE_BYTES == TARVPKI_RECORD_BYTES + TARVPKI_TAG_BYTES, "TARVPKI_VAULT_FILE_BYTES");

_Static_assert(offsetof(tarvpki_decrypted, data) == 0, "decrypted data");
_Static_assert(offsetof(tarvpki_decrypted, len) == 8, "decrypted len");
_Static_assert(sizeof(tarvpki_decrypted) == 16, "tarvpki_decrypted size");
