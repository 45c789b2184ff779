// SPDX-License-Identifier: ISC
// The context exports and activation. Offered to the message subsystem: the
// test that refuses a context whose Vault did not load, and the room in the
// context's allocation where it keeps its own state.
#pragma once

#include <tarvpki.h>

#include <cstddef>
#include <span>

namespace tarvpki {

// Room in a context's guarded allocation for the message subsystem's state
// (the key agreement it reuses between messages): zero at tarvpki_init,
// wiped with the rest at tarvpki_free. The context never looks inside.
inline constexpr std::size_t message_state_size = 96;
// The room of a context that tarvpki_init returned.
std::span<unsigned char, message_state_size> context_message_state(tarvpki_ctx *ctx);

// True when the context holds no keys to work with: its Vault did not load
// (ctx->error is set to that load's code again) or it has no vault block
// (TARVPKI_E_NO_VAULT). ctx is not NULL.
bool context_refused(tarvpki_ctx *ctx);

}  // namespace tarvpki
