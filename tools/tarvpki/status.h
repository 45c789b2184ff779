// SPDX-License-Identifier: ISC
// What status shows, in text and in JSON, and the report the commands that
// changed the Vault print afterwards.
#pragma once

#include "cli.h"

#include "migration.h"

#include <tarvpki.h>

namespace tarvpki_cli {

// What status shows; the key fields only for a Vault that was opened.
struct Report {
    tarvpki_tools::VaultState state = tarvpki_tools::VaultState::absent;
    bool set_aside = false;
    int load_error = 0;  // a code of a Vault that did not load, or 57 for one never opened
    int reason = 0;      // why the Vault is not used as it is (state_code, or load_error)
    const tarvpki_ctx *ctx = nullptr;
    bool hex = false;
};

void print_report(const Args &args, const Report &report);
// The report of a context that holds the device's Vault.
Report opened_report(const tarvpki_ctx *ctx);

}  // namespace tarvpki_cli
