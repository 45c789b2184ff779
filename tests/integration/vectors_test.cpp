// SPDX-License-Identifier: ISC
// Committed vectors pin the Vault file format and the derivations on every
// machine the suite runs on: a Vault sealed once, elsewhere, for this
// machine's byte order must load with exactly the committed record, the one
// for the other order must not, and migrating the committed legacy Vault
// must write exactly the committed current one.
#include "harness.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>

using harness::Bytes;
using harness::Device;
using harness::hex;
using harness::read_file;
using harness::write_file;

namespace {

namespace fs = std::filesystem;

// Each test copies a committed file into a freshly made simulated device, runs the probe through a
// list of steps, and judges the named lines it prints together with the files it leaves behind.
// Device name and byte order select the file to plant, while a single record is the expected
// plaintext for both devices. Nothing is generated here, so a change in derivation, sealing or
// record layout shows up as a mismatch.
Bytes vector_file(const std::string &name)
{
    const auto bytes = read_file(harness::Identity::fixture("vectors/" + name));
    EXPECT_TRUE(bytes.has_value()) << name;
    // A missing fixture is recorded as a failure, yet the test goes on with empty bytes.
    return bytes.value_or(Bytes{});
}

struct VectorDevice {
    const char *name;
    harness::Identity id;
};

std::vector<VectorDevice> vector_devices()
{
    harness::Identity b;
    b.serial = "TV0042-0001-B-0123456789ABCDEFGHIJKL";
    b.netif_num = "4\n";
    // Upper and lower case, a leading blank and trailing text must all parse to plain six-byte
    // addresses; the count of 4 brings all four into the digest.
    b.macs = {"02A0C91000F1\n", "02a0c91000f2 eth1\n", " 02a0c91000f3\n", "02a0c91000f4\n"};
    b.cpuinfo_file = harness::Identity::fixture("cpuinfo/two-keys.txt");
    // Four different bytes, so byte order matters: 10 20 40 80 in memory on a little-endian
    // machine, 80 40 20 10 on a big-endian one.
    b.hwcap = 0x80402010;
    return {{"a", harness::Identity()}, {"b", b}};
}

constexpr const char *own_order = std::endian::native == std::endian::big ? "big" : "little";
constexpr const char *other_order = std::endian::native == std::endian::big ? "little" : "big";

TEST(Vectors, CommittedVaultLoadsOnlyForThisMachinesByteOrder)
{
    const Bytes record = vector_file("record.bin");
    // slice does no bounds checking, so a record of the wrong size has to stop the test here.
    ASSERT_EQ(record.size(), oracle::record_size);
    for (const auto &v : vector_devices()) {
        SCOPED_TRACE(v.name);
        Device device;
        device.id = v.id;
        write_file(device.vault_path(), vector_file(std::string("vault-") + v.name + "-" + own_order + ".bin"), 0400);
        const auto run = device.probe({"init", "show", "free"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line("init").number("error"), 0);
        EXPECT_FALSE(fs::exists(device.set_aside_path()));
        const auto &keys = run.line("show");
        EXPECT_EQ(keys["box_sk"], hex(oracle::slice(record, oracle::box_sk_at, 32)));
        EXPECT_EQ(keys["sign_sk"], hex(oracle::slice(record, oracle::sign_sk_at, 64)));
        EXPECT_EQ(keys["device_secret"], hex(oracle::slice(record, oracle::device_secret_at, 64)));

        Device other;
        other.id = v.id;
        write_file(other.vault_path(), vector_file(std::string("vault-") + v.name + "-" + other_order + ".bin"), 0400);
        // The error init reports is not checked here; the set-aside file is what shows that the
        // Vault was rejected.
        ASSERT_EQ(other.probe({"init", "vault:drop", "free"}).status, 0);
        EXPECT_TRUE(fs::exists(other.set_aside_path())) << "the other byte order's Vault does not open here";
    }
}

TEST(Vectors, CommittedLegacyVaultMigratesToExactlyTheCommittedCurrentOne)
{
    const Bytes record = vector_file("record.bin");
    for (const auto &v : vector_devices()) {
        SCOPED_TRACE(v.name);
        Device device;
        device.id = v.id;
        write_file(device.vault_path(), vector_file(std::string("vault-") + v.name + "-legacy.bin"), 0400);
        const auto run = device.probe({"compat-is-new", "compat-load", "compat-flush:" + hex(record), "compat-close"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line("compat-is-new").number("rc"), 0);
        EXPECT_EQ(run.line("compat-load").number("rc"), 1);
        EXPECT_EQ(run.line("compat-load")["record"], hex(record));
        EXPECT_EQ(run.line("compat-flush").number("rc"), 1);
        // Whole files can be compared because key and nonce both derive from the identifiers:
        // sealing the same record again gives the same bytes.
        EXPECT_EQ(read_file(device.vault_path()), vector_file(std::string("vault-") + v.name + "-" + own_order + ".bin"));
    }
}

}  // namespace
