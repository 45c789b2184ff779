#include "vault/vault.h"

#include "support/support.h"

#include <cerrno>
#include <cstring>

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

// Moves an untrusted file out of the way and replaces it in memory by a fresh
// record; the caller still holds the descriptor and closes it.
int set_aside(vault_block *block, std::uint8_t reason)
{
    block->status = reason;
    ::rename(vault_path, set_aside_path);
    vault_generate(block);
    return 1;
}

int fail_load(vault_block *block, std::uint8_t reason)
{
    block->status = reason;
    block->load_failure = reason;
    return 0;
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
    if (!vault_key_derive(std::span<unsigned char, vault_key_size>(block->key)))
        return fail_load(block, VAULT_E_KEY);
    if (!vault_nonce_derive(block->nonce, sizeof block->nonce))
        return fail_load(block, VAULT_E_NONCE);
    block->changed = 0;

    UniqueFd file(sys_open(vault_path, O_RDONLY));
    if (!file) {
        if (errno != ENOENT)
            return fail_load(block, VAULT_E_OPEN);
        vault_generate(block);
        block->status = VAULT_OK;
        block->loaded = 1;
        return 1;
    }
    struct stat st {};
    if (sys_fstat(file.get(), &st) != 0)
        return fail_load(block, VAULT_E_STAT);

    block->loaded = 1;
    if (!S_ISREG(st.st_mode))
        return set_aside(block, VAULT_E_NOT_REGULAR);
    if (static_cast<std::uint64_t>(st.st_size) != vault_file_size)
        return set_aside(block, VAULT_E_SIZE);

    SecretBuffer<vault_file_size> sealed;
    const ssize_t got = sys_read(file.get(), sealed.span());
    if (got < 0 || static_cast<std::size_t>(got) != vault_file_size)
        return set_aside(block, VAULT_E_READ);

    SecretBuffer<vault_record_size> opened;
    if (!vault_open(opened.span(), sealed.span(), nonce_of(block), key_of(block)))
        return set_aside(block, VAULT_E_DECRYPT);

    const auto &candidate = *reinterpret_cast<const vault_record *>(opened.data());
    SecretBuffer<crypto_box_PUBLICKEYBYTES> derived_pk;
    crypto_scalarmult_base(derived_pk.data(), candidate.box_sk);
    if (sodium_memcmp(derived_pk.data(), candidate.box_pk, derived_pk.size()) != 0)
        return set_aside(block, VAULT_E_BOX_PAIR);

    std::memcpy(&block->record, opened.data(), vault_record_size);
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

    SecretBuffer<vault_file_size> sealed;
    vault_seal(sealed.span(), record_bytes(block), nonce_of(block), key_of(block));
    const ReplaceOutcome outcome = replace_file(vault_folder, vault_path, sealed.span(), vault_mode);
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
