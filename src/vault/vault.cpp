// SPDX-License-Identifier: ISC
#include "vault/vault.h"

#include "support/support.h"

#include <cerrno>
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

int load_fresh(vault_block *block)
{
    vault_generate(block);
    block->loaded = 1;
    return 1;
}

// Moves an untrusted file out of the way, if the path still names the file
// that was examined, and replaces it in memory by a fresh record. When the
// file cannot be moved, the load fails with the reason it was not trusted:
// a fresh record would be stored over it at the next flush.
int set_aside(vault_block *block, std::uint8_t reason, const struct stat &seen)
{
    struct stat now {};
    if (::stat(vault_path, &now) != 0 || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino)
        return fail_load(block, reason);
    errno = 0;
    if (::rename(vault_path, set_aside_path) != 0)
        return fail_load(block, reason);
    block->status = reason;
    return load_fresh(block);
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

ExaminedVault vault_examine()
{
    struct stat seen {};
    errno = 0;
    if (::stat(vault_path, &seen) == 0 && !S_ISREG(seen.st_mode))
        return {VaultFile::not_regular, 0, UniqueFd(-1), seen};
    UniqueFd file(sys_open(vault_path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!file) {
        const int error = errno;
        return {error == ENOENT ? VaultFile::missing : VaultFile::open_failed, error, std::move(file), seen};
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

bool vault_box_pair_matches(std::span<const unsigned char, vault_record_size> record)
{
    const auto &candidate = *reinterpret_cast<const vault_record *>(record.data());
    SecretBuffer<crypto_box_PUBLICKEYBYTES> derived_pk;
    crypto_scalarmult_base(derived_pk.data(), candidate.box_sk);
    return sodium_memcmp(derived_pk.data(), candidate.box_pk, derived_pk.size()) == 0;
}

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

OwnershipOutcome vault_give_to_root()
{
    OwnershipOutcome outcome{};
    outcome.chown_failed = sys_chown_root(vault_path) != 0 && errno != ENOENT;
    outcome.chmod_failed = sys_chmod(vault_path, vault_mode) != 0 && errno != ENOENT;
    return outcome;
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
    const OwnershipOutcome outcome = vault_give_to_root();
    if (outcome.chown_failed)
        block->status = VAULT_E_CHOWN;
    if (outcome.chmod_failed)
        block->status = VAULT_E_CHMOD;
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

    // Held until the load returns: no other process replaces the file or
    // sets it aside between the look at it and the set-aside.
    const FolderLock lock(vault_folder);
    if (!lock) {
        // No Vault folder: no file either; the store will report the folder.
        if (lock.error() == ENOENT)
            return load_fresh(block);
        return fail_load(block, VAULT_E_OPEN);
    }
    const ExaminedVault vault = vault_examine();
    switch (vault.kind) {
    case VaultFile::missing:
        block->status = VAULT_OK;
        return load_fresh(block);
    case VaultFile::open_failed:
        return fail_load(block, VAULT_E_OPEN);
    case VaultFile::stat_failed:
        return fail_load(block, VAULT_E_STAT);
    case VaultFile::not_regular:
        return set_aside(block, VAULT_E_NOT_REGULAR, vault.seen);
    case VaultFile::wrong_size:
        return set_aside(block, VAULT_E_SIZE, vault.seen);
    case VaultFile::regular:
        break;
    }

    // A failed read says nothing against the file: it stays for a later load.
    SecretBuffer<vault_file_size> sealed;
    if (!vault_read(vault, sealed.span()))
        return fail_load(block, VAULT_E_READ);
    const std::uint8_t trust = vault_open_trusted(record_bytes(block), sealed.span(), nonce_of(block), key_of(block));
    if (trust != VAULT_OK)
        return set_aside(block, trust, vault.seen);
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

    const FolderLock lock(vault_folder);
    if (!lock) {
        block->status = VAULT_E_CREATE;
        return 0;
    }
    SecretBuffer<vault_file_size> sealed;
    vault_seal(sealed.span(), record_bytes(block), nonce_of(block), key_of(block));
    const ReplaceOutcome outcome = replace_file(lock, vault_path, sealed.span(), vault_mode);
    switch (outcome.failed) {
    case ReplaceStep::done:
        return 1;
    case ReplaceStep::create:
    case ReplaceStep::rename:
        block->status = VAULT_E_CREATE;
        break;
    case ReplaceStep::write:
        block->status = VAULT_E_WRITE;
        break;
    case ReplaceStep::fsync:
    case ReplaceStep::sync_folder:
        block->status = VAULT_E_FSYNC;
        break;
    case ReplaceStep::close:
        block->status = VAULT_E_CLOSE;
        break;
    }
    return 0;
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
