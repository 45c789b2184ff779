// SPDX-License-Identifier: ISC
// What a store may replace, and what a set-aside may move, seen from the
// device: no flush ever writes over another identity or a file that is no
// trusted Vault, no set-aside over what is set aside already, and the lock
// that guards both can be held by root alone. The orders of two processes
// and the states a power cut leaves are explored elsewhere; these are the
// cases those explorers do not reach.
#include "migration_fixtures.h"
#include "peer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using harness::Bytes;
using harness::Device;
using harness::hex;
using harness::read_file;
using harness::write_file;

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const std::string uuid = "4c2a9e10-7b3d-4f5e-8a1c-2d3e4f5a6b7c";

std::string box_pk_of(const Bytes &record) { return peer::field(record, oracle::box_pk_at, 32); }

// The identity (box_pk) a Vault file holds under the current key; "" if none.
std::string identity_in(const Device &device)
{
    const Bytes record = peer::stored_record(device);
    return record.empty() ? "" : box_pk_of(record);
}

// Two services start on a device without a Vault: each makes a fresh
// identity. The first flush writes its own; the second is refused with 68,
// writes nothing, and so does its tarvpki_free; a new context then loads
// the identity that is there. A context of that identity flushes as before.
TEST(StoreRules, FlushOfASecondFreshIdentityIsRefusedAndItsFreeWritesNothing)
{
    Device device;
    const auto run = device.probe({"init@0", "show@0", "init@1", "show@1", "flush@1", "flush@0", "free@0",
                                   "file:/.system_info/Sone.9", "free@1", "init@2", "show@2", "deactivate@2",
                                   peer::activate(uuid, peer::make_peer(), 2), "flush@2", "free@2"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("flush", 0).number("rc"), 1);
    EXPECT_EQ(run.line("flush", 1).number("rc"), 0);
    EXPECT_EQ(run.line("flush", 1).number("error"), VAULT_E_CONFLICT);
    EXPECT_EQ(run.line("show", 2)["box_pk"], run.line("show", 1)["box_pk"]) << "the first flush's identity stays";
    EXPECT_EQ(run.line("flush", 2).number("rc"), 1) << "a context of the file's identity flushes";
    EXPECT_EQ(identity_in(device), run.line("show", 1)["box_pk"]);
    EXPECT_EQ(migration::folder_names(device), Lines{"Sone.9"});
}

// A caller that writes a key through the context breaks the record's box key
// pair: such a record is never stored (the next load would set it aside). A
// write that changes only the bits X25519's clamping sets or clears leaves
// the same key, so the same identity: it is stored.
TEST(StoreRules, RecordWhoseBoxPairNoLongerMatchesIsNeverStored)
{
    Device device;
    const Bytes record = oracle::fresh_record();
    peer::plant(device, record);
    const auto before = read_file(device.vault_path());
    const auto run = device.probe({"init", "box-sk:" + std::string(64, '7'), peer::activate(uuid, peer::make_peer()),
                                   "flush", "free"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("flush").number("rc"), 0);
    EXPECT_EQ(run.line("flush").number("error"), VAULT_E_BOX_PAIR);
    EXPECT_EQ(read_file(device.vault_path()), before);

    Bytes clamped_bits = oracle::slice(record, oracle::box_sk_at, 32);
    clamped_bits[0] ^= 7;
    clamped_bits[31] ^= 0x80;
    const auto enrolled = device.probe({"init", "box-sk:" + hex(clamped_bits),
                                        peer::activate(uuid, peer::make_peer()), "flush", "free"});
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
    EXPECT_EQ(enrolled.line("flush").number("rc"), 1) << "the same X25519 key: the same identity";
    EXPECT_EQ(enrolled.line("flush").number("error"), 0);
    EXPECT_EQ(oracle::slice(peer::stored_record(device), oracle::box_sk_at, 32), clamped_bits);
}

// What the migration's flush finds at the Vault path decides whether it
// writes: nothing, or the record's own identity under either key, is
// replaced; anything else is refused with one line and stays as it was.
TEST(StoreRules, MigrationFlushReplacesOnlyNothingOrItsOwnIdentity)
{
    struct Case {
        const char *name;
        std::function<bool(const Device &, const Bytes &record)> plant;
        bool written;
    };
    const auto file = [](std::function<Bytes(const Device &, const Bytes &)> make) {
        return [make](const Device &d, const Bytes &record) {
            write_file(d.vault_path(), make(d, record), 0400);
            return true;
        };
    };
    const auto other = [](Bytes record) {
        const Bytes stranger = oracle::fresh_record();
        std::copy(stranger.begin() + oracle::box_pk_at, stranger.begin() + oracle::sign_sk_at,
                  record.begin() + oracle::box_pk_at);
        return record;
    };
    // The whole table of what a store may replace runs in-process against a
    // temporary folder (the unit tests' StoreFolder); these rows show the
    // migration's flush follows it, with its line in syslog.
    const std::vector<Case> cases = {
        {"its own identity, legacy", file([](const Device &d, const Bytes &r) { return migration::legacy_file(d.id, r); }),
         true},
        {"another identity, current",
         file([=](const Device &d, const Bytes &r) { return migration::current_file(d.id, other(r)); }), false},
        {"a FIFO", [](const Device &d, const Bytes &) { return harness::make_fifo(d.vault_path()); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        device.timeout_seconds = 60;
        const Bytes record = migration::enrolled_record();
        ASSERT_TRUE(c.plant(device, record));
        const std::string kind = harness::node_kind(device.vault_path());
        const auto before = kind == "file" ? read_file(device.vault_path()) : std::nullopt;
        device.capture_syslog = true;
        const auto run = device.probe({"compat-flush:" + hex(record)});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line("compat-flush").number("rc"), c.written ? 1 : 0);
        if (c.written) {
            EXPECT_EQ(migration::current_record(device), record);
            EXPECT_EQ(device.syslog(), Lines{});
        } else {
            EXPECT_EQ(device.syslog(), Lines{"2 unable to flush the Vault (conflict)"});
            EXPECT_EQ(harness::node_kind(device.vault_path()), kind);
            if (before) {
                EXPECT_EQ(read_file(device.vault_path()), before);
            }
        }
    }
}

// The lock is a file only root can open: a user who can open the folder
// (mode 0755) and hold flock on it, or on anything else it can open there,
// stops no load and no store.
TEST(StoreRules, OnlyRootCanHoldTheVaultLock)
{
    Device device;
    const auto first = device.probe({"init", "flush", "free"});
    ASSERT_EQ(first.status, 0) << first.err;
    struct stat st {};
    ASSERT_EQ(::stat((device.state() + "/.Sone.9.lock").c_str(), &st), 0) << "the lock file stays";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    if (harness::emulated())
        GTEST_SKIP() << "a host program in front of the probe runs outside the emulator";

    // As nobody: the lock file does not open, and a lock on the folder
    // itself is held for three seconds while root loads and stores.
    const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const auto tries = device.run_behind(nobody, {"flock", "--nonblock", "/.system_info/.Sone.9.lock", "true"});
    EXPECT_NE(tries.status, 0) << "nobody opened the lock file: " << tries.err;
    harness::Running holder = device.start({"flock", "/.system_info", "sleep", "3"}, nobody);
    const auto run = device.probe({"init", peer::activate(uuid, peer::make_peer()), "flush", "free"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("init").number("error"), 0);
    EXPECT_EQ(run.line("flush").number("rc"), 1);
    EXPECT_EQ(run.line("flush").number("error"), 0);
    holder.wait();
}

// A read-only Vault folder, with or without the lock file: nothing can
// change it, so a trusted Vault loads without the lock, an untrusted one
// stays and fails the load with its reason, and a flush fails with 64.
TEST(StoreRules, ReadOnlyFolderLoadsATrustedVaultAndWritesNothing)
{
    struct Case {
        const char *name;
        bool lock_file;
        bool trusted;
    };
    for (const Case c : {Case{"trusted, no lock file", false, true}, Case{"trusted, with the lock file", true, true},
                         Case{"untrusted", false, false}}) {
        SCOPED_TRACE(c.name);
        Device device;
        const Bytes record = oracle::fresh_record();
        if (c.trusted)
            peer::plant(device, record);
        else
            write_file(device.vault_path(), migration::legacy_file(device.id, record), 0400);
        if (c.lock_file)
            write_file(device.state() + "/.Sone.9.lock", {}, 0600);
        const auto before = read_file(device.vault_path());
        device.read_only_state = true;
        const auto run = device.probe({"init", "show", peer::activate(uuid, peer::make_peer()), "flush", "free"});
        ASSERT_EQ(run.status, 0) << run.err;
        if (c.trusted) {
            EXPECT_EQ(run.line("init").number("error"), 0);
            EXPECT_EQ(run.line("show")["box_pk"], box_pk_of(record));
            EXPECT_EQ(run.line("flush").number("error"), VAULT_E_CREATE);
        } else {
            EXPECT_EQ(run.line("init").number("error"), VAULT_E_DECRYPT);
        }
        EXPECT_EQ(read_file(device.vault_path()), before);
        EXPECT_FALSE(fs::exists(device.set_aside_path()));
    }
}

// Leftovers of interrupted replacements have one exact form; every other
// name beside the Vault is someone's file, an operator's dated copy or a
// recovery's Sone.9.replaced, and a flush never removes it. A replacement
// writes its new file under one name, so a file there can only be what a
// crash left: a flush that meets none has nothing to look for, and one that
// meets it removes every leftover of the form, also in a folder that takes
// many reads to list.
TEST(StoreRules, FlushRemovesOnlyItsOwnLeftoversAndOnlyAfterACrashLeftOne)
{
    const std::string own = ".Sone.9.tmp-000000000000";
    const Lines leftovers = {".Sone.9.tmp-0123456789ab", ".Sone.9.tmp-ffffffffffff", ".Sone.9.tmp-00000000000a"};
    Lines kept = {"Sone.9.202412241530", "Sone.9.replaced",          "Sone.9.0123456789ab",
                  ".Sone.8.tmp-0123456789ab", ".Sone.9.tmp-0123456789AB", ".Sone.9.tmp-0123456789a",
                  ".Sone.9.tmp-0123456789abc", "x.Sone.9.tmp-0123456789ab", ".Sone.9.tmq-0123456789ab"};
    for (int i = 0; i < 300; ++i)
        kept.push_back("operator-note-" + std::to_string(i) + "-with-a-name-long-enough-to-fill-the-reads");
    for (const bool crash_left_one : {false, true}) {
        SCOPED_TRACE(crash_left_one ? "a crash left the replacement's own file" : "no leftover at its own name");
        Device device;
        peer::plant(device, oracle::fresh_record());
        for (const auto &name : leftovers)
            write_file(device.state() + "/" + name, Bytes{1}, 0400);
        if (crash_left_one)
            write_file(device.state() + "/" + own, Bytes{1}, 0400);
        for (const auto &name : kept)
            write_file(device.state() + "/" + name, Bytes{2}, 0400);
        const auto run = device.probe({"init", peer::activate(uuid, peer::make_peer()), "flush", "free"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line("flush").number("rc"), 1);
        EXPECT_FALSE(fs::exists(device.state() + "/" + own)) << "renamed into place";
        for (const auto &name : leftovers)
            EXPECT_EQ(fs::exists(device.state() + "/" + name), !crash_left_one) << name;
        for (const auto &name : kept)
            EXPECT_EQ(read_file(device.state() + "/" + name), Bytes{2}) << name;
    }
}

// The set-aside moves only the very file the load examined. A writer that
// takes no lock swaps another file in (same folder, same device, another
// inode) while the load stands between its read and its set-aside: the load
// fails with its reason and neither file moves.
TEST(StoreRules, SetAsideNeverMovesAFileSwappedInAfterTheLook)
{
    Device device;
    const Bytes untrusted = migration::legacy_file(device.id, oracle::fresh_record());
    write_file(device.vault_path(), untrusted, 0400);
    device.with_pause();
    const auto counted = device.probe({"clear", "init", "calls:read", "free"});
    ASSERT_EQ(counted.status, 0) << counted.err;
    const std::string reads = counted.line("calls")["calls"];  // the Vault's read is the load's last
    ASSERT_TRUE(fs::exists(device.set_aside_path()));
    fs::remove(device.set_aside_path());
    write_file(device.vault_path(), untrusted, 0400);

    harness::Paused load(device, {"clear", "fault:read:" + reads + ":PAUSE", "init", "free"});
    ASSERT_TRUE(load.paused()) << "the load never reached its read";
    const Bytes swapped = migration::legacy_file(device.id, oracle::fresh_record());
    write_file(device.state() + "/swap", swapped, 0400);
    fs::rename(device.state() + "/swap", device.vault_path());
    const auto run = load.resume();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("init").number("error"), VAULT_E_DECRYPT);
    EXPECT_EQ(read_file(device.vault_path()), swapped);
    EXPECT_FALSE(fs::exists(device.set_aside_path()));
}

}  // namespace

namespace {

// Owner and mode go to a Vault the library loaded or wrote, through a
// descriptor: never through a link, never to a file of several links, never
// to a file it did not trust; those stay as they were, mode included.
TEST(StoreRules, OwnerAndModeOnlyForAVaultTheLibraryLoadedOrWrote)
{
    struct Case {
        const char *name;
        std::function<void(const Device &)> plant;
        Lines commands;
        std::string watched;  // the host file whose mode is looked at, in the state folder
        unsigned mode_after;
    };
    const auto vault_at = [](const std::string &name) {
        return [name](const Device &d) {
            write_file(d.state() + "/" + name, migration::current_file(d.id, oracle::fresh_record()), 0644);
        };
    };
    const std::vector<Case> cases = {
        {"a trusted Vault, loaded", vault_at("Sone.9"), {"init", "free"}, "Sone.9", 0400},
        {"a link to a trusted Vault, loaded",
         [=](const Device &d) {
             vault_at("target")(d);
             fs::create_symlink("target", d.vault_path());
         },
         {"init", "free"}, "target", 0644},
        {"a link, at the migration's close",
         [=](const Device &d) {
             vault_at("target")(d);
             fs::create_symlink("target", d.vault_path());
         },
         {"compat-close"}, "target", 0644},
        {"a file of two links, at the migration's close",
         [=](const Device &d) {
             vault_at("target")(d);
             fs::create_hard_link(d.state() + "/target", d.vault_path());
         },
         {"compat-close"}, "target", 0644},
        {"an untrusted file that cannot be set aside",
         [](const Device &d) {
             write_file(d.vault_path(), Bytes(513, 1), 0644);
             write_file(d.set_aside_path(), Bytes(511, 2), 0644);
         },
         {"init", "free"}, "Sone.9", 0644},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        c.plant(device);
        const auto run = device.probe(c.commands);
        ASSERT_EQ(run.status, 0) << run.err;
        struct stat st {};
        ASSERT_EQ(::stat((device.state() + "/" + c.watched).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode_after);
    }
}

}  // namespace
