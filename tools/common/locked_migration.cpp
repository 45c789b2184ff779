// SPDX-License-Identifier: ISC
#include "locked_migration.h"

#include "guarded.h"

#include "vault/vault.h"

#include <tarvpki.h>

#include <array>
#include <cerrno>

namespace tarvpki_tools {

// Reads the record at Sone.9 into guarded memory under whichever key derivation opens it, and
// stores it again only when that was the legacy one. The caller's folder lock has to span both the
// read and the store, so it is checked first. Each return before the store leaves the file as it
// was.
LockedMigration migrate_locked(const tarvpki::VaultFolder &folder, tarvpki::VaultKeys &keys)
{
    if (!folder.locked())
        return {LockedMigration::failed, VAULT_E_CREATE, ENOLCK};
    const Guarded<std::array<unsigned char, TARVPKI_RECORD_BYTES>> record;
    if (!record)
        return {LockedMigration::failed, VAULT_E_CREATE, ENOMEM};
    {
        // Closed before the store examines the name again.
        const tarvpki::ExaminedVault vault = folder.examine();
        if (vault.kind == tarvpki::VaultFile::missing)
            return {LockedMigration::absent};
        const tarvpki::Trust trust = tarvpki::vault_trust_any(vault, *record, keys, tarvpki::TryLegacy::yes);
        if (trust.status != tarvpki::VAULT_OK)
            return {LockedMigration::not_trusted, trust.status, vault.error};
        if (trust.sealing == tarvpki::Sealing::current)
            return {LockedMigration::current};
    }
    // The trust test matched the record's pair.
    const tarvpki::StoreOutcome stored = folder.store(*record, keys, tarvpki::BoxPair::matches);
    if (stored.status == tarvpki::VAULT_OK)
        return {LockedMigration::migrated};
    // The folder's sync comes after the new file has taken the name, so this failure means the
    // record is rewritten; the other failed steps count as nothing written.
    if (stored.replace.failed == tarvpki::ReplaceStep::sync_folder)
        return {LockedMigration::unsynced, stored.status, stored.replace.error};
    return {LockedMigration::failed, stored.status, stored.replace.error};
}

}  // namespace tarvpki_tools
