// SPDX-License-Identifier: ISC
#include "message/message.h"

#include "context/context.h"
#include "vault/vault.h"

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace tarvpki;

namespace {

// The longest opened message: 2^32 - 17, so that its sealed form, one tag
// longer, still fits in 32 bits (and in a 32-bit size_t).
constexpr std::uint64_t longest_message = 4294967279u;
constexpr std::uint64_t tag_size = crypto_box_MACBYTES;
static_assert(TARVPKI_TAG_BYTES == tag_size && TARVPKI_NONCE_BYTES == crypto_box_NONCEBYTES);
static_assert(longest_message + tag_size == 0xFFFFFFFFu);

// A result record and its data share one guarded allocation: the record
// first, its data right behind it, so that one sodium_malloc and one
// sodium_free (which wipes both) serve the pair. sodium_malloc places the
// end of the allocation against its guard page, so the start is aligned as
// far as the size is: the size is rounded up to the record's alignment.
// Guarded memory is not cleared: every field is written before it is read.
template <typename Record>
constexpr std::size_t data_offset = (sizeof(Record) + alignof(Record) - 1) / alignof(Record) * alignof(Record);

// Sets len and data; NULL when the allocation fails or its size does not
// fit in size_t (a 32-bit machine cannot hold the longest message twice).
template <typename Record>
Record *allocate_record(std::uint64_t len)
{
    constexpr std::size_t align = alignof(Record), head = data_offset<Record>;
    if (len > SIZE_MAX - head - align)
        return nullptr;
    const std::size_t size = (head + static_cast<std::size_t>(len) + align - 1) / align * align;
    auto *bytes = static_cast<unsigned char *>(sodium_malloc(size));
    if (bytes == nullptr)
        return nullptr;
    auto *record = reinterpret_cast<Record *>(bytes);
    record->data = bytes + head;
    record->len = len;
    return record;
}

// sodium_free releases the record with its data, which lie in its allocation.
template <typename Record>
void destroy_record(Record *record)
{
    if (record != nullptr)
        sodium_free(record);
}

// The key agreement of the record's box_sk and peer_box_pk, kept in the
// vault block: computed on first use and again whenever either key differs
// from the pair it was computed for (a new activation, or bytes written
// through the context's fields). Both comparisons run to the end, in
// constant time. NULL when the agreement fails (a low-order peer key): then
// nothing is kept, as crypto_box_easy would fail on the same keys.
const unsigned char *box_agreement(tarvpki_ctx *ctx)
{
    vault_block *block = ctx->vault;
    const int differs = sodium_memcmp(block->box_secret, ctx->box_sk, sizeof block->box_secret) |
                        sodium_memcmp(block->box_peer, ctx->peer_box_pk, sizeof block->box_peer);
    if (block->box_shared_ready && differs == 0)
        return block->box_shared;
    block->box_shared_ready = 0;
    if (crypto_box_beforenm(block->box_shared, ctx->peer_box_pk, ctx->box_sk) != 0) {
        sodium_memzero(block->box_shared, sizeof block->box_shared);
        return nullptr;
    }
    std::memcpy(block->box_secret, ctx->box_sk, sizeof block->box_secret);
    std::memcpy(block->box_peer, ctx->peer_box_pk, sizeof block->box_peer);
    block->box_shared_ready = 1;
    return block->box_shared;
}

template <typename Record>
Record *fail(tarvpki_ctx *ctx, int code)
{
    ctx->error = static_cast<std::int8_t>(code);
    return nullptr;
}

}  // namespace

tarvpki_encrypted *tarvpki_encrypt(tarvpki_ctx *ctx, const unsigned char *msg, uint64_t len)
{
    using Record = tarvpki_encrypted;
    if (ctx == nullptr || context_refused(ctx))
        return nullptr;
    if (msg == nullptr)
        return fail<Record>(ctx, TARVPKI_E_NULL_MESSAGE);
    if (len > longest_message)
        return fail<Record>(ctx, TARVPKI_E_MESSAGE_TOO_LONG);
    Record *record = allocate_record<Record>(len + tag_size);
    if (record == nullptr)
        return fail<Record>(ctx, TARVPKI_E_NOMEM);
    randombytes_buf(record->nonce, sizeof record->nonce);
    const unsigned char *shared = box_agreement(ctx);
    if (shared == nullptr || crypto_box_easy_afternm(record->data, msg, len, record->nonce, shared) != 0) {
        tarvpki_destroy_encrypted(record);
        return fail<Record>(ctx, TARVPKI_E_ENCRYPT);
    }
    ctx->error = TARVPKI_OK;
    return record;
}

tarvpki_decrypted *tarvpki_decrypt(tarvpki_ctx *ctx, const unsigned char *ciphertext, uint64_t len,
                                   const unsigned char *nonce)
{
    using Record = tarvpki_decrypted;
    if (ctx == nullptr || context_refused(ctx))
        return nullptr;
    if (ciphertext == nullptr)
        return fail<Record>(ctx, TARVPKI_E_NULL_CIPHERTEXT);
    // A ciphertext shorter than the tag wraps round to a huge opened length
    // and is refused by the same bound.
    const std::uint64_t opened = len - tag_size;
    if (opened > longest_message)
        return fail<Record>(ctx, TARVPKI_E_BAD_CIPHERTEXT_LEN);
    if (nonce == nullptr)
        return fail<Record>(ctx, TARVPKI_E_NULL_NONCE);
    Record *record = allocate_record<Record>(opened);
    if (record == nullptr)
        return fail<Record>(ctx, TARVPKI_E_NOMEM);
    const unsigned char *shared = box_agreement(ctx);
    if (shared == nullptr || crypto_box_open_easy_afternm(record->data, ciphertext, len, nonce, shared) != 0) {
        // sodium_free wipes the buffer: no plaintext of a forgery stays behind.
        tarvpki_destroy_decrypted(record);
        return fail<Record>(ctx, TARVPKI_E_DECRYPT);
    }
    ctx->error = TARVPKI_OK;
    return record;
}

void tarvpki_destroy_encrypted(tarvpki_encrypted *rec) { destroy_record(rec); }

void tarvpki_destroy_decrypted(tarvpki_decrypted *rec) { destroy_record(rec); }
