// SPDX-License-Identifier: ISC
// The migration exports. They work on the Vault file directly, without a
// context, and are the library's only callers of syslog: messages go out
// under whatever identity the calling process chose (no openlog here). The
// caller's record buffer passes between them untouched; every working buffer
// (key, nonce, file bytes, trial record) is wiped when the call returns.
#include "compat/compat.h"

#include "device/device.h"
#include "support/support.h"
#include "vault/folder.h"
#include "vault/vault.h"

#include <tarvpki.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

namespace tarvpki {
namespace {

using Key = SecretBuffer<vault_key_size>;
using Nonce = SecretBuffer<vault_nonce_size>;
using SealedFile = SecretBuffer<vault_file_size>;

// Derives a key and the nonce, logging the export's own words for a failure.
// The upgrade tool calls the exports before any tarvpki_init, in a process
// that may never have initialised libsodium, whose guarded allocation the
// derivations use: sodium_init comes first (it is idempotent), and its
// failure counts as the key's.
bool derive_key_and_nonce(KeyDerivation derive_key, const char *key_failure, Key &key, Nonce &nonce)
{
    if (sodium_init() < 0 || !derive_key(key.span())) {
        syslog(LOG_ERR, "%s", key_failure);
        return false;
    }
    if (!vault_nonce_derive(nonce.data(), nonce.size())) {
        syslog(LOG_ERR, "fail to get nonce");
        return false;
    }
    return true;
}

// Whether a Vault file that is missing, of the wrong type or size, or sealed
// under another key is reported. A short read and a failed close always are.
enum class Unfit { silent, reported };

// Examines and reads the Vault file (a regular file of exactly 512 bytes,
// with one read call) and opens it into `record` under key and nonce when it
// is a record the library trusts (see vault_trust); 1 then. A record that
// authenticates but whose box key pair does not match is refused: a
// migration must never write a Vault that tarvpki_init would set aside.
// A failed close after reading is reported and leaves the result as it was.
int read_vault(std::span<unsigned char, vault_record_size> record, const Key &key, const Nonce &nonce,
               Unfit unfit)
{
    const bool report = unfit == Unfit::reported;
    // The folder is let go once the file is open: the Vault file's close is
    // the call's last, and its failure is the one reported.
    ExaminedVault vault = [] {
        const VaultFolder folder;
        return folder.examine();
    }();
    const std::uint8_t trust = vault_trust(vault, record, key.span(), nonce.span());
    if (report) {
        switch (trust) {
        case VAULT_E_OPEN:
            syslog(LOG_CRIT, "unable to load the Vault (open), %s", std::strerror(vault.error));
            break;
        case VAULT_E_NOT_REGULAR:
            syslog(LOG_CRIT, "invalid Vault: !S_ISREG");
            break;
        case VAULT_E_SIZE:
            syslog(LOG_CRIT, "invalid Vault: st_size");
            break;
        case VAULT_E_DECRYPT:
            syslog(LOG_ERR, "fail to decrypt vault");
            break;
        case VAULT_E_BOX_PAIR:
            syslog(LOG_CRIT, "invalid Vault: box key pair");
            break;
        default:
            break;
        }
    }
    if (trust == VAULT_E_READ)
        syslog(LOG_ERR, "unable to read the Vault");
    if (vault.file && vault.file.close() != 0) {
        const int error = errno;
        syslog(LOG_CRIT, "unable to load the Vault (close), %s", std::strerror(error));
    }
    return trust == VAULT_OK ? 1 : 0;
}

// One message per step of the replacement; "%s" is the failing call's errno.
void report_flush_failure(const ReplaceOutcome &outcome)
{
    const char *reason = std::strerror(outcome.error);
    switch (outcome.failed) {
    case ReplaceStep::done:
        break;
    case ReplaceStep::create:
        syslog(LOG_CRIT, "unable to flush the Vault (open), %s", reason);
        break;
    case ReplaceStep::write:
        syslog(LOG_CRIT, "unable to flush the Vault (write), %s", reason);
        break;
    case ReplaceStep::fsync:
    case ReplaceStep::sync_folder:
        syslog(LOG_CRIT, "unable to flush the Vault (fsync), %s", reason);
        break;
    case ReplaceStep::close:
        syslog(LOG_CRIT, "unable to flush the Vault (close), %s", reason);
        break;
    case ReplaceStep::rename:
        syslog(LOG_CRIT, "unable to flush the Vault (rename), %s", reason);
        break;
    }
}

}  // namespace
}  // namespace tarvpki

using namespace tarvpki;

int tarvpki_compat_is_new_vault(void)
{
    Key key;
    Nonce nonce;
    // The same words as the legacy load, though this is the current key.
    if (!derive_key_and_nonce(vault_key_derive, "fail to get legacy key", key, nonce))
        return 0;
    SecretBuffer<vault_record_size> trial;
    return read_vault(trial.span(), key, nonce, Unfit::silent);
}

int tarvpki_compat_vault_open(void) { return 1; }

int tarvpki_compat_legacy_vault_load(unsigned char *out, size_t len)
{
    if (out == nullptr || len != vault_record_size)
        return 0;
    Key key;
    Nonce nonce;
    if (!derive_key_and_nonce(legacy_vault_key_derive, "fail to get legacy key", key, nonce))
        return 0;
    // The caller's buffer is written only with a record that passed.
    return read_vault(std::span<unsigned char, vault_record_size>(out, vault_record_size), key, nonce,
                      Unfit::reported);
}

int tarvpki_compat_new_vault_flush(const unsigned char *data, size_t len)
{
    if (data == nullptr || len != vault_record_size)
        return 0;
    const std::span<const unsigned char, vault_record_size> record(data, vault_record_size);
    Key key;
    Nonce nonce;
    if (!derive_key_and_nonce(vault_key_derive, "fail to get key", key, nonce))
        return 0;
    // Replaced whole, never rewritten in place, so an interrupted migration
    // leaves the legacy Vault or the complete new one; and only over nothing
    // or a Vault of the same identity, so a migration racing a service never
    // destroys the fresh identity that service wrote.
    const StoreOutcome outcome = vault_store_to(vault_folder, record, key.span(), nonce.span(), legacy_vault_key_derive);
    switch (outcome.status) {
    case VAULT_OK:
        return 1;
    case VAULT_E_BOX_PAIR:
        // What tarvpki_init would set aside is never written.
        syslog(LOG_CRIT, "unable to flush the Vault (box key pair)");
        break;
    case VAULT_E_CONFLICT:
        syslog(LOG_CRIT, "unable to flush the Vault (conflict)");
        break;
    default:
        report_flush_failure(outcome.replace);
        break;
    }
    return 0;
}

int tarvpki_compat_vault_close(void)
{
    // A missing file is passed over in silence.
    const VaultFolder folder;
    const OwnershipOutcome outcome = folder.give_to_root(folder.examine());
    if (outcome.chown_failed)
        syslog(LOG_ERR, "unable to chown the Vault");
    if (outcome.chmod_failed)
        syslog(LOG_ERR, "unable to chmod the Vault");
    return 1;
}
