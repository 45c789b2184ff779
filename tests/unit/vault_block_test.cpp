// SPDX-License-Identifier: ISC
// The vault_block's sessions, store rules, setters and fresh records, called
// directly inside the simulated device.
#include "fault.h"
#include "vault/folder.h"
#include "vault/vault.h"

#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace tarvpki;
const std::string vault_file = std::string(vault_folder) + "/" + vault_name;
const char *const vault_path = vault_file.c_str();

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

TEST(VaultBlock, SessionsClearStatusAndTheLoadGivesItsVaultToRoot)
{
    {
        Block writer = loaded_block();
        ASSERT_EQ(vault_store(writer.get()), 1);
        vault_end(writer.get());
    }
    // The load gives the very file it loaded and trusted to root, under the
    // lock and through the descriptor it read.
    ASSERT_EQ(chmod(vault_path, 0644), 0);
    Block block = loaded_block();
    struct stat st {};
    ASSERT_EQ(stat(vault_path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    block->status = VAULT_E_DECRYPT;
    EXPECT_EQ(vault_begin(block.get()), 1) << "already open";
    EXPECT_EQ(block->status, VAULT_OK);
    EXPECT_EQ(block->session_open, 1);
    EXPECT_EQ(vault_end(block.get()), 1);
    EXPECT_EQ(block->session_open, 0);

    // Closing a closed session makes no file call and keeps status.
    block->status = VAULT_E_READ;
    fault::clear_calls();
    EXPECT_EQ(vault_end(block.get()), 1);
    EXPECT_EQ(fault::calls_of("chown") + fault::calls_of("chmod"), 0u);
    EXPECT_EQ(block->status, VAULT_E_READ);

    // A Vault that is root's with mode 0400 already costs no call at all.
    fault::clear_calls();
    Block again = loaded_block();
    EXPECT_EQ(fault::calls_of("chown") + fault::calls_of("chmod"), 0u);
    EXPECT_EQ(vault_end(again.get()), 1);
    EXPECT_EQ(again->status, VAULT_OK);
}

// The load's change of mode shows in status when the session ends.
TEST(VaultBlock, AModeThatCannotBeSetShowsOnlyInStatus)
{
    {
        Block writer = loaded_block();
        ASSERT_EQ(vault_store(writer.get()), 1);
        vault_end(writer.get());
    }
    ASSERT_EQ(chmod(vault_path, 0644), 0);
    fault::clear_calls();
    fault::fail_call("chmod", 1, EPERM);
    Block block = loaded_block();
    EXPECT_EQ(fault::calls_of("chmod"), 1u);
    EXPECT_EQ(vault_end(block.get()), 1);
    EXPECT_EQ(block->status, VAULT_E_CHMOD);
    fault::clear_calls();
    struct stat st {};
    ASSERT_EQ(stat(vault_path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A session that neither loaded nor wrote the file leaves it alone.
    vault_begin(block.get());
    EXPECT_EQ(vault_end(block.get()), 1);
    EXPECT_EQ(fault::calls_of("chown") + fault::calls_of("chmod"), 0u);
    ASSERT_EQ(stat(vault_path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A store makes its new file 0400 before the rename, whatever the umask
    // took from the creation mode, and says so in status the same way.
    Block writer = loaded_block();
    vault_set_uuid(writer.get(), std::array<unsigned char, 16>{1}.data());
    const mode_t umask_was = umask(0777);
    fault::clear_calls();
    fault::fail_call("chmod", 1, EPERM);
    EXPECT_EQ(vault_store(writer.get()), 1);
    umask(umask_was);
    EXPECT_EQ(writer->status, VAULT_E_CHMOD);
    fault::clear_calls();
    vault_end(writer.get());

    // A missing file is passed over.
    ASSERT_EQ(unlink(vault_path), 0);
    Block fresh = loaded_block();
    ASSERT_EQ(vault_store(fresh.get()), 1);
    ASSERT_EQ(unlink(vault_path), 0);
    EXPECT_EQ(vault_end(fresh.get()), 1);
    EXPECT_EQ(fresh->status, VAULT_OK);
}

// An owner other than root is given back to root; only where the device has
// another user to give a file to (a user namespace may map root alone).
TEST(VaultBlock, AnOwnerThatCannotBeSetShowsOnlyInStatusAndTheModeIsStillTried)
{
    {
        Block writer = loaded_block();
        ASSERT_EQ(vault_store(writer.get()), 1);
        vault_end(writer.get());
    }
    constexpr uid_t nobody = 65534;
    if (chown(vault_path, nobody, nobody) != 0)
        GTEST_SKIP() << "this device maps no user but root, so no file can be given to another owner: "
                     << std::strerror(errno);
    for (const bool mode_fails_too : {false, true}) {
        SCOPED_TRACE(mode_fails_too ? "owner and mode fail" : "owner fails");
        ASSERT_EQ(chown(vault_path, nobody, nobody), 0);
        ASSERT_EQ(chmod(vault_path, 0644), 0);
        fault::clear_calls();
        fault::fail_call("chown", 1, EPERM);
        if (mode_fails_too)
            fault::fail_call("chmod", 1, EPERM);
        Block block = loaded_block();
        EXPECT_EQ(fault::calls_of("chmod"), 1u) << "the mode is tried whatever chown gave";
        EXPECT_EQ(vault_end(block.get()), 1);
        EXPECT_EQ(block->status, mode_fails_too ? VAULT_E_CHMOD : VAULT_E_CHOWN);
        fault::clear_calls();
    }
    Block block = loaded_block();
    struct stat st {};
    ASSERT_EQ(stat(vault_path, &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
}

}  // namespace
