// SPDX-License-Identifier: ISC
#include "migration.h"

#include "device_keys.h"
#include "errors.h"
#include "exit_status.h"
#include "guarded.h"

#include <tarvpki.h>

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvpki_tools {
namespace {

// The plaintext vault record between the load and the flush: key material,
// in guarded memory, wiped whatever path leaves the scope.
using RecordBuffer = Guarded<std::array<unsigned char, TARVPKI_RECORD_BYTES>>;

// "NAME (n): meaning: /.system_info/Sone.9 is ..." for a Vault the library
// does not use as it is.
std::string vault_words(const Judged &vault)
{
    return describe_error(vault.status) + ": " + path_in_folder(tarvpki::vault_name) + " " + judged_words(vault);
}

}  // namespace

// Tells the three cases apart by what lies at Sone.9 now, testing the content first and the file's
// identity second. The order matters: a rename that succeeded puts a new file at the name, which
// the identity test alone would report as another process's work.
AfterFlush after_failed_flush(const tarvpki::VaultFolder &folder, tarvpki::VaultKeys &keys,
                              const tarvpki::Node &read_from,
                              std::span<const unsigned char, tarvpki::vault_record_size> written)
{
    const tarvpki::ExaminedVault now = folder.examine();
    tarvpki::SecretBuffer<tarvpki::vault_record_size> found;
    // Only the current key is tried, since the flush seals under no other, and the comparison runs
    // only once the trust test has accepted the file.
    if (tarvpki::vault_trust(now, found.span(), keys.current(), keys.nonce()) == tarvpki::VAULT_OK &&
        sodium_memcmp(found.data(), written.data(), found.size()) == 0)
        return AfterFlush::written;
    return folder.look(tarvpki::vault_name).same_file(read_from) ? AfterFlush::untouched : AfterFlush::replaced;
}

// The messages are also used by migrate_vault, which appends to some of them, so each has to stay
// one line without a closing full stop.
Check check_vault(const Judged &vault)
{
    switch (vault.verdict()) {
    case Verdict::missing:
        return {Verdict::missing, "no Vault file at " + path_in_folder(tarvpki::vault_name) + ": nothing to migrate"};
    case Verdict::current:
        return {Verdict::current, "the Vault is under the current key derivation: nothing to migrate"};
    case Verdict::legacy:
        return {Verdict::legacy, "the Vault is under the legacy key derivation: it needs migrating"};
    case Verdict::denied:
        return {Verdict::denied, "the Vault cannot be read: permission denied (run as root)"};
    case Verdict::untrusted:
        return {Verdict::untrusted, vault_words(vault) + ": it opens under neither key derivation (see tarvpki status)"};
    case Verdict::unread:
        break;
    }
    return {Verdict::unread, vault_words(vault) + ": cannot tell whether it needs migrating"};
}

// Folds six verdicts into four exit statuses: a caller that sees only the status cannot tell
// legacy from unread, or missing from current, and needs the message for that.
int check_status(Verdict verdict)
{
    switch (verdict) {
    case Verdict::missing:
    case Verdict::current:
        return check_nothing_to_migrate;
    case Verdict::legacy:
    case Verdict::unread:  // tarvpki-migrate then says why it cannot migrate, and changes nothing
        return check_needs_migrating;
    case Verdict::untrusted:
        return check_opens_under_neither;
    case Verdict::denied:
        break;
    }
    return exit_denied;
}

// Judges the file with the caller's keys first, so that the library's exports run only for a Vault
// found to be legacy; the other verdicts return before any record buffer is allocated.
Migration migrate_vault(const tarvpki::VaultFolder &folder, tarvpki::VaultKeys &keys)
{
    const Judged vault = judge(folder, tarvpki::vault_name, keys);
    const Check found = check_vault(vault);
    switch (found.verdict) {
    case Verdict::missing:
    case Verdict::current:
        return {Migration::nothing_to_do, found.message};
    case Verdict::denied:
        return {Migration::denied, found.message};
    case Verdict::untrusted:
        return {Migration::refused, found.message + "; nothing was changed"};
    case Verdict::unread:
        return {Migration::failed, found.message + "; nothing was changed, run it again"};
    case Verdict::legacy:
        break;
    }

    RecordBuffer record;
    if (!record)
        return {Migration::failed, "libsodium cannot be initialised or guarded memory cannot be allocated"};
    // The exports' own test of the file comes first, as the library's order
    // has it; it logs nothing for a file sealed under another key.
    if (tarvpki_compat_is_new_vault() == 1)
        return {Migration::nothing_to_do, "the Vault is under the current key derivation: nothing to migrate"};
    // From here on nothing returns early: a failure overwrites outcome instead, so that the close
    // at the end is reached on each path.
    tarvpki_compat_vault_open();
    Migration outcome{Migration::migrated, "the Vault was migrated to the current key derivation"};
    // The flush is tried only in the else branch, so a load that failed cannot lead to an unfilled
    // buffer being written over the Vault.
    if (tarvpki_compat_legacy_vault_load(record->data(), record->size()) != 1) {
        outcome = {Migration::failed, "the Vault cannot be read under the legacy key derivation (see syslog); "
                                      "its content was left as it is"};
    } else if (tarvpki_compat_new_vault_flush(record->data(), record->size()) != 1) {
        // Saved at once, because the calls that examine the folder below may change errno before
        // the message is built.
        const int error = errno;
        const std::span<const unsigned char, tarvpki::vault_record_size> written(record->data(), record->size());
        // vault.node was taken before the load, so it stands for the file the migration started
        // from.
        switch (after_failed_flush(folder, keys, vault.node, written)) {
        case AfterFlush::written:
            outcome = {Migration::unsynced,
                       std::string("the Vault was migrated and is in place, but the folder's sync failed (") +
                           std::strerror(error) +
                           "): a power cut may still bring back the legacy Vault, which a new run migrates again"};
            break;
        case AfterFlush::untouched:
            outcome = {Migration::failed,
                       "the Vault could not be rewritten under the current key derivation (see syslog); its content "
                       "was left as it is"};
            break;
        case AfterFlush::replaced:
            // The conflict code is chosen here from what was found at the name; the errno saved
            // from the flush plays no part in it.
            outcome = {Migration::failed,
                       describe_error(VAULT_E_CONFLICT) + ": another process replaced " + path_in_folder(tarvpki::vault_name) +
                           " while it was migrated, and the migration wrote nothing (see tarvpki status)"};
            break;
        }
    }
    tarvpki_compat_vault_close();
    return outcome;
}

}  // namespace tarvpki_tools
