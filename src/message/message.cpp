// SPDX-License-Identifier: ISC
#include "message/message.h"

#include "context/context.h"
#include "support/support.h"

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
// context's allocation: computed on first use and again whenever either key
// differs from the pair it was computed for (a new activation, or bytes
// written through the context's fields). The peer's public key is kept as
// it was; box_sk is known by a Poly1305 tag keyed with the agreement itself,
// so that no second copy of it is kept (a tag costs far less than a hash on
// a 32-bit CPU). Both comparisons run to the end, in constant time. NULL
// when the agreement fails (a low-order peer key): then nothing is kept, as
// crypto_box_easy would fail on the same keys.
struct KeyAgreement {
    unsigned char shared[crypto_box_BEFORENMBYTES];     // crypto_box_beforenm(peer, box_sk)
    unsigned char box_sk_tag[crypto_onetimeauth_BYTES];  // Poly1305 of that box_sk under shared
    unsigned char peer[crypto_box_PUBLICKEYBYTES];       // the peer_box_pk it was computed for
    std::uint8_t ready;                                  // 1 when the three hold an agreement
};
static_assert(sizeof(KeyAgreement) <= message_state_size && alignof(KeyAgreement) == 1);
static_assert(crypto_box_BEFORENMBYTES == crypto_onetimeauth_KEYBYTES);

void tag_box_sk(const tarvpki_ctx *ctx, const KeyAgreement &agreement,
                std::span<unsigned char, crypto_onetimeauth_BYTES> tag)
{
    crypto_onetimeauth(tag.data(), ctx->box_sk, crypto_box_SECRETKEYBYTES, agreement.shared);
}

const unsigned char *box_agreement(tarvpki_ctx *ctx)
{
    auto &agreement = *reinterpret_cast<KeyAgreement *>(context_message_state(ctx).data());
    if (agreement.ready) {
        SecretBuffer<crypto_onetimeauth_BYTES> tag;
        tag_box_sk(ctx, agreement, tag.span());
        const int differs = sodium_memcmp(tag.data(), agreement.box_sk_tag, tag.size()) |
                            sodium_memcmp(ctx->peer_box_pk, agreement.peer, sizeof agreement.peer);
        if (differs == 0)
            return agreement.shared;
    }
    agreement.ready = 0;
    if (crypto_box_beforenm(agreement.shared, ctx->peer_box_pk, ctx->box_sk) != 0) {
        sodium_memzero(agreement.shared, sizeof agreement.shared);
        return nullptr;
    }
    tag_box_sk(ctx, agreement, agreement.box_sk_tag);
    std::memcpy(agreement.peer, ctx->peer_box_pk, sizeof agreement.peer);
    agreement.ready = 1;
    return agreement.shared;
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
