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
    std::function<void(const Device &, const Bytes &record)> plant;
    std::vector<std::string> preload_commands = {};  // failures to inject before init
    bool fiu = false;
};

std::vector<Untrusted> untrusted_files()
{
    auto sized = [](std::size_t size) {
        return [size](const Device &d, const Bytes &record) {
            Bytes file = sealed_for(d.id, record);
            file.resize(size, 0);
            write_file(d.vault_path(), file, 0400);
        };
    };
    return {
        {"short by one byte", sized(511)},
        {"long by one byte", sized(513)},
        {"4 GiB longer", [](const Device &d, const Bytes &record) {
             write_file(d.vault_path(), sealed_for(d.id, record), 0400);
             fs::resize_file(d.vault_path(), (std::uintmax_t{1} << 32) + 512);
         }},
        {"a directory", [](const Device &d, const Bytes &) { fs::create_directory(d.vault_path()); }},
        {"one bit flipped", [](const Device &d, const Bytes &record) {
             Bytes file = sealed_for(d.id, record);
             file[100] ^= 0x08;
             write_file(d.vault_path(), file, 0400);
         }},
        {"sealed on another device", [](const Device &d, const Bytes &record) {
             harness::Identity other = d.id;
             other.macs[1] = "02a0c91000ff\n";
             write_file(d.vault_path(), sealed_for(other, record), 0400);
         }},
        {"sealed under the legacy key", [](const Device &d, const Bytes &record) {
             write_file(d.vault_path(), oracle::seal(record, *oracle::legacy_key(d.id), *oracle::nonce(d.id)), 0400);
         }},
        {"box key pair that does not match", [](const Device &d, const Bytes &record) {
             Bytes wrong = record;
             wrong[oracle::box_pk_at] ^= 1;
             write_file(d.vault_path(), sealed_for(d.id, wrong), 0400);
         }},
        {"read cut short by an I/O error",
         [](const Device &d, const Bytes &record) { write_file(d.vault_path(), sealed_for(d.id, record), 0400); },
         {"fiu:posix/io/rw/read:3:EIO"}, true},  // after the SDK's two reads
    };
}

TEST(VaultLoad, UntrustedFilesAreSetAsideWholeAndReplaced)
{
    for (const auto &c : untrusted_files()) {
        SCOPED_TRACE(c.name);
        Device device;
        if (c.fiu)
            device.with_fiu();
        const Bytes old_record = oracle::fresh_record();
        c.plant(device, old_record);
        const bool was_directory = fs::is_directory(device.vault_path());
        const auto planted_size = was_directory ? 0 : fs::file_size(device.vault_path());
        const bool small = planted_size < 4096;
        const auto planted = was_directory || !small ? std::nullopt : read_file(device.vault_path());

        std::vector<std::string> commands = c.preload_commands;
        commands.insert(commands.end(), {"init", "clear", "file:/.system_info/Sone.9", "show", "flush", "free"});
        const auto run = device.probe(commands);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line("init").number("error"), 0);
        EXPECT_EQ(run.line("file")["exists"], "0") << "the Vault path is empty until the next store";
        EXPECT_NE(run.line("show")["box_sk"], hex(oracle::slice(old_record, oracle::box_sk_at, 32)));

        // The rejected file lies whole at Sone.8.
        if (was_directory) {
            EXPECT_TRUE(fs::is_directory(device.set_aside_path()));
        } else if (small) {
            EXPECT_EQ(read_file(device.set_aside_path()), planted);
        } else {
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

TEST(VaultLoad, SecondRejectedFileReplacesTheFirstAtSetAside)
{
    Device device;
    write_file(device.vault_path(), Bytes(511, 1), 0400);
    ASSERT_EQ(device.probe({"init", "vault:drop", "free"}).status, 0);  // set aside, never flushed
    write_file(device.vault_path(), Bytes(513, 2), 0400);
    ASSERT_EQ(device.probe({"init", "free"}).status, 0);
    EXPECT_EQ(read_file(device.set_aside_path()), Bytes(513, 2));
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
        bool fiu;
        int code;
    };
    // Opens during init: the SDK's serial file for the key (1) and the nonce
    // (2), then the Vault file (3).
    const std::vector<Case> cases = {
        {"nonce's serial number unreadable", "fiu:posix/io/oc/open:2:EIO", true, VAULT_E_NONCE},
        {"Vault file not readable", "fiu:posix/io/oc/open:3:EACCES", true, VAULT_E_OPEN},
        {"fstat fails", "fault:fstat:1:EIO", false, VAULT_E_STAT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        if (c.fiu)
            device.with_fiu();
        else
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
