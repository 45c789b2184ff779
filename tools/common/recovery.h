// SPDX-License-Identifier: ISC
// tarvpki recover and tarvpki reset on the Vault folder, with the library's
// own module: each holds the folder's lock from its first look to its last
// step (the migration of a recovered legacy Vault and the store of a fresh
// one included), judges every file with the library's trust test before it
// moves anything, moves only the very files it judged and never onto a
// file (RENAME_NOREPLACE, or an exchange of two files it judged), puts a
// file in the way out of it to a copy's name rather than refuse, and
// deletes nothing. A step that fails undoes the steps before it, each only
// while the files are the ones it moved. The keys are the caller's, derived
// before this is called; nothing here prints or logs: the report says what
// the command prints.
#pragma once

#include "exit_status.h"
#include "folder_look.h"

#include <optional>
#include <string>
#include <vector>

namespace tarvpki_tools {

struct MoveReport {
    int status = exit_ok;
    std::vector<std::string> said;  // lines for standard output: where each file went, what was made
    std::string failure;            // with a status other than exit_ok: the one line for standard error
    int code = 0;                   // the library's code the failure names; 0 for none
    // reset: the new Vault as it lies at Sone.9 after its store, and whether
    // the file now at Sone.8 is sealed under the same key and nonce.
    std::optional<PublicRecord> created;
    bool aside_sealed_alike = false;
};

// Brings the trusted Vault at Sone.8 (under either key derivation) back to
// Sone.9. A Vault at Sone.9 is kept as Sone.9.replaced; an earlier file
// there first goes to a copy. Refused (exit_vault) when nothing trusted
// waits at Sone.8, or when Sone.9 is a trusted, activated Vault and `force`
// is not given; refused (exit_failed) when Sone.8, or without `force`
// Sone.9, cannot be read to tell what it is. A Vault at Sone.9 that opens
// under neither key serves no one and is kept without `force`. A recovered
// legacy Vault is migrated under the same lock. exit_ok only when the
// recovered identity is at Sone.9, under the current key, at the end.
MoveReport recover_vault(tarvpki::VaultFolder &folder, tarvpki::VaultKeys &keys, bool force);

// Moves whatever is at Sone.9 to Sone.8, an untrusted file at Sone.8 first
// to a copy, and stores a fresh Vault (new key pairs, not activated) at
// Sone.9. Refused (exit_vault) while a trusted Vault waits at Sone.8, which
// tarvpki recover brings back; refused (exit_failed) when Sone.8 cannot be
// read to tell.
MoveReport reset_vault(tarvpki::VaultFolder &folder, tarvpki::VaultKeys &keys);

}  // namespace tarvpki_tools
