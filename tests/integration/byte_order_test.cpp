// SPDX-License-Identifier: ISC
// The capability word enters the Vault key as four bytes in the machine's own
// byte order, so one word gives a big-endian and a little-endian machine
// different keys. The test computes the key for both orders; the Vault
// written on this machine opens under the one for its own order only. The
// cross builds run this on a big-endian machine (s390x) and little-endian
// ones.
#include "harness.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

using harness::Device;
using harness::read_file;

TEST(ByteOrder, CapabilityWordEntersInTheMachinesOwnOrder)
{
    constexpr bool big_endian = std::endian::native == std::endian::big;
    // Words whose four bytes read differently backwards; the last uses all 32 bits.
    for (const std::uint64_t word : {0x0007b8d7ULL, 0x00000001ULL, 0x80402010ULL}) {
        SCOPED_TRACE(word);
        Device device;
        device.id.hwcap = word;
        const auto run = device.probe({"init", "free"});
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.line("init").number("error"), 0);

        const auto big = oracle::current_key(device.id, std::endian::big);
        const auto little = oracle::current_key(device.id, std::endian::little);
        ASSERT_TRUE(big.has_value() && little.has_value());
        ASSERT_NE(*big, *little);
        const auto file = read_file(device.vault_path());
        ASSERT_TRUE(file.has_value());
        const auto nonce = *oracle::nonce(device.id);
        EXPECT_TRUE(oracle::open(*file, big_endian ? *big : *little, nonce).has_value());
        EXPECT_FALSE(oracle::open(*file, big_endian ? *little : *big, nonce).has_value());
    }
}
