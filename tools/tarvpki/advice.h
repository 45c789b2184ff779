// SPDX-License-Identifier: ISC
// What the commands advise for a Vault they do not use as it is, and the
// library's code for such a Vault as far as the file tells without a load.
#pragma once

#include "cli.h"

#include "migration.h"

#include <string>

namespace tarvpki_cli {

// The command that helps with a Vault that opens under neither derivation,
// and what it costs.
std::string neither_advice(bool set_aside);

// The library's code for a Vault file that opens under neither derivation,
// as far as the file tells without a load (which would set it aside): 58 not
// 512 bytes, 63 not to be opened, else 60. Only tarvpki_init tells a record
// that authenticates but whose key pair does not match (61), and
// identifiers that cannot be read (54), from 60. Anything but a regular
// file is VaultState::not_regular, looked at and never opened.
int unreadable_code();

// Why a Vault of this state is not used as it is: a library code, or 0.
int state_code(tarvpki_tools::VaultState state);

// A code of tarvpki_init for a Vault it does not trust: it sets such a file
// aside, unless something is at Sone.8 already.
bool untrusted_code(int code);

// What the line adds to a code of a failed load or store: why, where the
// code alone does not say it.
std::string failure_hint(int code);

}  // namespace tarvpki_cli
