// SPDX-License-Identifier: ISC
#include "vault/vault.h"

#include "support/support.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvpki {
namespace {

std::span<unsigned char, vault_record_size> record_bytes(vault_block *block)
{
    return std::span<unsigned char, vault_record_size>(
        reinterpret_cast<unsigned char *>(&block->record), vault_record_size);
}

std::span<const unsigned char, vault_key_size> key_of(const vault_block *block)
{
    return std::span<const unsigned char, vault_key_size>(block->key);
}

std::span<const unsigned char, vault_nonce_size> nonce_of(const vault_block *block)
{
    return std::span<const unsigned char, vault_nonce_size>(block->nonce);
}

int fail_load(vault_block *block, std::uint8_t reason)
{
    block->status = reason;
    block->load_failure = reason;
    return 0;
}

LoadOutcome load_failed(std::uint8_t reason) { return {false, false, reason}; }
LoadOutcome load_fresh(std::uint8_t reason) { return {true, true, reason}; }

// Moves an untrusted file out of the way, if the name still names the file
// that was examined and nothing is set aside yet. When the file cannot be
// moved, the load fails with the reason it was not trusted: a fresh record
// would be stored over it at the next flush.
LoadOutcome set_aside(const Folder &folder, std::uint8_t reason, const struct stat &seen)
{
    struct stat now {};
    if (::fstatat(folder.fd(), vault_name, &now, 0) != 0 || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino)
        return load_failed(reason);
    errno = 0;
    if (::renameat2(folder.fd(), vault_name, folder.fd(), set_aside_name, RENAME_NOREPLACE) != 0)
        return load_failed(reason);
    return load_fresh(reason);
}

// Whether `sealed` opens under key and nonce to a record of the same box key
// pair as `ours` (which itself matches): then it holds the same identity.
bool same_identity(std::span<const unsigned char, vault_file_size> sealed,
                   std::span<const unsigned char, vault_record_size> ours,
                   std::span<const unsigned char, vault_nonce_size> nonce,
                   std::span<const unsigned char, vault_key_size> key)
{
    SecretBuffer<vault_record_size> theirs;
    if (!vault_open(theirs.span(), sealed, nonce, key))
        return false;
    constexpr std::size_t pair_at = offsetof(vault_record, box_pk);
    constexpr std::size_t pair_size = sizeof(vault_record::box_pk) + sizeof(vault_record::box_sk);
    static_assert(offsetof(vault_record, box_sk) == pair_at + sizeof(vault_record::box_pk));
    return sodium_memcmp(theirs.data() + pair_at, ours.data() + pair_at, pair_size) == 0;
}

// Whether the Vault file in `folder` may be replaced by `record`: there is
// none, or it is a Vault of the record's own identity under the current key
// or the legacy one (derived only when the current one does not open it).
bool replaceable_by(const Folder &folder, std::span<const unsigned char, vault_record_size> record,
                    std::span<const unsigned char, vault_key_size> key,
                    std::span<const unsigned char, vault_nonce_size> nonce, KeyDerivation legacy_key)
{
    const ExaminedVault vault = vault_examine(folder);
    if (vault.kind == VaultFile::missing)
        return true;
    SecretBuffer<vault_file_size> sealed;
    if (vault.kind != VaultFile::regular || !vault_read(vault, sealed.span()))
        return false;
    if (same_identity(sealed.span(), record, nonce, key))
        return true;
    SecretBuffer<vault_key_size> legacy;
    return legacy_key(legacy.span()) == 1 && same_identity(sealed.span(), record, nonce, legacy.span());
}

// BLAKE2b of a record's box key pair (box_pk, then box_sk): a fingerprint
// of the pair as it was when found to match, kept without a second copy of
// the secret key.
void box_pair_digest(const vault_record &record, std::span<unsigned char, crypto_generichash_BYTES> digest)
{
    static_assert(offsetof(vault_record, box_sk) == offsetof(vault_record, box_pk) + sizeof record.box_pk);
    crypto_generichash(digest.data(), digest.size(), record.box_pk, sizeof record.box_pk + sizeof record.box_sk,
                       nullptr, 0);
}

std::uint8_t store_status(const ReplaceOutcome &outcome)
{
    switch (outcome.failed) {
    case ReplaceStep::done:
        return VAULT_OK;
    case ReplaceStep::create:
    case ReplaceStep::rename:
        return VAULT_E_CREATE;
    case ReplaceStep::write:
        return VAULT_E_WRITE;
    case ReplaceStep::fsync:
    case ReplaceStep::sync_folder:
        return VAULT_E_FSYNC;
    case ReplaceStep::close:
        break;
    }
    return VAULT_E_CLOSE;
}

void set_field(vault_block *block, unsigned char *field, const unsigned char *value, std::size_t size)
{
    if (!block->changed && sodium_memcmp(field, value, size) != 0)
        block->changed = 1;
    std::memcpy(field, value, size);
}

}  // namespace

void vault_seal(std::span<unsigned char, vault_file_size> file,
                std::span<const unsigned char, vault_record_size> record,
                std::span<const unsigned char, vault_nonce_size> nonce,
                std::span<const unsigned char, vault_key_size> key)
{
    crypto_secretbox_easy(file.data(), record.data(), record.size(), nonce.data(), key.data());
}

bool vault_open(std::span<unsigned char, vault_record_size> record,
                std::span<const unsigned char, vault_file_size> file,
                std::span<const unsigned char, vault_nonce_size> nonce,
                std::span<const unsigned char, vault_key_size> key)
{
    return crypto_secretbox_open_easy(record.data(), file.data(), file.size(), nonce.data(),
                                      key.data()) == 0;
}

ExaminedVault vault_examine(const Folder &folder)
{
    struct stat seen {};
    if (!folder)
        return {folder.error() == ENOENT ? VaultFile::missing : VaultFile::open_failed, folder.error(), UniqueFd(-1),
                seen};
    errno = 0;
    if (::fstatat(folder.fd(), vault_name, &seen, 0) == 0 && !S_ISREG(seen.st_mode))
        return {VaultFile::not_regular, 0, UniqueFd(-1), seen};
    errno = 0;
    UniqueFd file(::openat(folder.fd(), vault_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        const int error = errno;
        // A link to nothing is not "no Vault": its target may be a Vault on
        // a file system that is not mounted yet.
        struct stat link {};
        const bool missing = error == ENOENT && ::fstatat(folder.fd(), vault_name, &link, AT_SYMLINK_NOFOLLOW) != 0;
        return {missing ? VaultFile::missing : VaultFile::open_failed, error, std::move(file), seen};
    }
    if (sys_fstat(file.get(), &seen) != 0) {
        const int error = errno;
        return {VaultFile::stat_failed, error, std::move(file), seen};
    }
    const VaultFile kind = !S_ISREG(seen.st_mode) ? VaultFile::not_regular
                           : static_cast<std::uint64_t>(seen.st_size) != vault_file_size ? VaultFile::wrong_size
                                                                                         : VaultFile::regular;
    return {kind, 0, std::move(file), seen};
}

bool vault_read(const ExaminedVault &vault, std::span<unsigned char, vault_file_size> file)
{
    const ssize_t got = sys_read(vault.file.get(), file);
    return got >= 0 && static_cast<std::size_t>(got) == vault_file_size;
}

namespace {

// Whether a record's box_pk is the public key of its box_sk.
bool vault_box_pair_matches(std::span<const unsigned char, vault_record_size> record)
{
    const auto &candidate = *reinterpret_cast<const vault_record *>(record.data());
    SecretBuffer<crypto_box_PUBLICKEYBYTES> derived_pk;
    crypto_scalarmult_base(derived_pk.data(), candidate.box_sk);
    return sodium_memcmp(derived_pk.data(), candidate.box_pk, derived_pk.size()) == 0;
}

}  // namespace

std::uint8_t vault_open_trusted(std::span<unsigned char, vault_record_size> record,
                                std::span<const unsigned char, vault_file_size> file,
                                std::span<const unsigned char, vault_nonce_size> nonce,
                                std::span<const unsigned char, vault_key_size> key)
{
    SecretBuffer<vault_record_size> opened;
    if (!vault_open(opened.span(), file, nonce, key))
        return VAULT_E_DECRYPT;
    if (!vault_box_pair_matches(opened.span()))
        return VAULT_E_BOX_PAIR;
    std::memcpy(record.data(), opened.data(), vault_record_size);
    return VAULT_OK;
}

OwnershipOutcome vault_give_to_root(const char *folder_path)
{
    const Folder folder(folder_path);
    if (!folder)
        return folder.error() == ENOENT ? OwnershipOutcome{false, false} : OwnershipOutcome{true, true};
    // A link, or anything but a regular file of one link, is no Vault the
    // library wrote: it is left as it is, and that is no failure. The look
    // comes before the open, so that no other node is ever opened.
    struct stat seen {};
    errno = 0;
    if (::fstatat(folder.fd(), vault_name, &seen, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? OwnershipOutcome{false, false} : OwnershipOutcome{true, true};
    if (!S_ISREG(seen.st_mode) || seen.st_nlink != 1)
        return {false, false};
    errno = 0;
    const UniqueFd file(::openat(folder.fd(), vault_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!file || sys_fstat(file.get(), &st) != 0)
        return {true, true};
    if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return {false, false};
    OwnershipOutcome outcome{};
    errno = 0;
    outcome.chown_failed = ::fchown(file.get(), 0, 0) != 0;
    errno = 0;
    outcome.chmod_failed = ::fchmod(file.get(), vault_mode) != 0;
    return outcome;
}

LoadOutcome vault_load_from(const char *folder_path, std::span<unsigned char, vault_record_size> record,
                            std::span<const unsigned char, vault_key_size> key,
                            std::span<const unsigned char, vault_nonce_size> nonce)
{
    const Folder folder(folder_path);
    if (!folder)
        // No Vault folder: no file either; the store will report the folder.
        return folder.error() == ENOENT ? load_fresh(VAULT_OK) : load_failed(VAULT_E_OPEN);
    // Held until the load returns: no other process replaces the file or
    // sets it aside between the look at it and the set-aside. In a read-only
    // folder without a lock file nothing can change, so it is read unlocked
    // (and nothing can be set aside there).
    const FileLock lock(folder, vault_lock_name);
    if (!lock && lock.error() != EROFS)
        return load_failed(VAULT_E_OPEN);
    const ExaminedVault vault = vault_examine(folder);
    switch (vault.kind) {
    case VaultFile::missing:
        return load_fresh(VAULT_OK);
    case VaultFile::open_failed:
        return load_failed(VAULT_E_OPEN);
    case VaultFile::stat_failed:
        return load_failed(VAULT_E_STAT);
    case VaultFile::not_regular:
        return set_aside(folder, VAULT_E_NOT_REGULAR, vault.seen);
    case VaultFile::wrong_size:
        return set_aside(folder, VAULT_E_SIZE, vault.seen);
    case VaultFile::regular:
        break;
    }

    // A failed read says nothing against the file: it stays for a later load.
    SecretBuffer<vault_file_size> sealed;
    if (!vault_read(vault, sealed.span()))
        return load_failed(VAULT_E_READ);
    const std::uint8_t trust = vault_open_trusted(record, sealed.span(), nonce, key);
    if (trust != VAULT_OK)
        return set_aside(folder, trust, vault.seen);
    return {true, false, VAULT_OK};
}

StoreOutcome vault_store_to(const char *folder_path, std::span<const unsigned char, vault_record_size> record,
                            std::span<const unsigned char, vault_key_size> key,
                            std::span<const unsigned char, vault_nonce_size> nonce, KeyDerivation legacy_key,
                            BoxPair pair)
{
    constexpr ReplaceOutcome nothing_replaced{ReplaceStep::done, 0};
    // The next load would set such a record aside: it is never written.
    if (pair != BoxPair::matches && !vault_box_pair_matches(record))
        return {VAULT_E_BOX_PAIR, nothing_replaced};
    SecretBuffer<vault_file_size> sealed;
    vault_seal(sealed.span(), record, nonce, key);

    const Folder folder(folder_path);
    const FileLock lock(folder, vault_lock_name);
    if (!lock)
        return {VAULT_E_CREATE, {ReplaceStep::create, lock.error()}};
    if (!replaceable_by(folder, record, key, nonce, legacy_key))
        return {VAULT_E_CONFLICT, nothing_replaced};
    const ReplaceOutcome replaced = replace_file(folder, vault_name, sealed.span(), vault_mode);
    return {store_status(replaced), replaced};
}

int vault_begin(vault_block *block)
{
    if (block == nullptr)
        return 0;
    block->status = VAULT_OK;
    block->session_open = 1;
    return 1;
}

int vault_end(vault_block *block)
{
    if (block == nullptr)
        return 0;
    if (!block->session_open)
        return 1;
    if (block->owns_file) {
        const OwnershipOutcome outcome = vault_give_to_root(vault_folder);
        if (outcome.chown_failed)
            block->status = VAULT_E_CHOWN;
        if (outcome.chmod_failed)
            block->status = VAULT_E_CHMOD;
    }
    block->owns_file = 0;
    block->session_open = 0;
    return 1;
}

void vault_generate(vault_block *block)
{
    vault_record &record = block->record;
    randombytes_buf(&record, sizeof record);
    record.version = 1;
    crypto_box_keypair(record.box_pk, record.box_sk);
    SecretBuffer<crypto_sign_PUBLICKEYBYTES> sign_pk;  // equals the second half of sign_sk
    crypto_sign_keypair(sign_pk.data(), record.sign_sk);
    sodium_memzero(record.uuid, sizeof record.uuid);
    block->changed = 1;
}

int vault_load(vault_block *block)
{
    if (block == nullptr)
        return 0;
    // One reading of the serial number serves the key and the nonce, so
    // only the key's code remains: the nonce cannot fail on its own.
    if (!vault_key_and_nonce_derive(block->key, block->nonce))
        return fail_load(block, VAULT_E_KEY);
    block->changed = 0;

    const LoadOutcome outcome = vault_load_from(vault_folder, record_bytes(block), key_of(block), nonce_of(block));
    if (!outcome.usable)
        return fail_load(block, outcome.status);
    block->status = outcome.status;
    if (outcome.fresh)
        vault_generate(block);
    else
        block->owns_file = 1;
    box_pair_digest(block->record, block->pair_digest);
    block->loaded = 1;
    return 1;
}

int vault_store(vault_block *block)
{
    if (block == nullptr)
        return 0;
    // A block whose load failed holds no record worth keeping: never written.
    if (!block->changed || !block->loaded)
        return 1;
    if (!block->session_open)
        return 0;
    // The pair was found to match at the load; a caller may have written
    // either key through the context since.
    SecretBuffer<sizeof block->pair_digest> digest;
    box_pair_digest(block->record, digest.span());
    const BoxPair pair = sodium_memcmp(digest.data(), block->pair_digest, digest.size()) == 0 ? BoxPair::matches
                                                                                              : BoxPair::unchecked;
    const StoreOutcome outcome = vault_store_to(vault_folder, record_bytes(block), key_of(block), nonce_of(block),
                                                legacy_vault_key_derive, pair);
    if (outcome.status != VAULT_OK) {
        block->status = outcome.status;
        return 0;
    }
    if (outcome.replace.owner_failed)
        block->status = VAULT_E_CHOWN;
    if (outcome.replace.mode_failed)
        block->status = VAULT_E_CHMOD;
    return 1;
}

void vault_box_keys(vault_block *block, unsigned char **box_sk, unsigned char **box_pk,
                    unsigned char **peer_box_pk)
{
    *box_sk = block->record.box_sk;
    *box_pk = block->record.box_pk;
    *peer_box_pk = block->record.peer_box_pk;
}

void vault_sign_keys(vault_block *block, unsigned char **sign_sk, unsigned char **sign_pk,
                     unsigned char **peer_sign_pk)
{
    *sign_sk = block->record.sign_sk;
    *sign_pk = record_bytes(block).data() + sign_pk_offset;
    *peer_sign_pk = block->record.peer_sign_pk;
}

void vault_device_secret(vault_block *block, unsigned char **device_secret)
{
    *device_secret = block->record.device_secret;
}

void vault_uuid(vault_block *block, unsigned char uuid[16])
{
    std::memcpy(uuid, block->record.uuid, sizeof block->record.uuid);
}

void vault_set_uuid(vault_block *block, const unsigned char uuid[16])
{
    set_field(block, block->record.uuid, uuid, sizeof block->record.uuid);
}

void vault_set_peer_box_pk(vault_block *block, const unsigned char peer_box_pk[32])
{
    set_field(block, block->record.peer_box_pk, peer_box_pk, sizeof block->record.peer_box_pk);
}

void vault_set_peer_sign_pk(vault_block *block, const unsigned char peer_sign_pk[32])
{
    set_field(block, block->record.peer_sign_pk, peer_sign_pk, sizeof block->record.peer_sign_pk);
}

}  // namespace tarvpki
