// SPDX-License-Identifier: ISC
// The vault_block's sessions, store rules, setters and fresh records, called
// directly inside the simulated device.
#include "fault.h"
#include "vault/vault.h"

#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

using namespace tarvpki;

struct BlockFree {
    void operator()(vault_block *block) const { sodium_free(block); }
};
using Block = std::unique_ptr<vault_block, BlockFree>;

Block new_block()
{
    if (sodium_init() < 0)
        return nullptr;
    auto *block = static_cast<vault_block *>(sodium_malloc(sizeof(vault_block)));
    *block = vault_block{};
    return Block(block);
}

Block loaded_block()
{
    Block block = new_block();
    vault_begin(block.get());
    EXPECT_EQ(vault_load(block.get()), 1);
    return block;
}

bool vault_exists()
{
    struct stat st {};
    return stat(vault_path, &st) == 0;
}

TEST(VaultBlock, NullBlockIsRefusedByEveryOperationWithAResult)
{
    EXPECT_EQ(vault_begin(nullptr), 0);
    EXPECT_EQ(vault_end(nullptr), 0);
    EXPECT_EQ(vault_load(nullptr), 0);
    EXPECT_EQ(vault_store(nullptr), 0);
}

TEST(VaultBlock, FreshRecordHasMatchingKeyPairsAndNoEnrollment)
{
    Block a = loaded_block(), b = loaded_block();
    EXPECT_EQ(a->status, VAULT_OK);
    EXPECT_EQ(a->changed, 1);
    const vault_record &r = a->record;
    EXPECT_EQ(r.version, 1);
    EXPECT_TRUE(sodium_is_zero(r.uuid, sizeof r.uuid));
    unsigned char pk[32];
    crypto_scalarmult_base(pk, r.box_sk);
    EXPECT_EQ(std::memcmp(pk, r.box_pk, 32), 0);
    crypto_sign_ed25519_sk_to_pk(pk, r.sign_sk);
    EXPECT_EQ(std::memcmp(pk, r.sign_sk + 32, 32), 0);
    // Random filler differs between two records.
    EXPECT_NE(std::memcmp(r.device_secret, b->record.device_secret, 64), 0);
    EXPECT_NE(std::memcmp(r.reserved_tail, b->record.reserved_tail, 208), 0);
    EXPECT_NE(std::memcmp(r.peer_box_pk, b->record.peer_box_pk, 32), 0);

    unsigned char *box_sk, *box_pk, *peer_box_pk, *sign_sk, *sign_pk, *peer_sign_pk, *secret;
    vault_box_keys(a.get(), &box_sk, &box_pk, &peer_box_pk);
    vault_sign_keys(a.get(), &sign_sk, &sign_pk, &peer_sign_pk);
    vault_device_secret(a.get(), &secret);
    auto *base = reinterpret_cast<unsigned char *>(&a->record);
    EXPECT_EQ(box_pk - base, 16);
    EXPECT_EQ(box_sk - base, 48);
    EXPECT_EQ(sign_sk - base, 80);
    EXPECT_EQ(sign_pk - base, 112);
    EXPECT_EQ(secret - base, 144);
    EXPECT_EQ(peer_box_pk - base, 224);
    EXPECT_EQ(peer_sign_pk - base, 256);
}

TEST(VaultBlock, SettersMarkChangedOnlyForADifferentValue)
{
    Block block = loaded_block();
    ASSERT_EQ(vault_store(block.get()), 1);  // now on disk
    ASSERT_EQ(vault_end(block.get()), 1);

    Block loaded = loaded_block();
    EXPECT_EQ(loaded->changed, 0);
    unsigned char same_uuid[16], same_key[32];
    std::memcpy(same_uuid, loaded->record.uuid, 16);
    std::memcpy(same_key, loaded->record.peer_box_pk, 32);
    vault_set_uuid(loaded.get(), same_uuid);
    vault_set_peer_box_pk(loaded.get(), same_key);
    EXPECT_EQ(loaded->changed, 0) << "the stored value given again changes nothing";

    unsigned char other[32];
    std::memcpy(other, loaded->record.peer_sign_pk, 32);
    other[31] ^= 1;
    vault_set_peer_sign_pk(loaded.get(), other);
    EXPECT_EQ(loaded->changed, 1);
    EXPECT_EQ(std::memcmp(loaded->record.peer_sign_pk, other, 32), 0);
    vault_set_peer_sign_pk(loaded.get(), same_key);
    EXPECT_EQ(loaded->changed, 1) << "once changed, always changed";
    EXPECT_EQ(std::memcmp(loaded->record.peer_sign_pk, same_key, 32), 0) << "the value is copied in every case";
}

TEST(VaultBlock, StoreWritesOnlyAChangedRecordInsideASession)
{
    Block block = loaded_block();
    block->status = VAULT_E_SIZE;
    vault_end(block.get());
    // Outside a session a changed record is not written, and status stays.
    {
        fault::Watch opens("open");
        EXPECT_EQ(vault_store(block.get()), 0);
        EXPECT_EQ(opens.calls(), 0u);
    }
    EXPECT_EQ(block->status, VAULT_E_SIZE);
    EXPECT_FALSE(vault_exists());

    // An unchanged record is never written, in a session or not.
    block->changed = 0;
    for (bool session : {false, true}) {
        if (session)
            vault_begin(block.get());
        fault::Watch opens("open");
        EXPECT_EQ(vault_store(block.get()), 1);
        EXPECT_EQ(opens.calls(), 0u);
    }
    EXPECT_FALSE(vault_exists());
}

TEST(VaultBlock, BlockWhoseLoadFailedIsNeverWritten)
{
    Block block = new_block();
    vault_begin(block.get());
    {
        fault::Watch opens("open", 1, EIO);  // the SDK's serial number
        EXPECT_EQ(vault_load(block.get()), 0);
    }
    EXPECT_EQ(block->status, VAULT_E_KEY);
    unsigned char uuid[16];
    std::memset(uuid, 7, sizeof uuid);
    vault_set_uuid(block.get(), uuid);
    EXPECT_EQ(block->changed, 1);
    EXPECT_EQ(vault_store(block.get()), 1) << "nothing to write";
    EXPECT_FALSE(vault_exists());
}

TEST(VaultBlock, SessionsClearStatusAndApplyOwnerAndMode)
{
    {
        Block writer = loaded_block();
        ASSERT_EQ(vault_store(writer.get()), 1);
        vault_end(writer.get());
    }
    // A session that loaded the Vault gives it to root at its end.
    Block block = loaded_block();
    ASSERT_EQ(chmod(vault_path, 0644), 0);
    block->status = VAULT_E_DECRYPT;
    EXPECT_EQ(vault_begin(block.get()), 1) << "already open";
    EXPECT_EQ(block->status, VAULT_OK);
    EXPECT_EQ(block->session_open, 1);
    EXPECT_EQ(vault_end(block.get()), 1);
    EXPECT_EQ(block->session_open, 0);
    struct stat st {};
    ASSERT_EQ(stat(vault_path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);

    // Closing a closed session makes no file call and keeps status.
    block->status = VAULT_E_READ;
    {
        fault::Watch chowns("chown"), chmods("chmod");
        EXPECT_EQ(vault_end(block.get()), 1);
        EXPECT_EQ(chowns.calls() + chmods.calls(), 0u);
    }
    EXPECT_EQ(block->status, VAULT_E_READ);
}

TEST(VaultBlock, OwnerAndModeFailuresShowOnlyInStatus)
{
    struct Case {
        bool chown_fails, chmod_fails;
        std::uint8_t status;
    };
    {
        Block writer = loaded_block();
        ASSERT_EQ(vault_store(writer.get()), 1);
        vault_end(writer.get());
    }
    // A session that loads the trusted Vault gives it to root at its end.
    for (const Case c : {Case{true, false, VAULT_E_CHOWN}, Case{false, true, VAULT_E_CHMOD},
                         Case{true, true, VAULT_E_CHMOD}}) {
        Block block = loaded_block();
        const fault::Watch chowns("chown", 1, c.chown_fails ? EPERM : 0), chmods("chmod", 1, c.chmod_fails ? EPERM : 0);
        EXPECT_EQ(vault_end(block.get()), 1);
        EXPECT_EQ(block->status, c.status);
        EXPECT_EQ(chmods.calls(), 1u) << "the mode is tried whatever chown gave";
    }
    // A session that neither loaded nor wrote the file leaves it alone.
    Block block = loaded_block();
    vault_end(block.get());
    ASSERT_EQ(chmod(vault_path, 0644), 0);
    vault_begin(block.get());
    {
        const fault::Watch chowns("chown"), chmods("chmod");
        EXPECT_EQ(vault_end(block.get()), 1);
        EXPECT_EQ(chowns.calls() + chmods.calls(), 0u);
    }
    struct stat st {};
    ASSERT_EQ(stat(vault_path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // A store gives its new file to root before the rename, and says so
    // in status the same way.
    for (const Case c : {Case{true, false, VAULT_E_CHOWN}, Case{false, true, VAULT_E_CHMOD}}) {
        Block writer = loaded_block();
        vault_set_uuid(writer.get(), std::array<unsigned char, 16>{static_cast<unsigned char>(c.status)}.data());
        {
            const fault::Watch chowns("chown", 1, c.chown_fails ? EPERM : 0),
                chmods("chmod", 1, c.chmod_fails ? EPERM : 0);
            EXPECT_EQ(vault_store(writer.get()), 1);
            EXPECT_EQ(writer->status, c.status);
        }
        vault_end(writer.get());
    }
    // A missing file is passed over.
    ASSERT_EQ(unlink(vault_path), 0);
    Block fresh = loaded_block();
    ASSERT_EQ(vault_store(fresh.get()), 1);
    ASSERT_EQ(unlink(vault_path), 0);
    EXPECT_EQ(vault_end(fresh.get()), 1);
    EXPECT_EQ(fresh->status, VAULT_OK);
}

}  // namespace
