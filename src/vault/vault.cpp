// SPDX-License-Identifier: ISC
#include "vault/vault.h"

#include "vault/folder.h"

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

int fail_load(vault_block *block, std::uint8_t reason, int cause)
{
    block->status = reason;
    block->load_failure = reason;
    block->cause = cause;
    return 0;
}

// VAULT_E_CHMOD when the mode failed (whatever the owner gave), else
// VAULT_E_CHOWN when the owner failed, else VAULT_OK.
std::uint8_t ownership_status(const OwnershipOutcome &outcome)
{
    return outcome.chmod_failed ? VAULT_E_CHMOD : outcome.chown_failed ? VAULT_E_CHOWN : VAULT_OK;
}

LoadOutcome load_failed(std::uint8_t reason, int error) { return {false, false, reason, error}; }
LoadOutcome load_fresh(std::uint8_t reason) { return {true, true, reason}; }

// Moves an untrusted file out of the way, under the lock, if the name still
// names the file that was examined and nothing is set aside yet. When the
// file cannot be moved, the load fails with the reason it was not trusted:
// a fresh record would be stored over it at the next flush.
LoadOutcome set_aside(const VaultFolder &folder, const ExaminedVault &vault, std::uint8_t reason)
{
    const int moved = folder.set_aside(vault);
    return moved == 0 ? load_fresh(reason) : load_failed(reason, moved);
}

// A Poly1305 tag of a block's box key pair (box_pk, then box_sk), keyed with
// its Vault key: a fingerprint of the pair as it was when found to match,
// kept without a second copy of the secret key, and cheap on a 32-bit CPU.
void box_pair_tag(const vault_block *block, std::span<unsigned char, crypto_onetimeauth_BYTES> tag)
{
    const vault_record &record = block->record;
    static_assert(offsetof(vault_record, box_sk) == offsetof(vault_record, box_pk) + sizeof record.box_pk);
    static_assert(sizeof block->key == crypto_onetimeauth_KEYBYTES);
    crypto_onetimeauth(tag.data(), record.box_pk, sizeof record.box_pk + sizeof record.box_sk, block->key);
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

LoadOutcome vault_load_from(const char *folder_path, std::span<unsigned char, vault_record_size> record,
                            std::span<const unsigned char, vault_key_size> key,
                            std::span<const unsigned char, vault_nonce_size> nonce)
{
    VaultFolder folder(folder_path);
    if (!folder)
        // No Vault folder: no file either; the store will report the folder.
        return folder.error() == ENOENT ? load_fresh(VAULT_OK) : load_failed(VAULT_E_OPEN, folder.error());
    // Held until the load returns: no other process replaces the file or
    // sets it aside between the look at it and the set-aside. In a read-only
    // folder without a lock file nothing can change, so it is read unlocked,
    // and nothing is changed: should the folder become writable meanwhile, a
    // change without the lock could undo another process's.
    if (const int locked = folder.lock(); locked != 0 && locked != EROFS)
        return load_failed(VAULT_E_OPEN, locked);
    const ExaminedVault vault = folder.examine();
    const auto untrusted = [&](std::uint8_t reason) {
        return folder.locked() ? set_aside(folder, vault, reason) : load_failed(reason, EROFS);
    };
    switch (vault.kind) {
    case VaultFile::missing:
        return load_fresh(VAULT_OK);
    case VaultFile::open_failed:
        return load_failed(VAULT_E_OPEN, vault.error);
    case VaultFile::stat_failed:
        return load_failed(VAULT_E_STAT, vault.error);
    case VaultFile::not_regular:
        return untrusted(VAULT_E_NOT_REGULAR);
    case VaultFile::wrong_size:
        return untrusted(VAULT_E_SIZE);
    case VaultFile::regular:
        break;
    }

    // A failed read says nothing against the file: it stays for a later load.
    const std::uint8_t trust = vault_trust(vault, record, key, nonce);
    if (trust == VAULT_E_READ)
        return load_failed(VAULT_E_READ, errno);
    if (trust != VAULT_OK)
        return untrusted(trust);
    // The file loaded is root's with mode 0400 from here, and only that file.
    LoadOutcome loaded{true, false, VAULT_OK};
    if (folder.locked())
        loaded.owner = folder.give_to_root(vault);
    return loaded;
}

StoreOutcome vault_store_to(const char *folder_path, std::span<const unsigned char, vault_record_size> record,
                            std::span<const unsigned char, vault_key_size> key,
                            std::span<const unsigned char, vault_nonce_size> nonce, KeyDerivation legacy_key,
                            BoxPair pair)
{
    // The next load would set such a record aside: it is never written, and
    // the lock is not even taken for it.
    if (pair != BoxPair::matches && !vault_box_pair_matches(record))
        return {VAULT_E_BOX_PAIR, {ReplaceStep::done, 0}};
    VaultFolder folder(folder_path);
    if (const int locked = folder.lock(); locked != 0)
        return {VAULT_E_CREATE, {ReplaceStep::create, locked}};
    VaultKeys keys(key, nonce, legacy_key);
    return folder.store(record, keys, BoxPair::matches);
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
    if (block->ownership != VAULT_OK)
        block->status = block->ownership;
    block->ownership = VAULT_OK;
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
        return fail_load(block, VAULT_E_KEY, 0);
    block->changed = 0;

    const LoadOutcome outcome = vault_load_from(vault_folder, record_bytes(block), key_of(block), nonce_of(block));
    if (!outcome.usable)
        return fail_load(block, outcome.status, outcome.error);
    block->status = outcome.status;
    block->ownership = ownership_status(outcome.owner);
    if (outcome.fresh)
        vault_generate(block);
    box_pair_tag(block, block->pair_tag);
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
    SecretBuffer<sizeof block->pair_tag> tag;
    box_pair_tag(block, tag.span());
    const BoxPair pair =
        sodium_memcmp(tag.data(), block->pair_tag, tag.size()) == 0 ? BoxPair::matches : BoxPair::unchecked;
    const StoreOutcome outcome = vault_store_to(vault_folder, record_bytes(block), key_of(block), nonce_of(block),
                                                legacy_vault_key_derive, pair);
    if (outcome.status != VAULT_OK) {
        block->status = outcome.status;
        block->cause = outcome.replace.error;
        return 0;
    }
    // What is on disk now is this record: a later store writes only a
    // later change, and never undoes another context's write with a copy
    // of what this one wrote already.
    block->changed = 0;
    const std::uint8_t owner = ownership_status({outcome.replace.owner_failed, outcome.replace.mode_failed});
    if (owner != VAULT_OK)
        block->status = owner;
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
