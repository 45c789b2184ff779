// SPDX-License-Identifier: ISC
// The migration under a lock the caller holds, in-process against a
// temporary folder with keys of the test's own: only a trusted legacy Vault
// is rewritten, with its record whole, and only under the lock; a failed
// store leaves the legacy file as it was.
#include "locked_migration.h"

#include "folder_scene.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

namespace {

using namespace folder_scene;
using tarvpki_tools::LockedMigration;

TEST(LockedMigration, RewritesOnlyATrustedLegacyVaultUnderTheLock)
{
    struct Case {
        const char *name;
        Files before;
        std::vector<Fault> faults;
        LockedMigration::Outcome outcome;
        std::uint8_t status;
        std::optional<Files> after;  // nullopt: as before
        bool locked = true;
    };
    const std::vector<Case> cases = {
        {"a legacy Vault", {{"Sone.9", "E@legacy"}}, {}, LockedMigration::migrated, 0, Files{{"Sone.9", "E@current"}}},
        {"a current Vault", {{"Sone.9", "E@current"}}, {}, LockedMigration::current, 0, {}},
        {"no Vault", {}, {}, LockedMigration::absent, 0, {}},
        {"another device's Vault", {{"Sone.9", "X@other"}}, {}, LockedMigration::not_trusted, VAULT_E_DECRYPT, {}},
        {"a legacy Vault whose key pair does not match", {{"Sone.9", "M@legacy"}}, {}, LockedMigration::not_trusted,
         VAULT_E_BOX_PAIR, {}},
        {"a FIFO", {{"Sone.9", "fifo"}}, {}, LockedMigration::not_trusted, VAULT_E_NOT_REGULAR, {}},
        {"a failed read", {{"Sone.9", "E@legacy"}}, {{"read", 1, EIO}}, LockedMigration::not_trusted, VAULT_E_READ, {}},
        {"a failed write", {{"Sone.9", "E@legacy"}}, {{"write", 1, EIO}}, LockedMigration::failed, VAULT_E_WRITE, {}},
        {"a failed rename", {{"Sone.9", "E@legacy"}}, {{"rename", 1, EIO}}, LockedMigration::failed, VAULT_E_CREATE,
         {}},
        {"without the lock", {{"Sone.9", "E@legacy"}}, {}, LockedMigration::failed, VAULT_E_CREATE, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(c.before);
        const Files before = scene.view();
        auto folder = scene.folder();
        if (c.locked) {
            ASSERT_EQ(folder.lock(), 0);
        }
        Keys keys;
        const LockedMigration outcome = with_faults(c.faults, [&] { return tarvpki_tools::migrate_locked(folder, keys.keys); });
        EXPECT_EQ(outcome.outcome, c.outcome);
        EXPECT_EQ(outcome.status, c.status);
        if (!c.locked) {
            EXPECT_EQ(outcome.error, ENOLCK);
        }
        EXPECT_EQ(scene.view(), c.after.value_or(before));
        if (outcome.outcome == LockedMigration::migrated) {
            // The very record, byte for byte, now under the current key.
            const auto file = harness::read_file(scene.path("Sone.9"));
            EXPECT_EQ(oracle::open(*file, bytes_of(current_key), bytes_of(nonce)), scene.record('E'));
        }
    }
}

}  // namespace
