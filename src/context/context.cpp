// SPDX-License-Identifier: ISC
#include "context/context.h"

#include "vault/vault.h"

#include <sodium.h>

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

tarvpki_ctx *tarvpki_init(void)
{
    if (sodium_init() == -1)
        return nullptr;
    auto *ctx = static_cast<tarvpki_ctx *>(sodium_malloc(sizeof(tarvpki_ctx)));
    if (ctx == nullptr)
        return nullptr;
    // Guarded memory comes filled with garbage: start from all zero, so the
    // pointer fields of a context whose load fails are NULL and uuid is zero.
    new (ctx) tarvpki_ctx{};
    auto *block = static_cast<vault_block *>(sodium_malloc(sizeof(vault_block)));
    if (block == nullptr) {
        sodium_free(ctx);
        return nullptr;
    }
    new (block) vault_block{};
    ctx->vault = block;

    vault_begin(block);
    if (!vault_load(block)) {
        ctx->error = static_cast<std::int8_t>(block->status);
        vault_end(block);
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
        return 0;
    }
    vault_end(block);
    return 1;
}

void tarvpki_free(tarvpki_ctx *ctx)
{
    if (ctx == nullptr)
        return;
    if (ctx->vault != nullptr) {
        tarvpki_flush(ctx);
        sodium_free(ctx->vault);
    }
    sodium_free(ctx);
}
