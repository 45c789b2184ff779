// SPDX-License-Identifier: ISC
// The Vault migration as the project's commands run it: tarvpki-migrate and
// the tarvpki command's migrate subcommand. What the Vault is comes from the
// look (folder_look.h), with keys the command derived first; the migration
// itself goes through the library's migration exports, the upgrade path,
// which report to syslog under the caller's identity.
#pragma once

#include "folder_look.h"

#include "vault/folder.h"

#include <span>
#include <string>

namespace tarvpki_tools {

// What --check finds at Sone.9, and one line that says so (and, when it
// cannot tell, why: the identifiers, a read that failed).
struct Check {
    Verdict verdict;
    std::string message;
};
Check check_vault(const Judged &vault);

// tarvpki-migrate --check's exit status for a verdict (tarvpki-migrate(8)).
int check_status(Verdict verdict);

struct Migration {
    enum Outcome {
        nothing_to_do,  // no Vault file, or it is current already
        migrated,       // written under the current key derivation
        unsynced,       // written and in place, but the folder's sync failed: a power cut may undo it
        refused,        // the Vault opens under neither derivation, or is no regular file: nothing done
        denied,         // this user may not read the Vault
        failed,         // the migration was tried and failed, or what the Vault is cannot be told
    } outcome;
    std::string message;  // one line for the user: what was done or what failed

    // The Vault is current afterwards, or there is none.
    bool ok() const { return outcome == nothing_to_do || outcome == migrated || outcome == unsynced; }
};

// What a flush that failed left at Sone.9: the record it was to write (so
// the rename was made, and the folder's sync after it failed), the very file
// the migration read (nothing was written), or another file (another
// process replaced it meanwhile).
enum class AfterFlush { written, untouched, replaced };
AfterFlush after_failed_flush(const tarvpki::VaultFolder &folder, tarvpki::VaultKeys &keys,
                              const tarvpki::Node &read_from,
                              std::span<const unsigned char, tarvpki::vault_record_size> written);

// Judges Sone.9 in `folder` (the device's /.system_info: the exports work
// on no other) with `keys`, and only for a legacy Vault runs the migration
// in the library's order: is_new_vault, and only when that gives 0,
// vault_open, legacy_load_vault into a guarded record buffer,
// new_vault_flush of the same buffer, and vault_close, which runs whether
// the load and flush worked or not. The record buffer is wiped before
// returning. A flush that fails is told apart by what Sone.9 holds then: the
// record it was to write (the sync of the folder failed after the rename),
// still the file that was read (nothing was written), or another file
// (another process replaced it: VAULT_E_CONFLICT, 68).
Migration migrate_vault(const tarvpki::VaultFolder &folder, tarvpki::VaultKeys &keys);

}  // namespace tarvpki_tools
