// SPDX-License-Identifier: ISC
// The derivations reproduce the committed vectors of the default device on
// every machine, the current key for this machine's byte order.
#include "device/device.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <bit>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// "device name hex" lines of the committed derivations, for device "a".
std::map<std::string, std::string> device_a_vectors()
{
    std::ifstream in(harness::Identity::fixture("vectors/derivations.txt"));
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string device, name, value;
        if (words >> device >> name >> value && device == "a")
            values[name] = value;
    }
    return values;
}

template <std::size_t N>
std::string hex_of(const std::array<unsigned char, N> &bytes)
{
    return harness::hex(harness::Bytes(bytes.begin(), bytes.end()));
}

TEST(Vectors, DerivationsReproduceTheCommittedValues)
{
    ASSERT_GE(sodium_init(), 0);
    const auto vectors = device_a_vectors();
    ASSERT_EQ(vectors.size(), 4u);
    std::array<unsigned char, 32> key{}, legacy{};
    std::array<unsigned char, 24> nonce{};
    ASSERT_EQ(tarvpki::vault_key_derive(key), 1);
    ASSERT_EQ(tarvpki::legacy_vault_key_derive(legacy), 1);
    ASSERT_EQ(tarvpki::vault_nonce_derive(nonce.data(), nonce.size()), 1);
    const char *order = std::endian::native == std::endian::big ? "current_key_big" : "current_key_little";
    EXPECT_EQ(hex_of(key), vectors.at(order));
    EXPECT_EQ(hex_of(legacy), vectors.at("legacy_key"));
    EXPECT_EQ(hex_of(nonce), vectors.at("nonce"));
}

}  // namespace
