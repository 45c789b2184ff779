// SPDX-License-Identifier: ISC
// The device derivations, called directly inside the simulated device with
// the harness's default identity.
#include "device/device.h"
#include "fault.h"
#include "harness.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/auxv.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes blake2b(const Bytes &input, std::size_t size)
{
    Bytes out(size);
    crypto_generichash(out.data(), size, input.data(), input.size(), nullptr, 0);
    return out;
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

using Digest = int (*)(unsigned char *, std::size_t);

struct NamedDigest {
    const char *name;
    Digest digest;
};

const std::array<NamedDigest, 4> digests = {{
    {"serial", tarvpki::device_serial_digest},
    {"netif", tarvpki::device_netif_digest},
    {"cpu", tarvpki::device_cpu_digest},
    {"nonce", tarvpki::vault_nonce_derive},
}};

TEST(DeviceDigests, LengthsOutsideBlake2bRangeReadNothing)
{
    ASSERT_GE(sodium_init(), 0);
    for (const auto &d : digests) {
        SCOPED_TRACE(d.name);
        for (std::size_t outlen : {std::size_t{0}, std::size_t{15}, std::size_t{65}, SIZE_MAX}) {
            const fault::Watch opens("open");
            std::array<unsigned char, 80> out;
            out.fill(0xAA);
            EXPECT_EQ(d.digest(out.data(), outlen), 0) << outlen;
            EXPECT_EQ(opens.calls(), 0u) << "no source may be read for length " << outlen;
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](unsigned char b) { return b == 0xAA; }));
        }
        for (std::size_t outlen : {16u, 24u, 64u}) {
            std::array<unsigned char, 64> out{};
            EXPECT_EQ(d.digest(out.data(), outlen), 1) << outlen;
        }
    }
}

TEST(DeviceDigests, SerialDigestAndNonceHashTheSerialText)
{
    ASSERT_GE(sodium_init(), 0);
    const Bytes serial = text(*harness::Identity().serial);
    for (std::size_t outlen : {16u, 24u, 64u}) {
        Bytes digest(outlen), nonce(outlen);
        ASSERT_EQ(tarvpki::device_serial_digest(digest.data(), outlen), 1);
        ASSERT_EQ(tarvpki::vault_nonce_derive(nonce.data(), outlen), 1);
        EXPECT_EQ(digest, blake2b(serial, outlen));
        EXPECT_EQ(nonce, digest);
    }
}

TEST(DeviceDigests, NetifDigestHashesTheMacBytesOfCountedInterfaces)
{
    ASSERT_GE(sodium_init(), 0);
    fault::Watch opens("open");
    Bytes digest(32);
    ASSERT_EQ(tarvpki::device_netif_digest(digest.data(), digest.size()), 1);
    EXPECT_EQ(opens.calls(), 3u) << "the count file and exactly two MAC files";
    const Bytes macs = {0x02, 0xa0, 0xc9, 0x10, 0x00, 0x01, 0x02, 0xa0, 0xc9, 0x10, 0x00, 0x02};
    EXPECT_EQ(digest, blake2b(macs, 32));
}

TEST(DeviceDigests, CpuinfoReadCutShortFailsInsteadOfDigestingPartOfTheFile)
{
    ASSERT_GE(sodium_init(), 0);
    // A partial read would give another key, and with it a Vault set aside or
    // sealed under a key no later read reproduces. The file's first read
    // brings all of it, so the second is the one that would find its end;
    // ENOMEM is the failure of a read whose buffer could not be had.
    for (const int error : {EIO, ENOMEM, EINVAL})
        for (unsigned long nth : {1ul, 2ul}) {
            SCOPED_TRACE("read " + std::to_string(nth) + " fails with " + std::strerror(error));
            fault::Watch reads("read", nth, error);
            std::array<unsigned char, 16> digest;
            digest.fill(0xAA);
            EXPECT_EQ(tarvpki::device_cpu_digest(digest.data(), digest.size()), 0);
            EXPECT_EQ(reads.calls(), nth);
            EXPECT_TRUE(std::all_of(digest.begin(), digest.end(), [](unsigned char b) { return b == 0xAA; }));
        }
}

TEST(DeviceKeys, CurrentAndLegacyKeysMatchTheOracle)
{
    ASSERT_GE(sodium_init(), 0);
    const harness::Identity id;
    std::array<unsigned char, 32> key{}, legacy{};
    ASSERT_EQ(tarvpki::vault_key_derive(key), 1);
    ASSERT_EQ(tarvpki::legacy_vault_key_derive(legacy), 1);
    EXPECT_EQ(Bytes(key.begin(), key.end()), *oracle::current_key(id));
    EXPECT_EQ(Bytes(legacy.begin(), legacy.end()), *oracle::legacy_key(id));
    EXPECT_NE(key, legacy);
}

TEST(DeviceKeys, FailedDerivationLeavesTheOutputAsItWas)
{
    ASSERT_GE(sodium_init(), 0);
    struct Case {
        const char *point;
        unsigned long nth;
    };
    // Opened in turn: the SDK's file, the count file, two MAC files and
    // /proc/cpuinfo; the count file is read by the second read.
    for (const Case c : {Case{"open", 1}, Case{"open", 2}, Case{"open", 4},
                         Case{"open", 5}, Case{"read", 2}}) {
        SCOPED_TRACE(std::string(c.point) + " #" + std::to_string(c.nth));
        for (auto derive : {tarvpki::vault_key_derive, tarvpki::legacy_vault_key_derive}) {
            fault::Watch failing(c.point, c.nth, EIO);
            std::array<unsigned char, 32> out;
            out.fill(0x5A);
            EXPECT_EQ(derive(out), 0);
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](unsigned char b) { return b == 0x5A; }));
        }
    }
}

TEST(DeviceKeys, LegacyKeyDigestsTheWholeCpuinfoAndNoCapabilityWord)
{
    ASSERT_GE(sodium_init(), 0);
    std::array<unsigned char, 32> key{};
    ASSERT_EQ(tarvpki::legacy_vault_key_derive(key), 1);
    const std::string shown = harness::Identity().cpuinfo();
    const Bytes cpuinfo(shown.begin(), shown.end());
    const Bytes serial = text(*harness::Identity().serial);
    const Bytes macs = {0x02, 0xa0, 0xc9, 0x10, 0x00, 0x01, 0x02, 0xa0, 0xc9, 0x10, 0x00, 0x02};
    Bytes input = blake2b(serial, 16);
    const Bytes netif = blake2b(macs, 16);
    input.insert(input.end(), netif.begin(), netif.end());
    const Bytes cpu = blake2b(cpuinfo, 16);
    input.insert(input.end(), cpu.begin(), cpu.end());
    EXPECT_EQ(Bytes(key.begin(), key.end()), blake2b(input, 32));

    // A read of /proc/cpuinfo cut short fails the legacy key as well. Its
    // reads are the derivation's last, as many as the CPU digest makes.
    unsigned long all_reads = 0, cpuinfo_reads = 0;
    {
        fault::Watch reads("read");
        ASSERT_EQ(tarvpki::legacy_vault_key_derive(key), 1);
        all_reads = reads.calls();
    }
    {
        fault::Watch reads("read");
        std::array<unsigned char, 16> digest{};
        ASSERT_EQ(tarvpki::device_cpu_digest(digest.data(), digest.size()), 1);
        cpuinfo_reads = reads.calls();
    }
    ASSERT_GE(all_reads, cpuinfo_reads);
    for (unsigned long nth = all_reads - cpuinfo_reads + 1; nth <= all_reads; ++nth) {
        SCOPED_TRACE("read " + std::to_string(nth) + " fails");
        fault::Watch reads("read", nth, ENOMEM);
        key.fill(0x5A);
        EXPECT_EQ(tarvpki::legacy_vault_key_derive(key), 0);
        EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](unsigned char b) { return b == 0x5A; }));
    }
}

// The identifier texts are read with the two scanf conversions, made without
// stdio: every text of a few characters from the characters that matter to
// them (white space, signs, a 0x prefix, digits of both cases, a letter that
// is no digit, the end) converts as glibc's own sscanf converts it. sscanf is
// the oracle here: it is the definition the parsers replace.
std::vector<std::string> texts_of(const std::string &alphabet, std::size_t longest)
{
    std::vector<std::string> texts = {""};
    for (std::size_t from = 0, length = 1; length <= longest; ++length) {
        const std::size_t to = texts.size();
        for (std::size_t i = from; i < to; ++i)
            for (const char c : alphabet)
                texts.push_back(texts[i] + c);
        from = to;
    }
    return texts;
}

TEST(DeviceText, TheCountIsReadAsSscanfReadsDecimal)
{
    std::vector<std::string> texts = texts_of(" \t\n+-0159x", 5);
    for (const char *big : {"18446744073709551615", "18446744073709551616", "-18446744073709551615",
                            "-18446744073709551612", "-18446744073709551611", "99999999999999999999999", "-1", "4",
                            "  +00000000000000000000003\n", "\v\f\r5"})
        texts.push_back(big);
    for (const auto &text : texts) {
        std::uint64_t expected = 0, got = 0;
        const bool converts = std::sscanf(text.c_str(), "%" SCNu64, &expected) == 1;
        ASSERT_EQ(tarvpki::scan_decimal(text.c_str(), got), converts) << "'" << text << "'";
        if (converts) {
            ASSERT_EQ(got, expected) << "'" << text << "'";
        }
    }
}

TEST(DeviceText, MacAddressesAreReadAsSscanfReadsSixHexPairs)
{
    // One pair at a time, every short text; then whole addresses.
    for (const auto &text : texts_of(" \t+-0xX1fFg", 5)) {
        unsigned expected = 0, got = 0;
        int taken = 0;
        const bool converts = std::sscanf(text.c_str(), "%02x%n", &expected, &taken) >= 1;
        const char *cursor = text.c_str();
        ASSERT_EQ(tarvpki::scan_hex_pair(cursor, got), converts) << "'" << text << "'";
        if (converts) {
            ASSERT_EQ(got, expected) << "'" << text << "'";
            ASSERT_EQ(cursor - text.c_str(), taken) << "'" << text << "'";
        }
    }
    const std::string alphabet = " 0123456789abcdefABCDEFxX+-\ng";
    std::array<unsigned char, 32> seed{};
    for (int round = 0; round < 20000; ++round) {
        randombytes_buf(seed.data(), seed.size());
        std::string text;
        for (std::size_t i = 0; i < 14u + seed[0] % 8u; ++i)
            text += seed[i + 1] % 4 == 0 ? alphabet[seed[i + 1] % alphabet.size()] : "0123456789abcdef"[seed[i + 1] % 16];
        std::array<unsigned, 6> expected{}, got{};
        const bool converts = std::sscanf(text.c_str(), "%02x%02x%02x%02x%02x%02x", &expected[0], &expected[1],
                                          &expected[2], &expected[3], &expected[4], &expected[5]) == 6;
        const char *cursor = text.c_str();
        bool parsed = true;
        for (unsigned &field : got)
            parsed = parsed && tarvpki::scan_hex_pair(cursor, field);
        ASSERT_EQ(parsed, converts) << "'" << text << "'";
        if (converts) {
            ASSERT_EQ(got, expected) << "'" << text << "'";
        }
    }
}

}  // namespace
