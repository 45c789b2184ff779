// SPDX-License-Identifier: ISC
// The migration of the Vault at Sone.9 from the legacy key derivation to the
// current one, with the Vault-folder module, under the folder's lock that
// the caller already holds: for a command that must not let the lock go
// between its own steps and the migration (tarvpki recover), which the
// migration exports cannot serve, since they take the lock themselves.
// Nothing here logs.
#pragma once

#include "vault/folder.h"

#include <cstdint>

namespace tarvpki_tools {

struct LockedMigration {
    enum Outcome : std::uint8_t {
        absent,       // no file at Sone.9: nothing to migrate
        current,      // already under the current key derivation: nothing written
        migrated,     // rewritten under the current key, the folder synced
        unsynced,     // rewritten, but the folder's sync failed: a power cut may undo it
        not_trusted,  // opens under neither key, or cannot be read: nothing written
        failed,       // the store failed: nothing written
    };
    Outcome outcome;
    std::uint8_t status = 0;  // not_trusted: the trust test's status; failed: the store's (61, 64 to 68)
    int error = 0;            // errno of the call that failed, where there was one
};

// Examines Sone.9 and, when it is a trusted Vault under the legacy key,
// stores its record under the current key with the module's store, which
// replaces only a Vault of the record's own identity. Needs the folder
// locked (failed with VAULT_E_CREATE and ENOLCK otherwise). The record lives
// in guarded memory and is wiped on return.
LockedMigration migrate_locked(const tarvpki::VaultFolder &folder, tarvpki::VaultKeys &keys);

}  // namespace tarvpki_tools
