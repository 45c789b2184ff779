// SPDX-License-Identifier: ISC
// The guard in front of tarvpki_init. tarvpki_init sets a Vault that it
// cannot trust aside at once, so a subcommand first asks the library's own
// trust test (tarvpki_compat_is_new_vault: the file authenticates under the
// current key derivation and its key pairs match), which changes nothing,
// and calls tarvpki_init only when it passes or when there is no file.
#pragma once

#include "cli.h"

#include "migration.h"

#include <tarvpki.h>

namespace tarvpki_cli {

// A context from tarvpki_init, released (flushed, wiped) with the owner.
class Context {
public:
    Context() = default;
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    ~Context() { tarvpki_free(ctx_); }

    tarvpki_ctx *get() const { return ctx_; }
    tarvpki_ctx *operator->() const { return ctx_; }
    void reset(tarvpki_ctx *ctx)
    {
        tarvpki_free(ctx_);
        ctx_ = ctx;
    }

private:
    tarvpki_ctx *ctx_ = nullptr;
};

// What helps with a Vault that opens under neither derivation when nothing
// waits to be recovered, and what it costs.
inline constexpr const char *reset_advice =
    "tarvpki reset --yes keeps the file as Sone.8 and starts a fresh Vault with new keys, not activated (the "
    "device must then be enrolled again)";

// The failure for a Vault that does not open under the current derivation
// (legacy: run migrate; neither: recover --force or reset --yes); nothing
// was changed.
int refuse_vault(const Args &args, tarvpki_tools::VaultState state);

// The failure of a tarvpki_init that returned a context whose load failed:
// its code and why, exit_failed.
int load_failure(const Args &args, int code);

// Writes the context's changes; the failure's code on stderr. A store that
// finds another identity, or a file it does not trust, at the Vault path
// writes nothing and fails with VAULT_E_CONFLICT (68).
int flush(const Args &args, Context &context);

// Opens the Vault of the given state (absent or current; others are refused
// here without calling tarvpki_init). exit_ok with a context holding keys,
// or the status of the failure it printed.
int open_vault(const Args &args, tarvpki_tools::VaultState state, Context &context);

}  // namespace tarvpki_cli
