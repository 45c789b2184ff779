// SPDX-License-Identifier: ISC
// What the commands advise for a Vault they do not use as it is, and the
// library's code for such a Vault as far as the file tells without a load.
#pragma once

#include "cli.h"

#include "folder_look.h"
#include "migration.h"

#include <string>

namespace tarvpki_cli {

// What helps with a Vault that opens under neither derivation when nothing
// waits to be recovered, and what it costs.
inline constexpr const char *reset_advice =
    "tarvpki reset --yes keeps the file as Sone.8 and starts a fresh Vault with new keys, not activated (the "
    "device must then be enrolled again)";

// The failure for a Vault that does not open under the current derivation
// (legacy: run migrate; neither: recover --force or reset --yes); nothing
// was changed.
int refuse_vault(const Args &args, tarvpki_tools::VaultState state);
// The same for the Vault the folder's look judged (not missing, not
// current): one short line with the library's code and what helps; the
// whole story is tarvpki status's.
int refuse_vault(const Args &args, const tarvpki_tools::FolderLook &look);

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

}  // namespace tarvpki_cli
