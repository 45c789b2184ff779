// SPDX-License-Identifier: ISC
#include "context/context.h"

#include "vault/vault.h"

#include <sodium.h>
#include <uuid/uuid.h>

#include <cstring>

using namespace tarvpki;

int tarvpki_activated(tarvpki_ctx *ctx)
{
    if (ctx == nullptr)
        return 0;
    // Asking also clears the error of an earlier call, so tarvpki_activate and tarvpki_deactivate
    // end with TARVPKI_OK on success without setting it themselves.
    ctx->error = TARVPKI_OK;
    // The uuid alone carries the state: all zero bytes mean not activated.
    return sodium_is_zero(ctx->uuid, sizeof ctx->uuid) ? 0 : 1;
}

int tarvpki_activate(tarvpki_ctx *ctx, const char *uuid_text, const unsigned char *peer_box_pk,
                     const unsigned char *peer_sign_pk)
{
    if (ctx == nullptr)
        return 0;
    // Past this check ctx->vault is non-null and loaded, which the setters below depend on.
    if (context_refused(ctx))
        return 0;
    if (tarvpki_activated(ctx)) {
        ctx->error = TARVPKI_E_ALREADY_ACTIVATED;
        return 0;
    }
    // Parsed into a local first, so a rejected argument leaves context and vault unchanged.
    uuid_t parsed;
    if (uuid_text == nullptr || peer_box_pk == nullptr || peer_sign_pk == nullptr ||
        uuid_parse(uuid_text, parsed) != 0) {
        // A null peer key is reported with this code too.
        ctx->error = TARVPKI_E_BAD_UUID;
        return 0;
    }
    std::memcpy(ctx->uuid, parsed, sizeof ctx->uuid);
    vault_set_uuid(ctx->vault, parsed);
    vault_set_peer_box_pk(ctx->vault, peer_box_pk);
    vault_set_peer_sign_pk(ctx->vault, peer_sign_pk);
    return 1;
}

int tarvpki_deactivate(tarvpki_ctx *ctx)
{
    if (ctx == nullptr)
        return 0;
    // Deactivating twice succeeds.
    if (!tarvpki_activated(ctx))
        return 1;
    sodium_memzero(ctx->uuid, sizeof ctx->uuid);
    // Unlike activation, this path accepts a context without a vault, hence the null check.
    const unsigned char nil[16] = {};
    if (ctx->vault != nullptr)
        vault_set_uuid(ctx->vault, nil);
    return 1;
}
