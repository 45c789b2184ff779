// SPDX-License-Identifier: ISC
// Loading the Vault: files that cannot be trusted are set aside whole and
// replaced by a fresh record; failures to derive the key or to open or
// examine the file leave everything as it is.
#include "harness.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <functional>


using harness::Bytes;
using harness::Device;
using harness::hex;
using harness::make_device_node;
using harness::make_fifo;
using harness::make_socket;
using harness::node_kind;
using harness::read_file;
using harness::write_file;

namespace {

namespace fs = std::filesystem;

Bytes sealed_for(const harness::Identity &id, const Bytes &record)
{
    return oracle::seal(record, *oracle::current_key(id), *oracle::nonce(id));
}

struct Untrusted {
    const char *name;
    // Plants the file; false when this machine cannot make such a node.
    std::function<bool(const Device &, const Bytes &record)> plant;
};

// A whole Vault of this device whose bit 100*8+3 is flipped: untrusted.
void plant_flipped(const Device &d, const Bytes &record)
{
    Bytes file = sealed_for(d.id, record);
    file[100] ^= 0x08;
    write_file(d.vault_path(), file, 0400);
}

std::vector<Untrusted> untrusted_files()
{
    auto sized = [](std::size_t size) {
        return [size](const Device &d, const Bytes &record) {
            Bytes file = sealed_for(d.id, record);
            file.resize(size, 0);
            write_file(d.vault_path(), file, 0400);
            return true;
        };
    };
    // A record whose box_pk differs from its box_sk's public key in one byte.
    auto box_pk_flipped = [](std::size_t byte) {
        return [byte](const Device &d, const Bytes &record) {
            Bytes wrong = record;
            wrong[oracle::box_pk_at + byte] ^= 1;
            write_file(d.vault_path(), sealed_for(d.id, wrong), 0400);
            return true;
        };
    };
    return {
        {"short by one byte", sized(511)},
        {"long by one byte", sized(513)},
        {"4 GiB longer", [](const Device &d, const Bytes &record) {
             write_file(d.vault_path(), sealed_for(d.id, record), 0400);
             fs::resize_file(d.vault_path(), (std::uintmax_t{1} << 32) + 512);
             return true;
         }},
        {"a directory", [](const Device &d, const Bytes &) { return fs::create_directory(d.vault_path()); }},
        {"a FIFO", [](const Device &d, const Bytes &) { return make_fifo(d.vault_path()); }},
        {"a socket", [](const Device &d, const Bytes &) { return make_socket(d.vault_path()); }},
        {"a device node", [](const Device &d, const Bytes &) { return make_device_node(d.vault_path()); }},
        {"one bit flipped", [](const Device &d, const Bytes &record) {
             plant_flipped(d, record);
             return true;
         }},
        {"sealed on another device", [](const Device &d, const Bytes &record) {
             harness::Identity other = d.id;
             other.macs[1] = "02a0c91000ff\n";
             write_file(d.vault_path(), sealed_for(other, record), 0400);
             return true;
         }},
        {"sealed under the legacy key", [](const Device &d, const Bytes &record) {
             write_file(d.vault_path(), oracle::seal(record, *oracle::legacy_key(d.id), *oracle::nonce(d.id)), 0400);
             return true;
         }},
        {"box key pair that does not match", box_pk_flipped(0)},
        {"box key pair that differs in box_pk's last byte only", box_pk_flipped(31)},
    };
}

TEST(VaultLoad, UntrustedFilesAreSetAsideWholeAndReplaced)
{
    const std::string activation = "activate:6f1c2b9e-5d4a-4c3b-8a29-17e0d6c5b4a3:" + std::string(64, 'a') + ":" +
                                   std::string(64, 'b');
    for (const auto &c : untrusted_files()) {
        SCOPED_TRACE(c.name);
        Device device;
        const Bytes old_record = oracle::fresh_record();
        if (!c.plant(device, old_record)) {
            std::cout << "skipped: this machine cannot make " << c.name << "\n";
            continue;
        }
        const std::string kind = node_kind(device.vault_path());
        const bool small = kind == "file" && fs::file_size(device.vault_path()) < 4096;
        const auto planted_size = kind == "file" ? fs::file_size(device.vault_path()) : 0;
        const auto planted = small ? read_file(device.vault_path()) : std::nullopt;

        // The context is usable at once: the fresh record enrolls and seals.
        const auto run = device.probe({"init", "file:/.system_info/Sone.9", "show", activation, "encrypt:00", "destroy",
                                       "flush", "free"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line("init").number("error"), 0);
        EXPECT_EQ(run.line("file")["exists"], "0") << "the Vault path is empty until the next store";
        EXPECT_NE(run.line("show")["box_sk"], hex(oracle::slice(old_record, oracle::box_sk_at, 32)));
        EXPECT_EQ(run.line("activate").number("rc"), 1) << run.out;
        EXPECT_EQ(run.line("encrypt").number("rc"), 1) << run.out;

        // The rejected node lies whole at Sone.8.
        EXPECT_EQ(node_kind(device.set_aside_path()), kind);
        if (small) {
            EXPECT_EQ(read_file(device.set_aside_path()), planted);
        } else if (kind == "file") {
            EXPECT_EQ(fs::file_size(device.set_aside_path()), planted_size);
        }
        // The fresh record reached the Vault path at the flush.
        const auto file = read_file(device.vault_path());
        ASSERT_TRUE(file.has_value());
        const auto record = oracle::open(*file, *oracle::current_key(device.id), *oracle::nonce(device.id));
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(hex(oracle::slice(*record, oracle::box_sk_at, 32)), run.line("show")["box_sk"]);
    }
}

// What must hold after a load that failed: the context is refused, nothing is
// written, and the file is where and as it was, nothing new beside it.
void expect_refused_and_untouched(const harness::Result &run, int code)
{
    EXPECT_EQ(run.line("init").number("ok"), 1);
    EXPECT_EQ(run.line("init").number("error"), code);
    EXPECT_EQ(run.line("show")["box_sk"], "-");
    EXPECT_EQ(run.line("activate").number("rc"), 0);
    EXPECT_EQ(run.line("activate").number("error"), code) << "refused with the load's code";
    EXPECT_EQ(run.line("encrypt").number("rc"), 0);
    EXPECT_EQ(run.line("encrypt").number("error"), code);
    EXPECT_EQ(run.line("flush").number("rc"), 1) << "nothing to write";
}

const std::vector<std::string> use_and_free = {
    "show", "activate:6f1c2b9e-5d4a-4c3b-8a29-17e0d6c5b4a3:" + std::string(64, 'a') + ":" + std::string(64, 'b'),
    "encrypt:00", "flush", "free"};

TEST(VaultLoad, UntrustedFileThatCannotBeSetAsideFailsTheLoadAndStays)
{
    struct Case {
        const char *name;
        std::function<bool(const Device &)> plant;
        std::function<void(const Device &)> prepare;  // what stands at Sone.8
        std::string fault;                            // injected into the set-aside's rename
        int code;
    };
    const auto flipped = [](const Device &d) {
        plant_flipped(d, oracle::fresh_record());
        return true;
    };
    const auto nothing = [](const Device &) {};
    const auto occupied_folder = [](const Device &d) {
        fs::create_directory(d.set_aside_path());
        write_file(d.set_aside_path() + "/kept", Bytes{1, 2, 3});
    };
    const std::vector<Case> cases = {
        {"Sone.8 a non-empty directory", flipped, occupied_folder, "", VAULT_E_DECRYPT},
        {"rename fails with EIO", flipped, nothing, "fault:rename:1:EIO", VAULT_E_DECRYPT},
        {"rename fails with EPERM", flipped, nothing, "fault:rename:1:EPERM", VAULT_E_DECRYPT},
        {"rename fails with EROFS", flipped, nothing, "fault:rename:1:EROFS", VAULT_E_DECRYPT},
        {"a FIFO that cannot be moved", [](const Device &d) { return make_fifo(d.vault_path()); }, nothing,
         "fault:rename:1:EIO", VAULT_E_NOT_REGULAR},
        {"a file too long that cannot be moved",
         [](const Device &d) {
             write_file(d.vault_path(), Bytes(513, 7), 0400);
             return true;
         },
         nothing, "fault:rename:1:EROFS", VAULT_E_SIZE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        device.with_fault_preload();
        ASSERT_TRUE(c.plant(device));
        c.prepare(device);
        const std::string kind = node_kind(device.vault_path());
        const auto before = kind == "file" ? read_file(device.vault_path()) : std::nullopt;
        const auto mtime = fs::last_write_time(device.vault_path());
        const std::string aside_kind = node_kind(device.set_aside_path());

        std::vector<std::string> commands;
        if (!c.fault.empty())
            commands.push_back(c.fault);
        commands.insert(commands.end(), {"init", "clear"});
        commands.insert(commands.end(), use_and_free.begin(), use_and_free.end());
        const auto run = device.probe(commands);
        ASSERT_EQ(run.status, 0) << run.err;
        expect_refused_and_untouched(run, c.code);

        EXPECT_EQ(node_kind(device.vault_path()), kind);
        if (kind == "file") {
            EXPECT_EQ(read_file(device.vault_path()), before) << "Sone.9 byte for byte";
        }
        EXPECT_EQ(fs::last_write_time(device.vault_path()), mtime);
        EXPECT_EQ(node_kind(device.set_aside_path()), aside_kind) << "nothing new at Sone.8";
        if (aside_kind == "directory") {
            EXPECT_EQ(read_file(device.set_aside_path() + "/kept"), (Bytes{1, 2, 3}));
        }
    }
}

TEST(VaultLoad, ReadThatFailsLeavesTheVaultForALaterLoad)
{
    struct Case {
        const char *name;
        std::string fault;  // the Vault's read is the seventh, after the identifiers' six
    };
    const std::vector<Case> cases = {
        {"read fails with EIO", "fault:read:7:EIO"},
        {"read comes up short", "fault:read:7:SHORT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        const Bytes record = oracle::fresh_record();
        write_file(device.vault_path(), sealed_for(device.id, record), 0400);
        const auto before = read_file(device.vault_path());
        device.with_fault_preload();

        std::vector<std::string> commands = {c.fault, "init", "clear"};
        commands.insert(commands.end(), use_and_free.begin(), use_and_free.end());
        const auto run = device.probe(commands);
        ASSERT_EQ(run.status, 0) << run.err;
        expect_refused_and_untouched(run, VAULT_E_READ);
        EXPECT_EQ(read_file(device.vault_path()), before);
        EXPECT_FALSE(fs::exists(device.set_aside_path()));

        // Once reads work again the same Vault loads with its keys.
        device.preloads.clear();
        const auto later = device.probe({"init", "show", "free"});
        ASSERT_EQ(later.status, 0) << later.err;
        EXPECT_EQ(later.line("init").number("error"), 0);
        EXPECT_EQ(later.line("show")["box_sk"], hex(oracle::slice(record, oracle::box_sk_at, 32)));
        EXPECT_FALSE(fs::exists(device.set_aside_path()));
    }
}

// What is set aside may be the device's only copy of its identity: a second
// rejected file never replaces it. The load fails with the reason, both
// files stay as they are, and nothing writes the Vault.
TEST(VaultLoad, SecondRejectedFileNeverReplacesTheFirstAtSetAside)
{
    Device device;
    write_file(device.vault_path(), Bytes(511, 1), 0400);
    ASSERT_EQ(device.probe({"init", "vault:drop", "free"}).status, 0);  // set aside, never flushed
    ASSERT_EQ(read_file(device.set_aside_path()), Bytes(511, 1));
    write_file(device.vault_path(), Bytes(513, 2), 0400);
    const auto run = device.probe({"init", "flush", "free"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("init").number("error"), VAULT_E_SIZE);
    EXPECT_EQ(run.line("flush").number("rc"), 1) << "nothing to write";
    EXPECT_EQ(read_file(device.set_aside_path()), Bytes(511, 1)) << "the first rejected file, whole";
    EXPECT_EQ(read_file(device.vault_path()), Bytes(513, 2)) << "the second, where and as it was";
}

// A passing glitch in the identifiers (one boot sees another interface
// count) makes the real Vault look foreign: it is set aside and a fresh one
// written. At the next normal boot that fresh Vault is the foreign one, but
// it never replaces the real Vault at Sone.8: both wait for an operator.
TEST(VaultLoad, PassingGlitchInTheIdentifiersNeverCostsTheRealVault)
{
    Device device;
    const Bytes real = oracle::fresh_record();
    write_file(device.vault_path(), sealed_for(device.id, real), 0400);
    const Bytes real_file = *read_file(device.vault_path());

    device.id.netif_num = "1\n";
    const auto glitch = device.probe({"init", "flush", "free"});
    ASSERT_EQ(glitch.status, 0) << glitch.err;
    EXPECT_EQ(glitch.line("init").number("error"), 0);
    EXPECT_EQ(read_file(device.set_aside_path()), real_file);
    const auto fresh_file = read_file(device.vault_path());
    ASSERT_TRUE(fresh_file.has_value());

    device.id.netif_num = "2\n";
    const auto normal = device.probe({"init", "flush", "free"});
    ASSERT_EQ(normal.status, 0) << normal.err;
    EXPECT_EQ(normal.line("init").number("error"), VAULT_E_DECRYPT);
    EXPECT_EQ(read_file(device.set_aside_path()), real_file) << "the real Vault, whole";
    EXPECT_EQ(read_file(device.vault_path()), fresh_file) << "the glitch's Vault, whole";
}

TEST(VaultLoad, RecordIsLoadedAsItIsAndStoredBackUnchanged)
{
    Device device;
    Bytes record = oracle::fresh_record();
    record[0] = 7;  // another version byte
    write_file(device.vault_path(), sealed_for(device.id, record), 0400);
    const std::string uuid = "6f1c2b9e-5d4a-4c3b-8a29-17e0d6c5b4a3";
    const auto run = device.probe({"init", "show", "activate:" + uuid + ":" + std::string(64, 'a') + ":" + std::string(64, 'b'),
                                   "flush", "free"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(fs::exists(device.set_aside_path()));
    EXPECT_EQ(run.line("show")["box_sk"], hex(oracle::slice(record, oracle::box_sk_at, 32)));
    EXPECT_EQ(run.line("show")["device_secret"], hex(oracle::slice(record, oracle::device_secret_at, 64)));
    const auto stored = oracle::open(*read_file(device.vault_path()), *oracle::current_key(device.id), *oracle::nonce(device.id));
    ASSERT_TRUE(stored.has_value());
    Bytes expected = record;
    std::copy_n(harness::unhex("6f1c2b9e5d4a4c3b8a2917e0d6c5b4a3").begin(), 16, expected.begin() + oracle::uuid_at);
    std::fill_n(expected.begin() + oracle::peer_box_pk_at, 32, 0xaa);
    std::fill_n(expected.begin() + oracle::peer_sign_pk_at, 32, 0xbb);
    EXPECT_EQ(hex(*stored), hex(expected)) << "only the enrollment changed; version and reserved bytes carried along";
}

struct Underivable {
    const char *name;
    std::function<void(harness::Identity &)> change;
};

TEST(VaultLoad, KeyThatCannotBeDerivedFailsTheLoadAndTouchesNothing)
{
    const std::vector<Underivable> cases = {
        {"no serial number", [](auto &id) { id.serial.reset(); }},
        {"no interface count", [](auto &id) { id.netif_num.reset(); }},
        {"interface count 0", [](auto &id) { id.netif_num = "0\n"; }},
        {"interface count without digits", [](auto &id) { id.netif_num = "two\n"; }},
        {"empty interface count", [](auto &id) { id.netif_num = ""; }},
        {"second MAC file missing", [](auto &id) { id.macs[1].reset(); }},
        {"MAC bytes separated by colons", [](auto &id) { id.macs[0] = "02:a0:c9:10:00:01\n"; }},
        {"MAC with five bytes", [](auto &id) { id.macs[0] = "02a0c91000\n"; }},
        {"no capability word", [](auto &id) { id.hwcap.reset(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        write_file(device.vault_path(), sealed_for(device.id, oracle::fresh_record()), 0400);
        const auto before = read_file(device.vault_path());
        const auto mtime = fs::last_write_time(device.vault_path());
        c.change(device.id);
        EXPECT_FALSE(oracle::current_key(device.id).has_value());
        const auto run = device.probe({"init", "show", "activated", "activate:6f1c2b9e-5d4a-4c3b-8a29-17e0d6c5b4a3:" +
                                           std::string(64, 'a') + ":" + std::string(64, 'b'),
                                       "flush", "free"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line("init").number("ok"), 1);
        EXPECT_EQ(run.line("init").number("error"), VAULT_E_KEY);
        EXPECT_EQ(run.line("show")["box_sk"], "-");
        EXPECT_EQ(run.line("show")["uuid"], std::string(32, '0'));
        EXPECT_EQ(run.line("activated").number("rc"), 0);
        EXPECT_EQ(run.line("activate").number("rc"), 0);
        EXPECT_EQ(run.line("activate").number("error"), VAULT_E_KEY) << "refused with the load's code";
        EXPECT_EQ(run.line("flush").number("rc"), 1);
        EXPECT_EQ(run.line("flush").number("error"), 0);
        EXPECT_EQ(read_file(device.vault_path()), before);
        EXPECT_EQ(fs::last_write_time(device.vault_path()), mtime);
        EXPECT_FALSE(fs::exists(device.set_aside_path()));
    }
}

TEST(VaultLoad, FailuresToOpenOrExamineTheFileLeaveItAlone)
{
    struct Case {
        const char *name;
        std::string fault;
        int code;
    };
    // Opens during init: the SDK's serial file, read once for the key and
    // the nonce (1), the count file (2), two MAC files (3, 4), /proc/cpuinfo
    // (5), then the Vault folder (6); inside it, the lock file (openat 1,
    // examined by fstat 1) and the Vault file (openat 2, fstat 2). Reads:
    // one of each identifier file but
    // /proc/cpuinfo, whose first read (5) brings it all and whose second (6)
    // finds its end. A /proc/cpuinfo read that fails, also where the end
    // would be, fails the key: a digest of part of the file would give
    // another key and set the Vault aside.
    const std::vector<Case> cases = {
        {"/proc/cpuinfo read fails for want of memory", "fault:read:5:ENOMEM", VAULT_E_KEY},
        {"/proc/cpuinfo read at its end fails", "fault:read:6:EIO", VAULT_E_KEY},
        {"Vault folder cannot be opened", "fault:open:6:EACCES", VAULT_E_OPEN},
        {"lock file cannot be opened", "fault:openat:1:EACCES", VAULT_E_OPEN},
        {"Vault file not readable", "fault:openat:2:EACCES", VAULT_E_OPEN},
        {"lock file cannot be examined", "fault:fstat:1:EIO", VAULT_E_OPEN},
        {"fstat fails", "fault:fstat:2:EIO", VAULT_E_STAT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        device.with_fault_preload();
        write_file(device.vault_path(), sealed_for(device.id, oracle::fresh_record()), 0400);
        const auto before = read_file(device.vault_path());
        const auto run = device.probe({c.fault, "init", "clear", "flush", "free"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line("init").number("error"), c.code);
        EXPECT_EQ(run.line("flush").number("rc"), 1);
        EXPECT_EQ(read_file(device.vault_path()), before);
        EXPECT_FALSE(fs::exists(device.set_aside_path()));
    }
}

}  // namespace
