// SPDX-License-Identifier: ISC
// The store's file steps against a temporary folder, in-process, with keys
// the test chooses: what a store may replace and what a set-aside may move,
// whatever lies at the two names. No device identifier is read.
#include "harness.h"
#include "vault/vault.h"

#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tarvpki;
namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

constexpr std::array<unsigned char, vault_nonce_size> nonce = {7, 7, 7};
constexpr std::array<unsigned char, vault_key_size> current_key = {1, 2, 3};
constexpr std::array<unsigned char, vault_key_size> legacy_key = {9, 8, 7};

int derive_legacy(std::span<unsigned char, vault_key_size> out)
{
    std::copy(legacy_key.begin(), legacy_key.end(), out.begin());
    return 1;
}

int legacy_unavailable(std::span<unsigned char, vault_key_size>) { return 0; }

// A record of a new identity: random bytes with a matching box key pair.
Bytes new_identity()
{
    Bytes record(vault_record_size);
    randombytes_buf(record.data(), record.size());
    crypto_box_keypair(record.data() + offsetof(vault_record, box_pk), record.data() + offsetof(vault_record, box_sk));
    return record;
}

Bytes sealed(const Bytes &record, const std::array<unsigned char, vault_key_size> &key)
{
    Bytes file(vault_file_size);
    crypto_secretbox_easy(file.data(), record.data(), record.size(), nonce.data(), key.data());
    return file;
}

void write(const std::string &path, const Bytes &bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

std::optional<Bytes> read(const std::string &path)
{
    if (!fs::is_regular_file(path))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

StoreOutcome store(const harness::TemporaryFolder &folder, const Bytes &record, KeyDerivation legacy = derive_legacy)
{
    return vault_store_to(folder.path().c_str(), std::span<const unsigned char, vault_record_size>(record.data(), vault_record_size),
                          current_key, nonce, legacy);
}

struct Planted {
    const char *name;
    std::function<bool(const std::string &path, const Bytes &ours)> plant;
    std::uint8_t status;  // of a store of `ours` over it
};

TEST(StoreFolder, StoreReplacesOnlyNothingOrItsOwnIdentity)
{
    const auto file = [](std::function<Bytes(const Bytes &)> make) {
        return [make](const std::string &path, const Bytes &ours) {
            write(path, make(ours));
            return true;
        };
    };
    const std::vector<Planted> cases = {
        {"nothing", [](const std::string &, const Bytes &) { return true; }, VAULT_OK},
        {"its own identity", file([](const Bytes &ours) { return sealed(ours, current_key); }), VAULT_OK},
        {"its own identity under the legacy key", file([](const Bytes &ours) { return sealed(ours, legacy_key); }),
         VAULT_OK},
        {"its own key pair with another enrollment", file([](const Bytes &ours) {
             Bytes other = ours;
             other[offsetof(vault_record, uuid)] ^= 1;
             return sealed(other, current_key);
         }),
         VAULT_OK},
        {"another identity", file([](const Bytes &) { return sealed(new_identity(), current_key); }),
         VAULT_E_CONFLICT},
        {"another identity under the legacy key", file([](const Bytes &) { return sealed(new_identity(), legacy_key); }),
         VAULT_E_CONFLICT},
        {"its own box_pk with another box_sk", file([](const Bytes &ours) {
             Bytes other = ours;
             other[offsetof(vault_record, box_sk) + 1] ^= 1;  // a bit the scalar's clamping keeps
             return sealed(other, current_key);
         }),
         VAULT_E_CONFLICT},
        {"512 bytes under no key", file([](const Bytes &) { return Bytes(vault_file_size, 0x5a); }), VAULT_E_CONFLICT},
        {"511 bytes", file([](const Bytes &ours) {
             Bytes cut = sealed(ours, current_key);
             cut.pop_back();
             return cut;
         }),
         VAULT_E_CONFLICT},
        {"an empty file", file([](const Bytes &) { return Bytes{}; }), VAULT_E_CONFLICT},
        {"a directory", [](const std::string &path, const Bytes &) { return fs::create_directory(path); },
         VAULT_E_CONFLICT},
        {"a FIFO", [](const std::string &path, const Bytes &) { return mkfifo(path.c_str(), 0600) == 0; },
         VAULT_E_CONFLICT},
        // Its target may be a Vault on a file system not mounted yet.
        {"a link to nothing", [](const std::string &path, const Bytes &) { return symlink("nowhere", path.c_str()) == 0; },
         VAULT_E_CONFLICT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const harness::TemporaryFolder folder("store");
        const Bytes ours = new_identity();
        const std::string vault = folder.path(vault_name);
        ASSERT_TRUE(c.plant(vault, ours));
        const auto before = read(vault);
        const fs::file_type kind_before = fs::symlink_status(vault).type();
        const StoreOutcome outcome = store(folder, ours);
        EXPECT_EQ(outcome.status, c.status);
        if (c.status == VAULT_OK) {
            EXPECT_EQ(read(vault), sealed(ours, current_key));
        } else {
            EXPECT_EQ(read(vault), before) << "left where and as it was";
            EXPECT_EQ(fs::symlink_status(vault).type(), kind_before);
        }
    }
}

// The legacy key is derived only when the current one does not open the
// file; when it cannot be derived, a legacy Vault is no known identity.
TEST(StoreFolder, LegacyVaultWhoseKeyCannotBeDerivedIsNotReplaced)
{
    const harness::TemporaryFolder folder("store");
    const Bytes ours = new_identity();
    write(folder.path(vault_name), sealed(ours, legacy_key));
    EXPECT_EQ(store(folder, ours, legacy_unavailable).status, VAULT_E_CONFLICT);
    write(folder.path(vault_name), sealed(ours, current_key));
    EXPECT_EQ(store(folder, ours, legacy_unavailable).status, VAULT_OK);
}

TEST(StoreFolder, RecordWithAMismatchedBoxPairIsNeverStored)
{
    const harness::TemporaryFolder folder("store");
    Bytes broken = new_identity();
    broken[offsetof(vault_record, box_sk) + 1] ^= 1;  // a bit the scalar's clamping keeps
    EXPECT_EQ(store(folder, broken).status, VAULT_E_BOX_PAIR);
    EXPECT_FALSE(fs::exists(folder.path(vault_name)));
}

// A link to nothing at the Vault name may point into a file system that is
// not mounted yet: no fresh Vault is made in its place.
TEST(StoreFolder, LinkToNothingFailsTheLoadAndStays)
{
    const harness::TemporaryFolder folder("store");
    ASSERT_EQ(symlink("/not-mounted-yet/Sone.9", folder.path(vault_name).c_str()), 0);
    std::array<unsigned char, vault_record_size> record{};
    const LoadOutcome outcome = vault_load_from(folder.path().c_str(), record, current_key, nonce);
    EXPECT_FALSE(outcome.usable);
    EXPECT_EQ(outcome.status, VAULT_E_OPEN);
    EXPECT_TRUE(fs::is_symlink(folder.path(vault_name)));
    EXPECT_FALSE(fs::exists(folder.path(set_aside_name)));
}

// A set-aside never replaces what is set aside already, whatever it is.
TEST(StoreFolder, SetAsideMovesTheUntrustedFileOnlyToAnEmptySetAsideName)
{
    const std::vector<Planted> taken = {
        {"nothing", [](const std::string &, const Bytes &) { return true; }, VAULT_OK},
        {"a Vault", [](const std::string &path, const Bytes &) {
             write(path, sealed(new_identity(), current_key));
             return true;
         },
         VAULT_E_DECRYPT},
        {"an empty directory", [](const std::string &path, const Bytes &) { return fs::create_directory(path); },
         VAULT_E_DECRYPT},
        {"a FIFO", [](const std::string &path, const Bytes &) { return mkfifo(path.c_str(), 0600) == 0; },
         VAULT_E_DECRYPT},
        {"a dangling link", [](const std::string &path, const Bytes &) { return symlink("nowhere", path.c_str()) == 0; },
         VAULT_E_DECRYPT},
    };
    for (const auto &c : taken) {
        SCOPED_TRACE(c.name);
        const harness::TemporaryFolder folder("store");
        const Bytes untrusted = sealed(new_identity(), legacy_key);
        write(folder.path(vault_name), untrusted);
        ASSERT_TRUE(c.plant(folder.path(set_aside_name), {}));
        struct stat aside_before {};
        const bool aside_exists = lstat(folder.path(set_aside_name).c_str(), &aside_before) == 0;

        std::array<unsigned char, vault_record_size> record{};
        const LoadOutcome outcome = vault_load_from(folder.path().c_str(), record, current_key, nonce);
        if (c.status == VAULT_OK) {
            EXPECT_TRUE(outcome.usable && outcome.fresh);
            EXPECT_EQ(outcome.status, VAULT_E_DECRYPT) << "the reason it was set aside";
            EXPECT_EQ(read(folder.path(set_aside_name)), untrusted);
            EXPECT_FALSE(fs::exists(folder.path(vault_name)));
        } else {
            EXPECT_FALSE(outcome.usable);
            EXPECT_EQ(outcome.status, c.status);
            EXPECT_EQ(read(folder.path(vault_name)), untrusted) << "the untrusted file stays";
            struct stat aside_after {};
            ASSERT_EQ(lstat(folder.path(set_aside_name).c_str(), &aside_after), 0);
            EXPECT_TRUE(aside_exists);
            EXPECT_EQ(aside_after.st_ino, aside_before.st_ino) << "what was set aside stays";
        }
        EXPECT_TRUE(std::all_of(record.begin(), record.end(), [](unsigned char b) { return b == 0; }))
            << "no byte of an untrusted file reaches the record";
    }
}

}  // namespace
