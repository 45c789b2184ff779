// SPDX-License-Identifier: ISC
// The Vault is bound to the device: every identifier that enters the key
// changes it, and nothing else does. The file written for each variant opens
// under the oracle's own derivation, which pins the derivation exactly.
#include "harness.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

using harness::Bytes;
using harness::Device;
using harness::read_file;

namespace {

namespace fs = std::filesystem;

// Each test builds a simulated device, edits the identity it reports and runs the probe's init and
// free, so that a Vault file lands on disk. The test then opens that file with the key and nonce
// the oracle computes from the same identity, so agreement between the two derivations is what
// passes. The tables hold edits as functions that run inside the loops, on a new device for each
// row. The first test probes before and after the edit, the other two only after it.
struct Variant {
    const char *name;
    // Edits the identity in place. The second argument is a directory for rows that must write a
    // replacement cpuinfo file; the other rows ignore it.
    std::function<void(harness::Identity &, const std::string &scratch)> change;
    // What comparing the oracle's keys before and after the edit must give. It also decides
    // whether the old Vault is expected to be set aside or left as it was.
    bool changes_key;
};

std::string write_cpuinfo(const std::string &dir, const std::string &name, const std::string &text)
{
    const std::string path = dir + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to a device.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string base_cpuinfo() { return harness::Identity().cpuinfo(); }

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    // Only the first match is replaced. If the text is absent, find gives npos and replace throws
    // std::out_of_range, so a row cannot pass by leaving the cpuinfo unedited.
    text.replace(text.find(from), from.size(), to);
    return text;
}

// Each row edits one identifier, so a changed key can be put down to that identifier alone.
const std::vector<Variant> variants = {
    {"another serial number", [](auto &id, auto &) { id.serial = "TV0042-0001-B"; }, true},
    {"one interface only", [](auto &id, auto &) { id.netif_num = "1\n"; }, true},
    {"another first MAC", [](auto &id, auto &) { id.macs[0] = "02a0c9100009\n"; }, true},
    {"another capability word", [](auto &id, auto &) { id.hwcap = 0x0007b8d6; }, true},
    {"another CPU part line", [](auto &id, auto &dir) {
         id.cpuinfo_file = write_cpuinfo(dir, "part", replaced(base_cpuinfo(), "CPU part\t: 0xc07", "CPU part\t: 0xc09"));
     }, true},
    {"another BogoMIPS line", [](auto &id, auto &dir) {
         id.cpuinfo_file = write_cpuinfo(dir, "bogo", replaced(base_cpuinfo(), "BogoMIPS\t: 50.00", "BogoMIPS\t: 48.00"));
     }, false},
    {"upper-case MAC digits", [](auto &id, auto &) { id.macs[0] = "02A0C9100001\n"; }, false},
    {"text after the twelfth digit", [](auto &id, auto &) { id.macs[1] = "02a0c9100002 eth1\n"; }, false},
    {"unused third MAC missing", [](auto &id, auto &) { id.macs[2].reset(); }, false},
};

TEST(DeviceBinding, KeyFollowsExactlyTheIdentifiersThatEnterIt)
{
    for (const auto &v : variants) {
        SCOPED_TRACE(v.name);
        Device device;
        ASSERT_EQ(device.probe({"init", "free"}).status, 0);
        // Kept whole for the byte comparison that ends the loop, in rows whose key must stay the
        // same.
        const auto before = read_file(device.vault_path());
        // Has to be copied before the edit, which overwrites device.id.
        harness::Identity base = device.id;
        v.change(device.id, device.state() + "/..");
        EXPECT_EQ(*oracle::current_key(device.id) != *oracle::current_key(base), v.changes_key);
        // Only the serial row may move the nonce: with one interface only, the key changes and the
        // nonce stays.
        EXPECT_EQ(*oracle::nonce(device.id) != *oracle::nonce(base), device.id.serial != base.serial)
            << "the nonce depends on the serial number alone";

        // This run meets the Vault that the first run wrote under the unedited identity.
        const auto run = device.probe({"init", "free"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(fs::exists(device.set_aside_path()), v.changes_key)
            << "a changed key makes the old Vault unreadable";
        if (v.changes_key) {
            const auto record = oracle::open(*read_file(device.vault_path()), *oracle::current_key(device.id),
                                             *oracle::nonce(device.id));
            EXPECT_TRUE(record.has_value()) << "the new Vault opens under the oracle's derivation";
        } else {
            // Loading and freeing with nothing changed must not rewrite the file, so even its
            // bytes stay equal.
            EXPECT_EQ(read_file(device.vault_path()), before);
        }
    }
}

TEST(DeviceBinding, DerivationMatchesTheOracleForUnusualIdentifiers)
{
    // In the last row the word is 0x10007b8d7, and its low 32 bits are 0x0007b8d7.
    const std::vector<Variant> unusual = {
        {"36-character serial without terminator", [](auto &id, auto &) { id.serial = std::string(36, 'S'); }, true},
        {"empty serial number", [](auto &id, auto &) { id.serial = ""; }, true},
        {"count above four reads four", [](auto &id, auto &) { id.netif_num = "7\n"; }, true},
        // Texts past the 255 bytes the library reads of a kernel file.
        {"count text of 303 bytes", [](auto &id, auto &) { id.netif_num = "2 " + std::string(300, 'x') + "\n"; }, false},
        {"MAC text of 314 bytes", [](auto &id, auto &) { id.macs[1] = "02a0c9100002 " + std::string(300, 'x') + "\n"; },
         false},
        {"cpuinfo without identification lines", [](auto &id, auto &dir) {
             id.cpuinfo_file = write_cpuinfo(dir, "none", "processor\t: 0\nBogoMIPS\t: 50.00\n");
         }, true},
        {"line holding two keys, no final newline", [](auto &id, auto &dir) {
             id.cpuinfo_file = write_cpuinfo(dir, "two", "CPU part and CPU revision\t: 1\nCPU variant\t: 0x0");
         }, true},
        {"capability word zero", [](auto &id, auto &) { id.hwcap = 0; }, true},
        {"capability word above 32 bits keeps its low word", [](auto &id, auto &) { id.hwcap = 0x100000000ULL | 0x0007b8d7; }, false},
    };
    for (const auto &v : unusual) {
        SCOPED_TRACE(v.name);
        Device device;
        // The edit comes before the only probe run, so no Vault from another identity is on disk
        // and the file is written under the unusual one from the start.
        v.change(device.id, device.state() + "/..");
        const auto run = device.probe({"init", "free"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line("init").number("error"), 0);
        const auto key = oracle::current_key(device.id);
        ASSERT_TRUE(key.has_value());
        EXPECT_TRUE(oracle::open(*read_file(device.vault_path()), *key, *oracle::nonce(device.id)).has_value());
    }
}

// The count is read into 64 bits on every machine and lowered to 4, so a
// 32-bit and a 64-bit machine take the same interfaces for every text: a
// count that wraps in 32 bits is still above 4, a sign is read as scanf
// reads it. Each text gives the key of the count it stands for.
TEST(DeviceBinding, InterfaceCountMeansTheSameOnEveryMachine)
{
    // The raw text the device reports, and the plain number whose key it must give.
    struct Case {
        const char *text, *count;
    };
    const std::vector<Case> cases = {
        {"4294967298\n", "4"},           // 2 in 32 bits
        {"4294967296\n", "4"},           // 0 in 32 bits
        {"18446744073709551618\n", "4"}, // beyond 64 bits: saturates
        {"-1\n", "4"},                   // 2^64 - 1
        {"+2\n", "2"},
        {" \t3 eth\n", "3"},
        {"0000000000000000000002\n", "2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Device device;
        harness::Identity counted = device.id;
        counted.netif_num = std::string(c.count) + "\n";
        // Interfaces without an address get one, so a count of 4 has a MAC text to read for each
        // entry.
        for (auto &mac : device.id.macs)
            mac = mac.value_or("02a0c91000ff\n");
        // Copied after the gaps are filled, which leaves the count text as the only difference
        // between the two identities.
        counted.macs = device.id.macs;
        device.id.netif_num = c.text;
        // Checks the oracle against itself first, so that a failure further down points at the
        // library's reading of the text.
        ASSERT_EQ(oracle::current_key(device.id), oracle::current_key(counted)) << "the oracle reads it so";
        const auto run = device.probe({"init", "free"});
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.line("init").number("error"), 0);
        // Opens with the key of the plain count, not of the raw text. For "4294967298" the file
        // must open under the key for 4; a library that took the count as 2 would fail here.
        EXPECT_TRUE(oracle::open(*read_file(device.vault_path()), *oracle::current_key(counted),
                                 *oracle::nonce(counted))
                        .has_value());
    }
}

}  // namespace
