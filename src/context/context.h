// SPDX-License-Identifier: ISC
// The context exports and activation. Offered to the message subsystem: the
// test that refuses a context whose Vault did not load.
#pragma once

#include <tarvpki.h>

namespace tarvpki {

// True when the context holds no keys to work with: its Vault did not load
// (ctx->error is set to that load's code again) or it has no vault block
// (TARVPKI_E_NO_VAULT). ctx is not NULL.
bool context_refused(tarvpki_ctx *ctx);

}  // namespace tarvpki
