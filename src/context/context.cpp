// SPDX-License-Identifier: ISC
#include "context/context.h"

#include "vault/vault.h"

#include <sodium.h>

#include <cerrno>
#include <new>

namespace tarvpki {

bool context_refused(tarvpki_ctx *ctx)
{
    if (ctx->vault == nullptr) {
        ctx->error = TARVPKI_E_NO_VAULT;
        return true;
    }
    if (ctx->vault->load_failure == VAULT_OK)
        return false;
    ctx->error = static_cast<std::int8_t>(ctx->vault->load_failure);
    return true;
}

}  // namespace tarvpki

using namespace tarvpki;

namespace {

// The context, its vault block and the message subsystem's state share one
// guarded allocation, so that tarvpki_init pays for one sodium_malloc and
// tarvpki_free for one sodium_free, which wipes all of it. The block stays
// the context's own: ctx->vault points at it, and it is released with the
// context, whose address is the allocation's (its first member).
// sodium_malloc aligns the start only as far as the size is aligned; a
// struct's size is a multiple of its alignment.
struct ContextAllocation {
    tarvpki_ctx ctx;
    vault_block block;
    unsigned char message_state[message_state_size];
};

}  // namespace

std::span<unsigned char, message_state_size> tarvpki::context_message_state(tarvpki_ctx *ctx)
{
    return reinterpret_cast<ContextAllocation *>(ctx)->message_state;
}

tarvpki_ctx *tarvpki_init(void)
{
    if (sodium_init() == -1)
        return nullptr;
    auto *both = static_cast<ContextAllocation *>(sodium_malloc(sizeof(ContextAllocation)));
    if (both == nullptr)
        return nullptr;
    // Guarded memory comes filled with garbage: start from all zero, so the
    // pointer fields of a context whose load fails are NULL and uuid is zero.
    new (both) ContextAllocation{};
    tarvpki_ctx *ctx = &both->ctx;
    vault_block *block = &both->block;
    ctx->vault = block;

    vault_begin(block);
    if (!vault_load(block)) {
        ctx->error = static_cast<std::int8_t>(block->status);
        vault_end(block);
        // Whether to try again depends on why: the failed call's errno.
        errno = block->cause;
        return ctx;
    }
    vault_box_keys(block, &ctx->box_sk, &ctx->box_pk, &ctx->peer_box_pk);
    vault_sign_keys(block, &ctx->sign_sk, &ctx->sign_pk, &ctx->peer_sign_pk);
    vault_device_secret(block, &ctx->device_secret);
    vault_uuid(block, ctx->uuid);
    ctx->error = TARVPKI_OK;
    vault_end(block);
    return ctx;
}

int tarvpki_flush(tarvpki_ctx *ctx)
{
    if (ctx == nullptr)
        return 0;
    vault_block *block = ctx->vault;
    if (block == nullptr) {
        ctx->error = TARVPKI_E_NO_VAULT;
        return 0;
    }
    ctx->error = TARVPKI_OK;
    if (!block->changed)
        return 1;
    if (!block->session_open)
        vault_begin(block);
    if (!vault_store(block)) {
        ctx->error = static_cast<std::int8_t>(block->status);
        vault_end(block);
        errno = block->cause;
        return 0;
    }
    vault_end(block);
    return 1;
}

void tarvpki_free(tarvpki_ctx *ctx)
{
    if (ctx == nullptr)
        return;
    if (ctx->vault != nullptr)
        tarvpki_flush(ctx);
    // The vault block lies in the context's allocation and goes with it.
    sodium_free(ctx);
}
