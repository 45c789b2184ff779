// SPDX-License-Identifier: ISC
// The way from a command to a context of the device's Vault. tarvpki_init
// sets a Vault that it cannot trust aside at once, and makes and keeps a
// fresh identity where it finds none, so a command derives the keys first,
// looks at the folder with the library's own trust test (which changes
// nothing), and calls tarvpki_init only for a Vault that opens under the
// current key or for none. Since another process may change the folder
// between that look and the load, the command then confirms that the
// context holds the identity it looked at; a context that does not, or
// whose flush failed, is abandoned: never released through tarvpki_free,
// whose flush would write it.
#pragma once

#include "cli.h"

#include <tarvpki.h>

#include <string>

namespace tarvpki_cli {

// A context from tarvpki_init, released (flushed, wiped) with the owner
// unless it was abandoned.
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
    // Lets the context go without tarvpki_free, so that nothing of it is
    // ever written (the command ends soon after): its secret fields are
    // wiped in place, and the rest goes with the process.
    void abandon();

    // The context holds a fresh Vault, not written yet: "created" is said
    // only once its flush wrote it.
    bool fresh = false;

private:
    tarvpki_ctx *ctx_ = nullptr;
};

// What open_vault does where there is no Vault: make a fresh one (the
// flush writes it), or leave the context empty for the command to say so.
enum class Absent { create, leave };

// Opens the device's Vault: derives the keys (54 naming the identifier that
// cannot be read, exit_failed), looks at the folder, refuses a Vault that
// does not open under the current key and a lock that another process holds
// or that is unfit, calls tarvpki_init and confirms its identity. exit_ok
// with a context holding the Vault the look found (or, with Absent::leave,
// none when there was none), or the status of the failure it printed.
int open_vault(const Args &args, Absent absent, Context &context);

// The failure of a tarvpki_init that returned a context whose load failed,
// with the errno it left: its code and why, exit_failed (exit_denied for a
// caller that may not use the Vault).
int load_failure(const Args &args, int code, int error);

// Writes the context's changes, and says "created" for a fresh Vault once
// it is written. A failure is said with its code and its cause (the errno
// the library left), and the context is abandoned. After 66 it says whether
// Sone.9 holds what the context wrote (the folder's sync failed after the
// rename): running the same command again then changes nothing and syncs
// the folder.
int flush(const Args &args, Context &context);

// Syncs the Vault's folder, for a command that found nothing to change: an
// earlier write whose folder sync failed is made durable. exit_ok, or the
// status of the failure it printed.
int sync_vault_folder(const Args &args);

}  // namespace tarvpki_cli
