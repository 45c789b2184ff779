// SPDX-License-Identifier: ISC
// The store's file steps and the Vault-folder module against a temporary
// folder, in-process, with keys the test chooses: what a store may replace
// and what a set-aside may move, whatever lies at the two names; the lock's
// rules, the trust test, the moves and what they never do, copies out of
// the way, and owner and mode through the descriptor the examination
// opened. No device identifier is read.
#include "harness.h"
#include "vault/folder.h"
#include "vault/vault.h"

#include "fault.h"

#include <gtest/gtest.h>

#include <sodium.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tarvpki;
namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

constexpr std::array<unsigned char, vault_nonce_size> nonce = {7, 7, 7};
constexpr std::array<unsigned char, vault_key_size> current_key = {1, 2, 3};
constexpr std::array<unsigned char, vault_key_size> legacy_key = {9, 8, 7};

int legacy_derivations = 0;
int derive_legacy(std::span<unsigned char, vault_key_size> out)
{
    ++legacy_derivations;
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

void write(const std::string &path, const Bytes &bytes, mode_t mode = 0400)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    ::chmod(path.c_str(), mode);
}

std::span<const unsigned char, vault_record_size> as_record(const Bytes &record)
{
    return std::span<const unsigned char, vault_record_size>(record.data(), vault_record_size);
}

struct Keys {
    VaultKeys keys{current_key, nonce, derive_legacy};
};

std::optional<Bytes> read(const std::string &path)
{
    if (!fs::is_regular_file(fs::symlink_status(path)))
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

TEST(VaultFolder, TrustTestReadsOnceAndDerivesTheLegacyKeyOnlyWhenNeededAndOnce)
{
    const harness::TemporaryFolder dir("store");
    VaultFolder folder(dir.path().c_str());
    const Bytes mine = new_identity();
    Bytes broken = new_identity();
    broken[offsetof(vault_record, box_sk) + 1] ^= 1;
    struct Case {
        const char *name;
        Bytes file;
        std::uint8_t status;
        Sealing sealing;
        int legacy_derived;
    };
    const std::vector<Case> cases = {
        {"current", sealed(mine, current_key), VAULT_OK, Sealing::current, 0},
        {"legacy", sealed(mine, legacy_key), VAULT_OK, Sealing::legacy, 1},
        {"under no key", Bytes(vault_file_size, 0x5a), VAULT_E_DECRYPT, Sealing::current, 1},
        {"a mismatched pair", sealed(broken, current_key), VAULT_E_BOX_PAIR, Sealing::current, 0},
        {"511 bytes", Bytes(vault_file_size - 1, 1), VAULT_E_SIZE, Sealing::current, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write(dir.path(vault_name), c.file);
        Keys keys;
        legacy_derivations = 0;
        std::array<unsigned char, vault_record_size> record{};
        const Trust trust = vault_trust_any(folder.examine(), record, keys.keys, TryLegacy::yes);
        EXPECT_EQ(trust.status, c.status);
        if (c.status == VAULT_OK) {
            EXPECT_EQ(trust.sealing, c.sealing);
            EXPECT_EQ(Bytes(record.begin(), record.end()), mine);
        } else {
            EXPECT_EQ(record, (std::array<unsigned char, vault_record_size>{})) << "nothing of it is written";
        }
        EXPECT_EQ(legacy_derivations, c.legacy_derived);
        // A second file of the same look derives it no more.
        vault_trust_any(folder.examine(), record, keys.keys, TryLegacy::yes);
        EXPECT_EQ(legacy_derivations, c.legacy_derived);
    }
    // Without the legacy key a legacy Vault is no trusted one.
    write(dir.path(vault_name), sealed(mine, legacy_key));
    Keys keys;
    std::array<unsigned char, vault_record_size> record{};
    EXPECT_EQ(vault_trust_any(folder.examine(), record, keys.keys, TryLegacy::no).status, VAULT_E_DECRYPT);
}

// A link is followed to a regular file only; anything else at the name is
// judged by its look and never opened, and a link to nothing is no missing
// Vault.
TEST(VaultFolder, ExaminationOpensOnlyARegularFile)
{
    const harness::TemporaryFolder dir("store");
    const VaultFolder folder(dir.path().c_str());
    const Bytes file = sealed(new_identity(), current_key);
    write(dir.path("target"), file);
    ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
    struct Case {
        const char *name;
        std::function<void()> plant;
        VaultFile kind;
        bool through_link;
    };
    const std::vector<Case> cases = {
        {"nothing", [] {}, VaultFile::missing, false},
        {"a file", [&] { write(dir.path(vault_name), file); }, VaultFile::regular, false},
        {"a link to a file", [&] { ASSERT_EQ(::symlink("target", dir.path(vault_name).c_str()), 0); }, VaultFile::regular, true},
        {"a link to nothing", [&] { ASSERT_EQ(::symlink("nowhere", dir.path(vault_name).c_str()), 0); }, VaultFile::open_failed, true},
        {"a link to a FIFO", [&] { ASSERT_EQ(::symlink("fifo", dir.path(vault_name).c_str()), 0); }, VaultFile::not_regular, true},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(dir.path(vault_name).c_str(), 0600), 0); }, VaultFile::not_regular, false},
        {"a folder", [&] { fs::create_directory(dir.path(vault_name)); }, VaultFile::not_regular, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path(vault_name));
        c.plant();
        const ExaminedVault vault = folder.examine();
        EXPECT_EQ(vault.kind, c.kind);
        EXPECT_EQ(vault.through_link, c.through_link);
        EXPECT_EQ(static_cast<bool>(vault.file), c.kind == VaultFile::regular) << "only a regular file is opened";
    }
}

// Every move needs the lock, moves only the file its look saw, and lands on
// no file.
TEST(VaultFolder, MovesNeedTheLockMoveOnlyWhatWasSeenAndReplaceNothing)
{
    const harness::TemporaryFolder dir("store");
    VaultFolder folder(dir.path().c_str());
    write(dir.path(vault_name), {1});
    write(dir.path(set_aside_name), {2});
    const Node vault = folder.look(vault_name), aside = folder.look(set_aside_name);
    EXPECT_EQ(folder.move(vault_name, vault, replaced_name), ENOLCK);
    EXPECT_EQ(folder.exchange(vault_name, vault, set_aside_name, aside), ENOLCK);
    ASSERT_EQ(folder.lock(), 0);

    EXPECT_EQ(folder.move(vault_name, vault, set_aside_name), EEXIST) << "never onto a file";
    EXPECT_EQ(read(dir.path(set_aside_name)), Bytes{2});
    EXPECT_EQ(folder.move(vault_name, aside, replaced_name), ESTALE) << "not the file the look saw";
    EXPECT_EQ(folder.move(replaced_name, folder.look(replaced_name), vault_name), ESTALE) << "nothing to move";
    EXPECT_FALSE(fs::exists(dir.path(replaced_name)));

    EXPECT_EQ(folder.exchange(vault_name, vault, set_aside_name, aside), 0);
    EXPECT_EQ(read(dir.path(vault_name)), Bytes{2});
    EXPECT_EQ(read(dir.path(set_aside_name)), Bytes{1});
    EXPECT_EQ(folder.exchange(vault_name, vault, set_aside_name, aside), ESTALE) << "the names hold the other files now";
    EXPECT_EQ(folder.move(set_aside_name, folder.look(set_aside_name), replaced_name), 0);
    EXPECT_EQ(read(dir.path(replaced_name)), Bytes{1});
    EXPECT_EQ(folder.sync(), 0);
}

// A file in the way goes to a copy's name of its own: the name, a dot, the
// UTC time, and -2, -3, ... for more in the same second; the listing names
// copies of the Vault's names only.
TEST(VaultFolder, AFileInTheWayMovesToAFreeCopyNameAndIsListed)
{
    const harness::TemporaryFolder dir("store");
    VaultFolder folder(dir.path().c_str());
    ASSERT_EQ(folder.lock(), 0);
    std::vector<std::string> made;
    for (int i = 0; i < 3; ++i) {
        write(dir.path(set_aside_name), {static_cast<unsigned char>(i)});
        FolderName copy{};
        ASSERT_EQ(folder.move_to_copy(set_aside_name, folder.look(set_aside_name), copy), 0);
        made.emplace_back(copy.data());
        EXPECT_EQ(read(dir.path(made.back().c_str())), Bytes{static_cast<unsigned char>(i)});
    }
    write(dir.path(replaced_name), {9});
    FolderName copy{};
    ASSERT_EQ(folder.move_to_copy(replaced_name, folder.look(replaced_name), copy), 0);
    made.emplace_back(copy.data());
    EXPECT_FALSE(fs::exists(dir.path(set_aside_name)));

    const std::regex form(R"((Sone\.8|Sone\.9\.replaced)\.\d{8}T\d{6}Z(-[2-9]|-[1-9][0-9])?)");
    for (const auto &name : made)
        EXPECT_TRUE(std::regex_match(name, form)) << name;
    // Within one second the second and third copies take -2 and -3 (or a
    // new second began; either way every name is its own).
    EXPECT_NE(made[0], made[1]);
    EXPECT_NE(made[1], made[2]);

    for (const char *other : {"Sone.8.note", "Sone.8.20261226T1030Z", "Sone.8.20261226T103000Z-1", "Sone.7.20261226T103000Z",
                              ".Sone.9.tmp-000000000000"})
        write(dir.path(other), {7});
    std::vector<std::string> listed;
    folder.for_each_copy([](void *to, const char *name) { static_cast<std::vector<std::string> *>(to)->emplace_back(name); },
                         &listed);
    std::sort(listed.begin(), listed.end());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(listed, made);
}

// Owner and mode through the examined descriptor: only a regular file of
// one link, never through a link, and nothing where all is right already.
TEST(VaultFolder, GivesOnlyTheExaminedSingleLinkFileToRootAndOnlyWhatDiffers)
{
    const harness::TemporaryFolder dir("store");
    const VaultFolder folder(dir.path().c_str());
    const Bytes file = sealed(new_identity(), current_key);
    struct Case {
        const char *name;
        std::function<void()> plant;
        mode_t mode_after;
    };
    const std::vector<Case> cases = {
        {"a file of mode 0644", [&] { write(dir.path(vault_name), file, 0644); }, 0400},
        {"a file with a second link",
         [&] {
             write(dir.path(vault_name), file, 0644);
             ASSERT_EQ(::link(dir.path(vault_name).c_str(), dir.path("second").c_str()), 0);
         },
         0644},
        {"a link to a file of mode 0644",
         [&] {
             write(dir.path("target"), file, 0644);
             ASSERT_EQ(::symlink("target", dir.path(vault_name).c_str()), 0);
         },
         0644},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *name : {vault_name, "second", "target"})
            fs::remove(dir.path(name));
        c.plant();
        const OwnershipOutcome outcome = folder.give_to_root(folder.examine());
        EXPECT_FALSE(outcome.chown_failed || outcome.chmod_failed);
        struct stat st {};
        ASSERT_EQ(::stat(dir.path(vault_name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode_after);
    }
    // All right already: no call.
    write(dir.path(vault_name), file, 0400);
    fault::clear_calls();
    folder.give_to_root(folder.examine());
    EXPECT_EQ(fault::calls_of("chown") + fault::calls_of("chmod"), 0u);
}

// The same identity is the same X25519 key as X25519 uses it: a record whose
// box_sk differs only in the bits clamping sets or clears replaces the file
// of the original, which a record of another pair never does.
TEST(VaultFolder, StoreCountsTheClampedBitsOfBoxSkAsNoOtherIdentity)
{
    const harness::TemporaryFolder dir("store");
    VaultFolder folder(dir.path().c_str());
    ASSERT_EQ(folder.lock(), 0);
    const Bytes original = new_identity();
    write(dir.path(vault_name), sealed(original, current_key));
    Bytes clamped_bits = original;
    clamped_bits[offsetof(vault_record, box_sk)] ^= 7;        // the low three bits
    clamped_bits[offsetof(vault_record, box_sk) + 31] ^= 0x80;  // the top bit
    Keys keys;
    EXPECT_EQ(folder.store(as_record(clamped_bits), keys.keys).status, VAULT_OK);
    EXPECT_EQ(read(dir.path(vault_name)), sealed(clamped_bits, current_key));
    EXPECT_EQ(folder.store(as_record(new_identity()), keys.keys).status, VAULT_E_CONFLICT);
    EXPECT_EQ(read(dir.path(vault_name)), sealed(clamped_bits, current_key));
}

// A store needs the lock: without it nothing is written.
TEST(VaultFolder, StoreAndSetAsideNeedTheLock)
{
    const harness::TemporaryFolder dir("store");
    const VaultFolder folder(dir.path().c_str());
    Keys keys;
    const StoreOutcome stored = folder.store(as_record(new_identity()), keys.keys);
    EXPECT_EQ(stored.status, VAULT_E_CREATE);
    EXPECT_EQ(stored.replace.error, ENOLCK);
    EXPECT_FALSE(fs::exists(dir.path(vault_name)));
    write(dir.path(vault_name), Bytes(vault_file_size, 1));
    EXPECT_EQ(folder.set_aside(folder.examine()), ENOLCK);
    EXPECT_FALSE(fs::exists(dir.path(set_aside_name)));
}

// A lock file renamed over the lock's name while a process waits for the
// old one: once that lets go, the waiter finds its descriptor is no longer
// the file at the name, and locks the file that is there instead; so the
// lock it holds is the one every later process takes.
TEST(VaultFolder, ALockFileReplacedWhileWaitingIsOpenedAndLockedAgain)
{
    const harness::TemporaryFolder dir("store");
    const std::string lock = dir.path(vault_lock_name);
    write(lock, {}, 0600);
    const int old_holder = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(old_holder, LOCK_EX | LOCK_NB), 0);

    std::atomic<int> waited{-1};
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        const Folder folder(dir.path().c_str());
        started = true;
        const FileLock held(folder, vault_lock_name);
        waited = held.error();
        // While it holds it, the file at the name is locked.
        const int probe = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        if (held && ::flock(probe, LOCK_EX | LOCK_NB) == 0)
            waited = -2;
        ::close(probe);
    });
    // The waiter opens the old file right after it starts, then waits.
    while (!started)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    write(dir.path("new-lock"), {}, 0600);
    ASSERT_EQ(::rename(dir.path("new-lock").c_str(), lock.c_str()), 0);
    ::close(old_holder);
    waiter.join();
    EXPECT_EQ(waited, 0) << "-2: the file at the name was not the one locked";
}

}  // namespace
